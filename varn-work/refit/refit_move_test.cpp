/*
 * Checks how a move and a reorder rewrite a line of changes, from the list of replaced versions up
 * to the files on disk. The first tests feed hand-made nodes and a rebuilt map straight to the two
 * pair functions, with no repository behind them. The later ones build a small history, derive a
 * plan from its graph, run it through refit_execute, then reopen the repository so that assertions
 * read what was persisted. A plan must be built before the run, because the edit drops the old
 * working version from the graph. The remaining cases cover a position without a working change, a
 * refusal over unrecorded edits, and a tree move that fails after the persist.
 */
#include "varn-work/refit/refit_move.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/testing/refit_kinds_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::kRefitKindsSettings;
using testing::refit_kinds_setting_name;
using testing::RefitFiles;
using testing::RefitKindsPlace;
using testing::RefitKindsRepo;
using testing::RefitKindsSetting;
using testing::RefitStepCounter;
using testing::RefitStepFault;

// --- the rebuilt pairs
// ------------------------------------------------------------------------------

MoveNode pair_node(const Oid& version) {
  // Parents, message and manifest stay empty: the pair functions read nothing of a node but its
  // version.
  MoveNode node;
  node.version = version;
  return node;
}

// The new parents and manifest are left empty for the same reason; step_version_pairs looks at
// step.node.version alone.
ReorderStep pair_step(const Oid& version) {
  return ReorderStep{pair_node(version), {}, {}};
}

// The change id in a pair is looked up in the graph under the new version, so the graph here holds
// the 0xb versions and none of the 0xa ones. The old ids serve purely as map keys.
TEST(RebuiltVersionPairs, OnePairPerNodeInPlanOrderWithTheNewVersionsChange) {
  testing::HistoryGraph graph;
  using testing::cid;
  using testing::vid;
  // New versions: 0xb1..0xb4 carry change ids; 0xb5 carries none.
  for (std::uint8_t n = 1; n <= 4; ++n) graph.node(vid(0xb0 + n), {.change = cid(n)});
  graph.node(vid(0xb5), {});
  const core::Engine& engine = graph.handle.engine;
  // The map may hold more versions than a case lists. Pairs come from walking the nodes or steps,
  // so the unused entries must not show up in the result.
  const RebuiltVersions rebuilt{{vid(0xa1), vid(0xb1)},
                                {vid(0xa2), vid(0xb2)},
                                {vid(0xa3), vid(0xb3)},
                                {vid(0xa4), vid(0xb4)},
                                {vid(0xa5), vid(0xb5)}};

  struct Case {
    const char* what;
    bool reorder;
    // Old versions in plan order. For a move, 0xa1 is the moved change; for a reorder, 0xa2 is the
    // moved change and 0xa1 its old parent.
    std::vector<Oid> order;
    std::vector<Rewrite> expected;
  };
  // In the reorder case 0xa2 equals `moved` and 0xa1 equals `parent`, so both get re_anchored
  // false, while 0xa3 and 0xa4 match neither and get true. The output keeps the order of the
  // steps, so 0xa2 comes before 0xa1 although the map sorts them the other way.
  const Case cases[] = {
      {"a move without descendants", false, {vid(0xa1)}, {{cid(1), false, vid(0xa1), vid(0xb1)}}},
      {"a move with two descendants",
       false,
       {vid(0xa1), vid(0xa2), vid(0xa3)},
       {{cid(1), false, vid(0xa1), vid(0xb1)},
        {cid(2), true, vid(0xa2), vid(0xb2)},
        {cid(3), true, vid(0xa3), vid(0xb3)}}},
      {"a new version without a change id is still reported",
       false,
       {vid(0xa1), vid(0xa5)},
       {{cid(1), false, vid(0xa1), vid(0xb1)}, {std::nullopt, true, vid(0xa5), vid(0xb5)}}},
      {"a reorder with two descendants: the swapped pair is not carried",
       true,
       {vid(0xa2), vid(0xa1), vid(0xa3), vid(0xa4)},
       {{cid(2), false, vid(0xa2), vid(0xb2)},
        {cid(1), false, vid(0xa1), vid(0xb1)},
        {cid(3), true, vid(0xa3), vid(0xb3)},
        {cid(4), true, vid(0xa4), vid(0xb4)}}},
  };
  for (const Case& c : cases) {
    // A pair already in the list shows that the functions append and neither clear nor overwrite
    // what the caller collected.
    std::vector<Rewrite> pairs{{std::nullopt, true, vid(0xee), vid(0xef)}};
    if (c.reorder) {
      std::vector<ReorderStep> steps;
      for (const Oid& version : c.order) steps.push_back(pair_step(version));
      step_version_pairs(steps, vid(0xa2), vid(0xa1), rebuilt, engine, pairs);
    } else {
      std::vector<MoveNode> nodes;
      for (const Oid& version : c.order) nodes.push_back(pair_node(version));
      node_version_pairs(nodes, vid(0xa1), rebuilt, engine, pairs);
    }
    // The extra one is the pair put in beforehand. The check has to be fatal, since the lines
    // below take front() and begin() + 1.
    ASSERT_EQ(pairs.size(), c.expected.size() + 1) << c.what;
    EXPECT_EQ(pairs.front().old, vid(0xee)) << c.what << ": appended to the caller's list";
    EXPECT_EQ(std::vector<Rewrite>(pairs.begin() + 1, pairs.end()), c.expected) << c.what;
  }
}

// A missing entry would mean a version was left out of the report, so move_rebuilt_pair ends the
// program instead of skipping the node.
TEST(RebuiltVersionPairsDeathTest, AVersionTheExecutorDidNotRebuildStopsTheProgram) {
  testing::HistoryGraph graph;
  const RebuiltVersions rebuilt{{testing::vid(0xa1), testing::vid(0xb1)}};
  std::vector<Rewrite> pairs;
  // 0xa2 is not a key of the map, which holds 0xa1 alone, so the lookup fails on the first node.
  const std::vector<MoveNode> nodes{pair_node(testing::vid(0xa2))};
  // The death check runs its statement in a child process, so this test goes on to the second
  // check afterwards.
  EXPECT_DEATH(node_version_pairs(nodes, testing::vid(0xa1), rebuilt, graph.handle.engine, pairs),
               "every node was rebuilt");
  // Here 0xa2 is passed as the parent of the swapped pair. Belonging to the pair changes the
  // carried flag, not the need for an entry in the map.
  const std::vector<ReorderStep> steps{pair_step(testing::vid(0xa2))};
  EXPECT_DEATH(step_version_pairs(steps, testing::vid(0xa1), testing::vid(0xa2), rebuilt,
                                  graph.handle.engine, pairs),
               "every step was rebuilt");
}

// --- the executor's move and reorder rows -------------------------------------------------------

std::set<Oid> move_kinds_heads(const Workspace& handle) {
  // Collected into a set so that comparisons do not depend on the order in which the graph lists
  // its heads.
  const std::vector<Oid> heads = handle.engine.graph_heads();
  return {heads.begin(), heads.end()};
}

// Reads the version as it stands now, so it must run before the edit. A version without a
// description gets an empty message. `working` is passed by the caller and not derived, and it
// must be true for the unsigned draft, whose old version the rewrite drops.
MoveNode move_node_of(const Workspace& handle, const Oid& version, bool working = false) {
  return MoveNode{handle.engine.graph_parents(version),
                  handle.engine.graph_description(version).value_or(""), version,
                  handle.engine.graph_manifest_or_empty(version), working};
}

// A rewrite of `old`: same change, `old` its predecessor; signed when keyed, never the working one.
void expect_move_rewrite(const Workspace& handle, const Rewrite& rewrite, const Oid& old,
                         bool carried, bool is_signed) {
  // Pass a reopened handle: finding the node in the executor's own graph would prove the minting
  // but not the persist. A failed ASSERT leaves this helper alone, and the calling test carries
  // on.
  EXPECT_EQ(rewrite.old, old);
  EXPECT_EQ(rewrite.re_anchored, carried);
  ASSERT_NE(handle.engine.graph_node(rewrite.new_version), nullptr) << "the rewrite is persisted";
  EXPECT_EQ(handle.engine.graph_predecessors(rewrite.new_version), std::vector<Oid>{old});
  EXPECT_EQ(handle.engine.graph_signature(rewrite.new_version).has_value(), is_signed);
  EXPECT_EQ(rewrite.change, handle.engine.graph_change_id(rewrite.new_version));
}

// base <- moved <- child <- working; `onto` beside them on base.
struct MoveLine {
  Oid base;
  Oid onto;
  Oid moved;
  Oid child;
  Oid working;
};

// Versions are made parents first because a child needs its parent's id. Each one is given its
// whole file set, not just what it adds, so the deltas in the plan come from comparing two full
// manifests.
MoveLine build_move_line(RefitKindsRepo& repo) {
  MoveLine line;
  line.base = repo.finalized({}, {{"base", "b\n"}}, "base");
  line.onto = repo.finalized({line.base}, {{"base", "b\n"}, {"onto", "o\n"}}, "onto");
  line.moved = repo.finalized({line.base}, {{"base", "b\n"}, {"m", "m\n"}}, "moved");
  line.child = repo.finalized({line.moved}, {{"base", "b\n"}, {"m", "m\n"}, {"c", "c\n"}}, "child");
  line.working =
      repo.working(line.child, {{"base", "b\n"}, {"m", "m\n"}, {"c", "c\n"}, {"w", "w\n"}}, "work");
  // The position stands on the finalized child, the parent of the working change. That is why a
  // kept tip is later expected at the child's new version and not at the working one.
  repo.stand(line.child);
  return line;
}

MovePlan move_plan_of(const Workspace& handle, const MoveLine& line) {
  MovePlan plan;
  // Parents must come before children. move_remapped keeps a parent the map does not have yet, so
  // a child listed before `moved` would stay on the old version. The moved change is also the one
  // whose pair is expected first.
  plan.nodes = {move_node_of(handle, line.moved), move_node_of(handle, line.child),
                move_node_of(handle, line.working, true)};
  plan.source = line.moved;
  plan.onto = line.onto;
  // What `onto` has beyond the old parent, here the file "onto" alone. The executor applies it to
  // the manifest of each node, so {base, m} becomes {base, m, onto} and the child's {base, c, m}
  // gains the same file.
  plan.delta = manifest_delta(handle.engine.graph_manifest_or_empty(line.base),
                              handle.engine.graph_manifest_or_empty(line.onto));
  return plan;
}

// Run in every setting, since signing depends on the key and the tip on whether the position keeps
// one; the graph and the disk must come out the same.
TEST(RefitMove, ReAnchorsTheChangeAndItsDescendantsAndBringsTheTreeAlong) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    SCOPED_TRACE(refit_kinds_setting_name(setting));
    RefitKindsRepo repo(setting);
    const MoveLine line = build_move_line(repo);
    const std::size_t ops_before = repo.ops().size();

    // Has to exist before the run whose steps it counts. A move persists the position once,
    // whatever the number of nodes it rewrites.
    RefitStepCounter steps;
    auto outcome = refit_execute(repo.ws, move_plan_of(repo.ws, line), {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(steps.count(RefitStep::kPersist), 1u);
    const auto* move = std::get_if<MoveOutcome>(&*outcome);
    ASSERT_NE(move, nullptr);
    EXPECT_TRUE(move->conflicts.empty());
    EXPECT_EQ(move->onto, line.onto);
    ASSERT_EQ(move->reanchored.size(), 3u);
    ASSERT_TRUE(move->moved.has_value());
    EXPECT_EQ(*move->moved, move->reanchored[0].new_version);

    const Workspace after = repo.open();
    expect_move_rewrite(after, move->reanchored[0], line.moved, false, setting.keyed);
    expect_move_rewrite(after, move->reanchored[1], line.child, true, setting.keyed);
    // The working change is carried like the child but stays unsigned, even in a keyed setting.
    expect_move_rewrite(after, move->reanchored[2], line.working, true, false);
    const Oid moved = move->reanchored[0].new_version;
    const Oid child = move->reanchored[1].new_version;
    const Oid working = move->reanchored[2].new_version;
    EXPECT_EQ(after.engine.graph_parents(moved), std::vector<Oid>{line.onto});
    EXPECT_EQ(after.engine.graph_parents(child), std::vector<Oid>{moved});
    EXPECT_EQ(after.engine.graph_parents(working), std::vector<Oid>{child});
    EXPECT_EQ(after.engine.graph_description(child), "child");
    const RefitFiles working_files{
        {"base", "b\n"}, {"c", "c\n"}, {"m", "m\n"}, {"onto", "o\n"}, {"w", "w\n"}};
    EXPECT_EQ(repo.files_of(after, moved),
              (RefitFiles{{"base", "b\n"}, {"m", "m\n"}, {"onto", "o\n"}}));
    EXPECT_EQ(repo.files_of(after, working), working_files);

    EXPECT_EQ(after.engine.graph_node(line.working), nullptr) << "the old draft is dropped";
    EXPECT_NE(after.engine.graph_node(line.child), nullptr) << "a signed version stays";
    // Before the move the heads were `onto` and the old working version. `onto` gains the moved
    // change as a child and stops being a head, while the old child becomes one because the draft
    // above it was dropped. The old moved version is still covered by the old child.
    EXPECT_EQ(move_kinds_heads(after), (std::set<Oid>{line.child, working}));
    ASSERT_EQ(after.working_slot.kind, WorkingSlot::Kind::kWorking);
    EXPECT_EQ(after.working_slot.version, working);
    // With a working change in the slot, the version stood on is the workspace's tip. A position
    // that keeps none has nothing to translate, so no tip is staged and it still has none
    // afterwards.
    EXPECT_EQ(core::load_tip(after.layout),
              repo.keep_tip ? std::optional<Oid>(child) : std::nullopt);
    EXPECT_EQ(repo.disk(), working_files) << "the working directory shows the moved working change";

    const std::vector<core::OpRecord> ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    EXPECT_EQ(ops.back().kind, "move");
    // Two, not three: the count takes the pairs marked re_anchored, which are the child and the
    // working change. The ids in the text are those from before the edit.
    EXPECT_EQ(ops.back().description, fmt::format("move {} onto {} (2 descendant(s) re-anchored)",
                                                  oid_hex8(line.moved), oid_hex8(line.onto)));
  }
}

// base <- parent <- moved <- working; the moved change goes before its parent.
struct ReorderLine {
  Oid base;
  Oid parent;
  Oid moved;
  Oid working;
};

// Without a working change `line.working` is not assigned, so callers must pass the same flag to
// reorder_plan_of, which then leaves it unread.
ReorderLine build_reorder_line(RefitKindsRepo& repo, bool with_working) {
  ReorderLine line;
  line.base = repo.finalized({}, {{"base", "b\n"}}, "base");
  line.parent = repo.finalized({line.base}, {{"base", "b\n"}, {"p", "p\n"}}, "parent");
  line.moved =
      repo.finalized({line.parent}, {{"base", "b\n"}, {"p", "p\n"}, {"c", "c\n"}}, "moved");
  if (with_working) {
    line.working = repo.working(
        line.moved, {{"base", "b\n"}, {"p", "p\n"}, {"c", "c\n"}, {"w", "w\n"}}, "work");
  }
  // Stands on the moved change, the top of the pair before the swap. move_translated treats
  // exactly this version specially.
  repo.stand(line.moved);
  return line;
}

ReorderPlan reorder_plan_of(const Workspace& handle, const ReorderLine& line, bool with_working) {
  const codec::ManifestMap base = handle.engine.graph_manifest_or_empty(line.base);
  const codec::ManifestMap parent = handle.engine.graph_manifest_or_empty(line.parent);
  const codec::ManifestMap moved = handle.engine.graph_manifest_or_empty(line.moved);
  // The moved change's own edit replayed on the base: parent to moved adds "c", so {base} becomes
  // {base, c}.
  codec::ManifestMap moved_new = base;
  apply_path_delta(moved_new, manifest_delta(parent, moved));
  // The parent's own edit replayed on top of that: base to parent adds "p", giving {base, c, p},
  // the same files the moved change held before the swap.
  codec::ManifestMap parent_new = moved_new;
  apply_path_delta(parent_new, manifest_delta(base, parent));

  ReorderPlan plan;
  plan.moved = line.moved;
  plan.before = line.parent;
  // New parents are named by their old versions, and the executor translates them through the map.
  // `base` is not rewritten, so it is kept as it is.
  plan.steps.push_back(ReorderStep{move_node_of(handle, line.moved), {line.base}, moved_new});
  // Must follow the moved change's step: `line.moved` is translated to its new version only once
  // that step has put it in the map.
  plan.steps.push_back(ReorderStep{move_node_of(handle, line.parent), {line.moved}, parent_new});
  if (with_working) {
    // The working change hangs on the old parent's id, which becomes the new top of the pair. Its
    // manifest is passed unchanged because the tree below it is the same after the swap.
    plan.steps.push_back(ReorderStep{move_node_of(handle, line.working, true),
                                     {line.parent},
                                     handle.engine.graph_manifest_or_empty(line.working)});
  }
  return plan;
}

TEST(RefitReorder, SwapsTheChangeWithItsParentAndCarriesTheWorkingChange) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    SCOPED_TRACE(refit_kinds_setting_name(setting));
    RefitKindsRepo repo(setting);
    const ReorderLine line = build_reorder_line(repo, true);
    const RefitFiles disk_before = repo.disk();
    const std::size_t ops_before = repo.ops().size();

    RefitStepCounter steps;
    auto outcome = refit_execute(repo.ws, reorder_plan_of(repo.ws, line, true), {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(steps.count(RefitStep::kPersist), 1u);
    const auto* reorder = std::get_if<ReorderOutcome>(&*outcome);
    ASSERT_NE(reorder, nullptr);
    EXPECT_TRUE(reorder->conflicts.empty());
    ASSERT_EQ(reorder->reanchored.size(), 3u);

    const Workspace after = repo.open();
    expect_move_rewrite(after, reorder->reanchored[0], line.moved, false, setting.keyed);
    expect_move_rewrite(after, reorder->reanchored[1], line.parent, false, setting.keyed);
    expect_move_rewrite(after, reorder->reanchored[2], line.working, true, false);
    const Oid moved = reorder->reanchored[0].new_version;
    const Oid parent = reorder->reanchored[1].new_version;
    const Oid working = reorder->reanchored[2].new_version;
    EXPECT_EQ(reorder->moved, moved);
    EXPECT_EQ(reorder->before, parent);
    EXPECT_EQ(after.engine.graph_parents(moved), std::vector<Oid>{line.base});
    EXPECT_EQ(after.engine.graph_parents(parent), std::vector<Oid>{moved});
    EXPECT_EQ(after.engine.graph_parents(working), std::vector<Oid>{parent});
    EXPECT_EQ(repo.files_of(after, moved), (RefitFiles{{"base", "b\n"}, {"c", "c\n"}}));
    EXPECT_EQ(repo.files_of(after, parent),
              (RefitFiles{{"base", "b\n"}, {"c", "c\n"}, {"p", "p\n"}}));

    EXPECT_EQ(after.engine.graph_node(line.working), nullptr);
    // The old moved change turns into a head when the draft above it is dropped. The old parent
    // does not, since the old moved change still sits on it.
    EXPECT_EQ(move_kinds_heads(after), (std::set<Oid>{line.moved, working}));
    ASSERT_EQ(after.working_slot.kind, WorkingSlot::Kind::kWorking);
    EXPECT_EQ(after.working_slot.version, working);
    // The working change now sits on the new parent, the top of the swapped pair: a kept tip
    // follows it there, not to the moved change's new version below.
    EXPECT_EQ(core::load_tip(after.layout),
              repo.keep_tip ? std::optional<Oid>(parent) : std::nullopt);
    EXPECT_EQ(repo.disk(), disk_before) << "the swapped pair ends in the same tree";

    const std::vector<core::OpRecord> ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    // A reorder is recorded under the same kind word as a move; the description tells them apart.
    EXPECT_EQ(ops.back().kind, "move");
    EXPECT_EQ(ops.back().description, fmt::format("reorder {} before {} (1 descendant(s) carried)",
                                                  oid_hex8(line.moved), oid_hex8(line.parent)));
  }
}

// A position with no recorded working change stands on its tip or, keeping none, on the graph's
// first head, which is the old line's after an edit: it follows the rewritten version there.
TEST(RefitMove, APositionWithoutAWorkingChangeFollowsTheVersionItStoodOn) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    for (const bool reorder : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", refit_kinds_setting_name(setting), reorder ? "reorder" : "move"));
      RefitKindsRepo repo(setting);
      RefitPlan plan;
      RefitFiles expected_disk;
      if (reorder) {
        const ReorderLine line = build_reorder_line(repo, false);
        plan = reorder_plan_of(repo.ws, line, false);
        expected_disk = {{"base", "b\n"}, {"c", "c\n"}, {"p", "p\n"}};
      } else {
        const Oid base = repo.finalized({}, {{"base", "b\n"}}, "base");
        const Oid moved = repo.finalized({base}, {{"base", "b\n"}, {"m", "m\n"}}, "moved");
        const Oid onto = repo.finalized({base}, {{"base", "b\n"}, {"onto", "o\n"}}, "onto");
        repo.stand(moved);
        // A single node, so the moved change has no descendants and its new version is also where
        // the position must end up.
        MovePlan move{{move_node_of(repo.ws, moved)},
                      moved,
                      onto,
                      manifest_delta(repo.ws.engine.graph_manifest_or_empty(base),
                                     repo.ws.engine.graph_manifest_or_empty(onto))};
        plan = std::move(move);
        expected_disk = {{"base", "b\n"}, {"m", "m\n"}, {"onto", "o\n"}};
      }
      // Guards the setup: with a working change in the slot, move_stood_on would return the plain
      // tip and the fallback to the graph's first head would go untested.
      ASSERT_NE(repo.ws.working_slot.kind, WorkingSlot::Kind::kWorking);

      auto outcome = refit_execute(repo.ws, std::move(plan), {});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      // The version now on top: after a move the moved change itself, after a reorder the old
      // parent, since the pair changed places.
      const std::optional<Oid> top = reorder ? std::get<ReorderOutcome>(*outcome).before
                                             : std::get<MoveOutcome>(*outcome).moved;
      ASSERT_TRUE(top.has_value());
      // Holds even for a position that kept no tip. With neither a tip nor a working change,
      // move_translate_position stages the tip with `always` set; otherwise the position would go
      // on following the old line's head.
      EXPECT_EQ(core::load_tip(repo.open().layout), top);
      EXPECT_EQ(repo.disk(), expected_disk);
    }
  }
}

// Both kinds call move_begin before they mint anything, so its guard stops them with no version
// made and the stored files unchanged.
TEST(RefitMove, UnrecordedEditsRefuseTheMoveBeforeAnythingIsWritten) {
  for (const bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "reorder" : "move");
    RefitKindsRepo repo({true, RefitKindsPlace::kPrimaryTip});
    RefitPlan plan;
    if (reorder) {
      const ReorderLine line = build_reorder_line(repo, true);
      plan = reorder_plan_of(repo.ws, line, true);
    } else {
      const MoveLine line = build_move_line(repo);
      plan = move_plan_of(repo.ws, line);
    }
    // Changes one tracked file without recording it, which is the "1 path" the refusal counts. The
    // store is captured after this, so the comparison covers the refit alone.
    repo.dir.write("base", "edited on disk\n");
    const auto files_before = repo.store_files();

    RefitStepCounter steps;
    auto outcome = refit_execute(repo.ws, std::move(plan), {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message.starts_with("refusing to move the working tree: 1 path"))
        << outcome.error().message;
    EXPECT_EQ(steps.count(RefitStep::kRewriteVersion), 0u);
    EXPECT_EQ(repo.store_files(), files_before);
  }
}

// A failed tree move comes after the persist: the rewrites stand, the operation is recorded, the
// failure is reported, and `undo` walks the move back. The disk never moved, so it holds the old
// tree where the view shows the new one; the undo is forced over that difference.
TEST(RefitMove, AFailedTreeMoveIsReportedAfterTheOperationIsRecorded) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    SCOPED_TRACE(refit_kinds_setting_name(setting));
    RefitKindsRepo repo(setting);
    const MoveLine line = build_move_line(repo);
    const auto heads_before = move_kinds_heads(repo.ws);
    const RefitFiles disk_before = repo.disk();
    const std::size_t ops_before = repo.ops().size();

    {
      // Index 0 fails the first tree move of the run. The inner block ends the fault's lifetime
      // before the repository is reopened and the undo runs.
      RefitStepFault fault(RefitStep::kTreeMove, 0);
      auto outcome = refit_execute(repo.ws, move_plan_of(repo.ws, line), {});
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, "injected fault");
    }

    Workspace after = repo.open();
    ASSERT_EQ(after.working_slot.kind, WorkingSlot::Kind::kWorking);
    // A failed outcome carries no list of pairs, so the new versions are found from the slot
    // downwards and matched to the old ones by their predecessors.
    const Oid working = after.working_slot.version;
    EXPECT_EQ(after.engine.graph_predecessors(working), std::vector<Oid>{line.working});
    const std::vector<Oid> child = after.engine.graph_parents(working);
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(after.engine.graph_predecessors(child[0]), std::vector<Oid>{line.child});
    EXPECT_EQ(repo.disk(), disk_before);
    const std::vector<core::OpRecord> ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    EXPECT_EQ(ops.back().description, fmt::format("move {} onto {} (2 descendant(s) re-anchored)",
                                                  oid_hex8(line.moved), oid_hex8(line.onto)));

    // The last argument forces the restore. The recorded working change holds "onto" while the
    // disk still lacks it, a difference that would otherwise count as unrecorded edits.
    auto undone = apply_op_restore(after, OpRestoreMode::kUndo, 0, true);
    ASSERT_TRUE(undone.has_value()) << undone.error().message;
    const Workspace back = repo.open();
    // The undo restores the old graph view too: the dropped draft is a head again beside `onto`,
    // and the slot names it.
    EXPECT_EQ(move_kinds_heads(back), heads_before);
    EXPECT_EQ(back.working_slot.version, line.working);
    EXPECT_EQ(repo.disk(), disk_before);
  }
}

}  // namespace
}  // namespace varn::work
