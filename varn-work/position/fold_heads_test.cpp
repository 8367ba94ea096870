/*
 * Exercises head folding on two levels. The early tests build a PartitionContext by hand from
 * one-byte ids and check the splitting and the verdict merging as plain functions, with no store.
 * The later ones build a signed history on disk through FoldBed: they record versions, pin back to
 * an earlier one to make forks, run the fold or the merge beneath it, and compare the report, the
 * files, the tip and the heads. Several checks reopen the position first, so a result held just in
 * the open handle would not pass.
 */
#include "varn-work/position/fold_heads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// The remaining bytes are zeroed, so two calls with the same number give equal ids and different
// numbers give different ones.
Oid fold_oid(std::uint8_t n) {
  Oid id{};
  id[0] = n;
  return id;
}

// Takes its list by value, so the caller's order is kept while two head sets can be compared
// whatever order they were listed in.
std::vector<Oid> fold_sorted(std::vector<Oid> ids) {
  std::ranges::sort(ids);
  return ids;
}

// Heads 1..6: 1 and 2 are superseded, 3 and 4 are co-versions of one change, 5 is held out, 6 is
// a plain live head; 10 is abandoned.
TEST(SelectLiveHeads, SplitsAndChoosesTheBaseInPreferenceOrder) {
  core::PartitionContext context;
  context.superseded = {fold_oid(1), fold_oid(2)};
  codec::ChangeId split{};
  split[0] = 9;
  // Mapping 3 and 4 to one change and listing that change as divergent is what makes both stand.
  // Heads 6, 7 and 8 have no entry here, so the divergence test answers no for them.
  context.change_of = {{fold_oid(3), split}, {fold_oid(4), split}};
  context.divergent = {split};
  context.held_out = {fold_oid(5)};
  context.abandoned = {fold_oid(10)};
  const std::vector<Oid> all = {fold_oid(1), fold_oid(6), fold_oid(2),
                                fold_oid(3), fold_oid(4), fold_oid(5)};

  struct Case {
    const char* what;
    std::vector<Oid> heads;
    std::optional<Oid> preferred, tip;
    HeadPartition expected;
  };
  // Expected values follow the field order of HeadPartition: superseded, base, standing, foldable,
  // unrelated. In the first case 1 and 2 are superseded, leaving 6, 3, 4, 5 live. The preferred 4
  // is eligible although its change is divergent, so it becomes the base; 3 stands as its
  // co-version, 5 stands as held out, and 6 is left to fold.
  const std::vector<Case> cases = {
      {"a live preferred head wins over the tip",
       all,
       fold_oid(4),
       fold_oid(6),
       {{fold_oid(1), fold_oid(2)}, fold_oid(4), {fold_oid(3), fold_oid(5)}, {fold_oid(6)}, {}}},
      {"a superseded preferred head is passed over for the tip",
       all,
       fold_oid(1),
       fold_oid(3),
       {{fold_oid(1), fold_oid(2)}, fold_oid(3), {fold_oid(4), fold_oid(5)}, {fold_oid(6)}, {}}},
      {"a held-out preferred head and a superseded tip fall to the first eligible head",
       all,
       fold_oid(5),
       fold_oid(2),
       {{fold_oid(1), fold_oid(2)}, fold_oid(6), {fold_oid(3), fold_oid(4), fold_oid(5)}, {}, {}}},
      {"only held-out heads live: the first of them is the base",
       {fold_oid(1), fold_oid(5)},
       std::nullopt,
       std::nullopt,
       {{fold_oid(1)}, fold_oid(5), {}, {}, {}}},
      {"nothing live: no base",
       {fold_oid(2), fold_oid(1)},
       fold_oid(1),
       std::nullopt,
       {{fold_oid(2), fold_oid(1)}, std::nullopt, {}, {}, {}}},
      {"a head with no change id is foldable",
       {fold_oid(7), fold_oid(8)},
       std::nullopt,
       fold_oid(8),
       {{}, fold_oid(8), {}, {fold_oid(7)}, {}}},
      {"an abandoned head is never the line and never merged",
       {fold_oid(10), fold_oid(6)},
       fold_oid(10),
       fold_oid(10),
       {{}, fold_oid(6), {fold_oid(10)}, {}, {}}},
      {"abandoned heads alone give no line",
       {fold_oid(10), fold_oid(1)},
       std::nullopt,
       std::nullopt,
       {{fold_oid(1)}, std::nullopt, {fold_oid(10)}, {}, {}}},
  };
  for (const Case& c : cases) {
    // No `shares` is passed, so the unrelated list is empty in each expected value.
    EXPECT_EQ(select_live_heads(context, c.heads, c.preferred, c.tip), c.expected) << c.what;
  }
}

// Heads 6 and 7 share history with the line 8, head 5 with no one; 3 and 4 are co-versions of
// one change.
TEST(SelectLiveHeads, AHeadOfAnotherHistoryIsLeftApartFromTheFold) {
  core::PartitionContext context;
  codec::ChangeId split{};
  split[0] = 9;
  context.change_of = {{fold_oid(3), split}, {fold_oid(4), split}};
  context.divergent = {split};
  // Denies common history whenever 5 is on either side, so the same heads can be judged from both
  // lines. The base itself is skipped before this is asked, so 5 is never compared with itself.
  const SharesHistory shares = [](const Oid& line, const Oid& head) {
    return head != fold_oid(5) && line != fold_oid(5);
  };
  struct Case {
    const char* what;
    std::vector<Oid> heads;
    std::optional<Oid> tip;
    HeadPartition expected;
  };
  // With 8 as the base, 6 and 7 pass the question and fold while 5 fails it and is set apart. With
  // 5 as the base the answer turns round: 6 becomes the unrelated one and nothing folds. In the
  // last case 4 is put among the standing heads before history is asked about, because divergence
  // is tested first.
  const std::vector<Case> cases = {
      {"another history stands; the related heads fold",
       {fold_oid(6), fold_oid(5), fold_oid(8), fold_oid(7)},
       fold_oid(8),
       {{}, fold_oid(8), {}, {fold_oid(6), fold_oid(7)}, {fold_oid(5)}}},
      {"seen from the other history, every head of the line is another's",
       {fold_oid(6), fold_oid(5)},
       fold_oid(5),
       {{}, fold_oid(5), {}, {}, {fold_oid(6)}}},
      {"a divergent co-version stands as divergent whatever its history",
       {fold_oid(3), fold_oid(5), fold_oid(4)},
       fold_oid(3),
       {{}, fold_oid(3), {fold_oid(4)}, {}, {fold_oid(5)}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_live_heads(context, c.heads, std::nullopt, c.tip, shares), c.expected)
        << c.what;
  }
  // Without the question asked, every head counts as related, as before it could be asked.
  const std::vector<Oid> two = {fold_oid(6), fold_oid(5)};
  const HeadPartition unasked = select_live_heads(context, two, std::nullopt, fold_oid(6));
  EXPECT_EQ(unasked.foldable, std::vector<Oid>{fold_oid(5)});
  EXPECT_TRUE(unasked.unrelated.empty());
}

TEST(MergeVerdictRows, AKeptRowYieldsOnlyToAStrictlyHigherKind) {
  using core::ReportKind;
  const core::ReportRow converged{ReportKind::kConverged, std::nullopt, std::nullopt};
  const core::ReportRow merged{ReportKind::kMerged, std::nullopt, std::nullopt};
  // The two conflict rows differ in their ids alone, so the result shows which of two rows of
  // equal kind survived.
  const core::ReportRow conflict_a{ReportKind::kConflict, fold_oid(1), fold_oid(2)};
  const core::ReportRow conflict_b{ReportKind::kConflict, fold_oid(3), fold_oid(4)};
  core::MergeReport kept = {{"up", converged}, {"down", merged}, {"first", conflict_a}};
  // The four names cover the four outcomes: `up` is replaced because merged outranks converged,
  // `down` keeps merged against converged, `first` keeps its earlier row on a tie, and `new` has
  // no kept row and is added.
  merge_verdict_rows(
      kept, {{"up", merged}, {"down", converged}, {"first", conflict_b}, {"new", converged}});
  const core::MergeReport expected = {
      {"up", merged}, {"down", merged}, {"first", conflict_a}, {"new", converged}};
  EXPECT_EQ(kept, expected);
}

struct FoldBed : testing::SignedHistory {
  // Sorted, so checks depend on which heads exist and not on the order the store lists them in.
  std::vector<Oid> heads() const { return fold_sorted(repo_heads(handle)); }
  // The position as the next verb would read it.
  std::vector<Oid> heads_on_disk() {
    reopen();
    return heads();
  }
};

TEST(FoldPositionHeads, LeavesEverythingAloneWhenThereIsNothingToFold) {
  struct Case {
    const char* what;
    bool fork;  // two foldable heads
    bool wip;   // a working change in progress
  };
  const std::vector<Case> cases = {
      {"one head, nothing superseded", false, false},
      {"a working change in progress defers even two heads", true, true},
  };
  for (const Case& c : cases) {
    FoldBed bed;
    const Oid first = bed.record({{"a", "a\n"}}, "first");
    if (c.fork) {
      bed.record({{"b", "b\n"}}, "b");
      // Pinning back to the first version before recording again makes b and c siblings. Without
      // it c would be recorded on top of b and there would be one head.
      bed.pin(first);
      bed.record({{"c", "c\n"}}, "c");
    }
    if (c.wip) bed.working({{"d", "d\n"}}, "wip");
    // Taken after the whole setup, so a difference found later can come only from the fold.
    const auto files = bed.store_files();
    const auto heads = bed.heads();
    // The two cases leave by different exits. A working change returns before edits or heads are
    // looked at; a single head that the tip already shows is neither reduced nor behind, so the
    // fold returns before it persists anything.
    auto folded = fold_position_heads(bed.handle, std::nullopt);
    ASSERT_TRUE(folded.has_value()) << c.what << ": " << folded.error().message;
    EXPECT_TRUE(folded->dropped.empty()) << c.what;
    EXPECT_FALSE(folded->merged) << c.what;
    EXPECT_EQ(bed.heads(), heads) << c.what;
    EXPECT_EQ(bed.store_files(), files) << c.what;
  }
}

// A head that only repeats an earlier version of its change is dropped without a merge: the disk
// moves to the survivor, or only the position is saved when the disk already shows it.
TEST(FoldPositionHeads, DropsASupersededHeadWithoutMerging) {
  for (const bool shows_survivor : {false, true}) {
    FoldBed bed;
    const Oid first = bed.record({{"a", "one\n"}}, "first");
    const Oid rewrite = bed.rewrite(first, {}, {{"a", "two\n"}}, "first, again");
    // Guards the setup: the fold can report `first` as dropped only while it is still listed as a
    // head beside its rewrite.
    ASSERT_EQ(bed.heads(), fold_sorted({first, rewrite}));
    // Chooses the branch taken once one head is left. Pinned to `first`, the disk shows another
    // version than the survivor, so the fold materializes it and `a` goes from one to two. Pinned
    // to the rewrite, the disk is right already and persisting the smaller head set is enough.
    bed.pin(shows_survivor ? rewrite : first);
    const std::string before = *bed.disk("a");

    auto folded = fold_position_heads(bed.handle, std::nullopt);
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_EQ(folded->dropped, std::vector<Oid>{first});
    EXPECT_FALSE(folded->merged);
    EXPECT_EQ(bed.disk("a"), shows_survivor ? before : "two\n");
    EXPECT_EQ(bed.handle.tip, rewrite);
    EXPECT_EQ(bed.heads_on_disk(), std::vector<Oid>{rewrite});
  }
}

// Two live versions of one change stand: one is the line, the other is never content-merged.
TEST(FoldPositionHeads, LeavesDivergentCoVersionsStanding) {
  FoldBed bed;
  const Oid first = bed.record({{"a", "one\n"}}, "first");
  const Oid left = bed.rewrite(first, {}, {{"a", "left\n"}}, "left");
  const Oid right = bed.rewrite(first, {}, {{"a", "right\n"}}, "right");
  // Dropping `first` still leaves two heads, so the fold splits them again. One becomes the base
  // and the other stands, which leaves nothing foldable; the fold then just persists the reduced
  // head set.
  bed.pin(left);
  auto folded = fold_position_heads(bed.handle, std::nullopt);
  ASSERT_TRUE(folded.has_value()) << folded.error().message;
  EXPECT_EQ(folded->dropped, std::vector<Oid>{first});
  EXPECT_FALSE(folded->merged);
  EXPECT_EQ(bed.disk("a"), "left\n");
  EXPECT_EQ(bed.heads_on_disk(), fold_sorted({left, right}));
}

// Three forks of one version: the line takes the other two in turn, each merge signed with a
// fresh change on top, and the disk shows all three files.
TEST(FoldPositionHeads, MergesEveryFoldableHeadIntoTheLine) {
  FoldBed bed;
  const Oid first = bed.record({{"a", "a\n"}}, "first");
  const Oid b = bed.record({{"b", "b\n"}}, "b");
  bed.pin(first);
  const Oid c = bed.record({{"c", "c\n"}}, "c");
  // Each recording moves the position on, so the pin has to be repeated before every further fork.
  bed.pin(first);
  const Oid d = bed.record({{"d", "d\n"}}, "d");
  ASSERT_EQ(bed.heads(), fold_sorted({b, c, d}));

  auto folded = fold_position_heads(bed.handle, std::nullopt);
  ASSERT_TRUE(folded.has_value()) << folded.error().message;
  ASSERT_TRUE(folded->merged);
  const Oid last = folded->merged->version;
  EXPECT_EQ(bed.handle.tip, last);
  // A fold returns an empty report while the slot is kWorking, so ending on kNextChange leaves the
  // position open to another fold.
  EXPECT_EQ(bed.handle.working_slot.kind, WorkingSlot::Kind::kNextChange);
  for (const char* path : {"a", "b", "c", "d"}) {
    // Each file was recorded holding its own name and a newline, so the path gives the expected
    // content: `b` holds "b\n".
    EXPECT_EQ(bed.disk(path), std::string(path) + "\n") << path;
  }
  // The line was d (the tip); c then b were merged into it, in head order.
  const std::vector<Oid> parents = bed.handle.engine.graph_parents(last);
  ASSERT_EQ(parents.size(), 2u);
  // The first parent is the line so far and the second the head merged in, so following first
  // parents from the last merge leads through the middle one to d.
  const Oid middle = parents[0];
  // The expected pair is worked out from the last merge: if b came in there, the middle merge must
  // have joined d and c, and the reverse otherwise.
  EXPECT_EQ(bed.handle.engine.graph_parents(middle),
            (std::vector<Oid>{d, parents[1] == b ? c : b}));
  for (const Oid& merge : {middle, last}) {
    // The wording matters beyond display: fold_position_heads compares a lone head's description
    // with this text to recognise a merge that was kept before the tip could follow it.
    EXPECT_EQ(bed.handle.engine.graph_description(merge), "converge diverged head into 'main'");
    EXPECT_TRUE(bed.handle.engine.graph_signature(merge));
  }
  // Each merged head's file has its verdict.
  EXPECT_TRUE(folded->merged->verdicts.contains("b"));
  EXPECT_TRUE(folded->merged->verdicts.contains("c"));
  EXPECT_EQ(bed.heads_on_disk(), std::vector<Oid>{last});
}

// Where the fold would write, an edit no change records refuses it, and nothing changes: neither
// the files nor the head set.
TEST(FoldPositionHeads, RefusesOverUncapturedEditsAndChangesNoFile) {
  struct Case {
    const char* what;
    bool superseded;  // the one-head shape; otherwise two forks to merge
  };
  for (const Case& c :
       {Case{"a superseded head to move off", true}, Case{"forks to merge", false}}) {
    FoldBed bed;
    const Oid first = bed.record({{"a", "one\n"}}, "first");
    if (c.superseded) {
      bed.rewrite(first, {}, {{"a", "two\n"}}, "first, again");
      bed.pin(first);
    } else {
      bed.record({{"b", "b\n"}}, "b");
      bed.pin(first);
      bed.record({{"c", "c\n"}}, "c");
    }
    // Changes the file without recording it, which is what the fold's check for uncaptured edits
    // has to find. The pin to `first` above gives the fold something to write in both shapes: a
    // move to the rewrite, or a merge.
    bed.edit({{"a", "edited\n"}});
    const auto files = bed.store_files();
    // This reopens the position, so the fold below starts from what is stored and not from state
    // the setup left in the handle.
    const auto heads = bed.heads_on_disk();

    auto folded = fold_position_heads(bed.handle, std::nullopt);
    ASSERT_FALSE(folded.has_value()) << c.what;
    EXPECT_EQ(folded.error().message, kFoldOverEditsRefusal) << c.what;
    EXPECT_EQ(folded.error().code, "error") << c.what;
    EXPECT_EQ(bed.disk("a"), "edited\n") << c.what;
    // Only the fork shape records a `b`, and the pin took it off the disk; finding it here would
    // mean a merge had been written out before the refusal.
    EXPECT_FALSE(bed.disk("b")) << c.what;
    EXPECT_EQ(bed.store_files(), files) << c.what;
    // In the superseded shape the head is taken out of the engine's set before the refusal is
    // reached. The refusal returns without persisting, so a reopened position must list both heads
    // again.
    EXPECT_EQ(bed.heads_on_disk(), heads) << c.what;
  }
}

// A lane folds its own position: its tip follows the merge, and the primary's position and disk
// stay as they were.
TEST(FoldPositionHeads, InALaneTheLaneTipFollowsAndThePrimaryIsUntouched) {
  namespace fs = std::filesystem;
  FoldBed bed;
  const Oid first = bed.record({{"a", "a\n"}}, "first");
  const Oid second = bed.record({{"b", "b\n"}}, "second");
  const fs::path lane = bed.dir.path() / "lane";
  // Builds the lane by hand: pointers from its own directory to the primary's store, an entry in
  // the registry, and a tip of its own. That tip is `first`, one version behind the primary's
  // `second`, so a recording made in the lane forks the history.
  ASSERT_TRUE(core::write_lane_pointers(lane / ".varn", bed.dir.path() / ".varn", "L1"));
  ASSERT_TRUE(core::write_lane_entry(bed.handle.layout, "L1", lane, std::nullopt, false, 0));
  const core::StoreLayout lane_layout{bed.dir.path() / ".varn", lane / ".varn", {}};
  ASSERT_TRUE(core::save_tip(lane_layout, first));
  // The lane's disk has to show what its tip records; otherwise the snapshot below would differ
  // from `first` in `a` as well as in `c`.
  bed.dir.write("lane/a", "a\n");

  auto opened = open_workspace(lane, 1000, true, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Workspace& in_lane = *opened;
  bed.dir.write("lane/c", "c\n");
  auto captured = snapshot_working_change(in_lane, "c", {});
  ASSERT_TRUE(captured.has_value()) << captured.error().message;
  // A new change is started before folding, because a fold that finds a working change in progress
  // does nothing.
  ASSERT_TRUE(start_new_working_change(in_lane, MaterializeMode::transition(std::nullopt)));
  // The lane must see the primary's head beside its own capture, or there would be nothing to
  // merge.
  ASSERT_EQ(fold_sorted(repo_heads(in_lane)), fold_sorted({second, captured->version}));

  auto folded = fold_position_heads(in_lane, std::nullopt);
  ASSERT_TRUE(folded.has_value()) << folded.error().message;
  ASSERT_TRUE(folded->merged);
  // Parent order tells whose line it is: the lane's capture is the base and the primary's head was
  // merged into it.
  EXPECT_EQ(in_lane.engine.graph_parents(folded->merged->version),
            (std::vector<Oid>{captured->version, second}));
  EXPECT_EQ(core::load_tip(lane_layout), folded->merged->version);
  for (const char* path : {"a", "b", "c"}) {
    EXPECT_TRUE(fs::exists(lane / path)) << path;
  }
  // The store is shared, so the merge could show up in the primary by mistake. Its disk must lack
  // `c`, and after a reopen its one head must still be `second`.
  EXPECT_FALSE(bed.disk("c"));
  bed.reopen();
  EXPECT_EQ(repo_heads(bed.handle), std::vector<Oid>{second});
}

// A head whose content clashes with the line's is merged all the same, the clash recorded for
// resolution and reported as a conflict; the line's side stays on disk.
TEST(MaterializePosition, RecordsAClashAsAConflictVerdict) {
  FoldBed bed;
  const Oid first = bed.record({{"a", "one\n"}}, "first");
  const Oid theirs = bed.record({{"a", "theirs\n"}}, "theirs");
  // Both sides have to change `a` starting from the same version for the contents to clash.
  // Without the pin, `ours` would simply follow `theirs`.
  bed.pin(first);
  const Oid ours = bed.record({{"a", "ours\n"}}, "ours");
  // Calls the merge directly, without the fold's choice of base or its check for edits. `ours` is
  // passed twice: as the line to merge into and as the version the disk shows now.
  auto merged = materialize_position(bed.handle, ours, std::vector<Oid>{theirs}, ours,
                                     "merge head x into 'main'");
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  ASSERT_TRUE(merged->verdicts.contains("a"));
  EXPECT_EQ(merged->verdicts.at("a").kind, core::ReportKind::kConflict);
  EXPECT_EQ(bed.disk("a"), "ours\n");
  bed.reopen();
  // Read after a reopen, so the clash must have been stored with the position and not merely
  // reported in the returned verdicts.
  EXPECT_TRUE(bed.handle.engine.conflicts.contains("a"));
  EXPECT_EQ(bed.handle.tip, merged->version);
}

}  // namespace
}  // namespace varn::work
