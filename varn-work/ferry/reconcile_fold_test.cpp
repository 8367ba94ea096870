/*
 * Checks how a dock's line is folded onto landed main: the decision table, the refusal texts and
 * the effects on a store. The table and text tests call functions on made-up values. The others
 * build a signed history, arrange a position and an edit, run the fold or one of its steps, and
 * then look at the handle, the stored tip, the version graph and the disk. Where nothing may be
 * written, a snapshot of the store files from before the call is compared with one from after.
 * Where persistence matters, the store is reopened or its tip reloaded, so the check does not rest
 * on the handle's memory.
 */
#include "varn-work/ferry/reconcile_fold.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// Becomes the description of a merge version, as the keyless half of the diverged-tip test checks;
// a carried version keeps its own description instead.
constexpr std::string_view kReconcile = "ferry: reconcile git main";

// Sets one byte and leaves the rest zero, so different arguments give different ids. The table
// compares ids without looking them up, so no store has to hold them.
Oid reconcile_oid(std::uint8_t first) {
  Oid id{};
  id[0] = first;
  return id;
}

// a holds `shared` and `gone`; landed main, recorded on a, adds `landed` and deletes `gone`; the
// position is pinned back to a, so it is strictly behind landed main.
struct FoldBed : testing::SignedHistory {
  Oid a, landed;

  // The order counts: `landed` is recorded while the position stands on `a`, and the pin comes
  // last. Without that pin the tip would already be landed main and the folds would have nothing
  // to do.
  explicit FoldBed(bool keypair = true) : SignedHistory(keypair) {
    a = record({{"shared", "base"}, {"gone", "gone"}}, "a");
    landed = record({{"landed", "L"}, {"gone", std::nullopt}}, "landed");
    pin(a);
  }

  // Folds from the handle's tip as it stands at the call, so a case has to finish its recording
  // and pinning first. With the default false, a described working change that needs a merge is
  // refused.
  std::expected<FoldResult, CliError> fold(bool seal_wip = false) {
    return ferry_fold_working_change(handle, landed, handle.tip, kReconcile, seal_wip);
  }
  // Walks the whole graph and not just the current line, so a signature on a side version would
  // show too. Comparing the set from before a fold with the one after tells whether it signed
  // anything.
  std::set<Oid> signed_versions() const {
    std::set<Oid> found;
    for (const Oid& id : handle.engine.graph_ids_topo()) {
      const core::ChangeNode* node = handle.engine.graph_node(id);
      if (node != nullptr && node->signature) found.insert(id);
    }
    return found;
  }
  // The presumed ancestor goes first; swapped, the call would ask whether landed main builds on
  // `version`.
  bool descends_from_landed(const Oid& version) const {
    return core::graph_is_ancestor(handle.engine.change_graph(), landed, version);
  }
};

TEST(FoldDecision, FollowsTheTableRowByRow) {
  const Oid working = reconcile_oid(1);
  const Oid tip = reconcile_oid(2);
  const std::vector<std::string> live{"src/a.txt"};
  struct Row {
    const char* name;
    FoldInputs inputs;
    FoldDecision decision;
  };
  // Inputs read: own working version, tip, strictly behind landed main, described, foreign paths.
  // The paths are absent unless there is own work and the position is behind; an empty list there
  // means nothing foreign was found, and then the description makes no difference. Decisions read:
  // kind, version to merge, paths refused over. A bare `{}` is the default decision, expected
  // without own work when there is no tip or the tip is merely behind.
  const std::vector<Row> rows = {
      {"own work, behind, nothing foreign",
       {working, tip, true, false, std::vector<std::string>{}},
       {FoldDecision::Kind::kCatchUp, {}, std::nullopt}},
      {"own work, behind, foreign, described anyway: nothing foreign",
       {working, tip, true, true, std::vector<std::string>{}},
       {FoldDecision::Kind::kCatchUp, {}, std::nullopt}},
      {"own work, behind, foreign, un-described",
       {working, tip, true, false, live},
       {FoldDecision::Kind::kRefuse, {}, live}},
      {"own work, behind, foreign, described",
       {working, tip, true, true, live},
       {FoldDecision::Kind::kMerge, working, std::nullopt}},
      {"own work, diverged, un-described",
       {working, tip, false, false, std::nullopt},
       {FoldDecision::Kind::kRefuse, {}, std::nullopt}},
      {"own work, no tip, un-described",
       {working, std::nullopt, false, false, std::nullopt},
       {FoldDecision::Kind::kRefuse, {}, std::nullopt}},
      {"own work, diverged, described",
       {working, tip, false, true, std::nullopt},
       {FoldDecision::Kind::kMerge, working, std::nullopt}},
      {"own work, no tip, described",
       {working, std::nullopt, false, true, std::nullopt},
       {FoldDecision::Kind::kMerge, working, std::nullopt}},
      {"no own work, no tip", {std::nullopt, std::nullopt, false, false, std::nullopt}, {}},
      {"no own work, behind", {std::nullopt, tip, true, false, std::nullopt}, {}},
      {"no own work, diverged",
       {std::nullopt, tip, false, false, std::nullopt},
       {FoldDecision::Kind::kMerge, tip, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A mismatch does not stop the loop, so one run reports all the rows that disagree, each under
    // its trace name.
    EXPECT_EQ(fold_decision(row.inputs), row.decision);
  }
}

// One function gives both refusals: a path list yields `foreign_paths`, and nullopt yields
// `undescribed_parent`. The texts are compared whole, so a change of wording, count or indentation
// has to be made here as well.
TEST(FoldRefusal, TextsAndCodes) {
  const std::vector<std::string> paths{"docs/a.md", "b"};
  const CliError foreign = catch_up_refusal(paths);
  EXPECT_EQ(foreign.code, "foreign_paths");
  EXPECT_EQ(
      foreign.message,
      "refusing the catch-up fast-forward: the dock is strictly behind landed main and the working "
      "change is mostly already-landed content, but 2 path(s) match neither landed main nor the "
      "dock's own tip:\n    docs/a.md\n    b\n  that is live local work — on a shared checkout, "
      "possibly another session's — so nothing was advanced past it, signed, or discarded\n  "
      "yours?      name it:  varn describe -m \"<subject>\"  then re-run — the merge folds it in\n "
      " not yours?  move the listed file(s) aside (or let their owner capture them), then re-run — "
      "the rest fast-forwards without a signature\n  (your edits are captured and safe)");

  const CliError parent = catch_up_refusal(std::nullopt);
  EXPECT_EQ(parent.code, "undescribed_parent");
  EXPECT_EQ(parent.message,
            "refusing to sign your un-described working change as a merge parent — this merge "
            "seals your local work into signed history, and its message becomes the permanent "
            "subject on git `main`\n  name it:  varn describe -m \"<subject>\"\n  then re-run the "
            "same command\n  (your edits are captured and safe — only the merge waits for the "
            "name)");
  // No paths give no text at all, not even a line break.
  EXPECT_EQ(write_indented_paths(std::vector<std::string>{}), "");
}

TEST(FerryFold, LandedMainInTheLineFoldsNothingAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(FoldBed&)> arrange;
  };
  const std::vector<Case> cases = {
      {"tip on landed main", [](FoldBed& r) { r.pin(r.landed); }},
      {"tip past landed main, an edit on disk",
       [](FoldBed& r) {
         // The edit is made before the snapshot is taken, so a fold that recorded it would alter
         // the store files and fail the case.
         r.pin(r.landed);
         r.record({{"next", "n"}}, "next");
         r.edit({{"wip", "w"}});
       }},
      {"tip's line rewrote landed main",
       [](FoldBed& r) {
         // The tip here is a rewrite of landed main with other content, L2 in place of L, and the
         // fold must still count landed main as already in the line.
         r.pin(r.rewrite(r.landed, {r.a}, {{"landed", "L2"}}, "landed again"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoldBed repo;
    c.arrange(repo);
    // Taken after the arranging, whose own writes would otherwise count as the fold's.
    const auto before = repo.store_files();
    // Sealing is allowed here, and still nothing may be signed or written.
    auto folded = repo.fold(true);
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_TRUE(folded->verdicts.empty());
    EXPECT_FALSE(folded->sealed);
    EXPECT_EQ(repo.store_files(), before);
  }

  FoldBed repo;
  const auto before = repo.store_files();
  // Called directly because FoldBed::fold passes `landed` every time. Without a landed main there
  // is nothing to fold onto, and that is a success, not an error.
  auto none = ferry_fold_working_change(repo.handle, std::nullopt, repo.a, kReconcile, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(repo.store_files(), before);
}

TEST(FerryFold, CatchUpMovesOntoLandedMainWithoutASignature) {
  struct Case {
    const char* name;
    testing::TreeEdit edit;
  };
  // None of these edits leaves a foreign path, so no description is needed. In the second,
  // `landed` holds L as on landed main, while `gone` is still there as on the tip.
  const std::vector<Case> cases = {
      {"nothing edited", {}},
      {"every path landed or the tip's", {{"landed", "L"}}},
      {"the whole of landed main", {{"landed", "L"}, {"gone", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoldBed repo;
    repo.edit(c.edit);
    const std::set<Oid> signed_before = repo.signed_versions();
    auto folded = repo.fold();
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_TRUE(folded->verdicts.empty());
    EXPECT_FALSE(folded->sealed);
    EXPECT_EQ(repo.handle.tip, repo.landed);
    EXPECT_EQ(core::load_tip(repo.handle.layout), repo.landed);
    // The content of the edit is landed already, so the catch-up drops the working change instead
    // of carrying it.
    EXPECT_NE(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
    // A dropped working version that stayed in the graph as a second head would fail here.
    EXPECT_EQ(repo.handle.engine.graph_heads(), std::vector<Oid>{repo.landed});
    EXPECT_EQ(repo.signed_versions(), signed_before);
    EXPECT_EQ(repo.disk("landed"), "L");
    // Landed main deletes `gone`, so the catch-up has to remove the file from disk and not just
    // move the tip.
    EXPECT_FALSE(repo.disk("gone"));
    EXPECT_EQ(repo.disk("shared"), "base");
  }
}

TEST(FerryFold, CatchUpWithoutATipFollowsLandedMain) {
  FoldBed repo;
  repo.pin(repo.landed);
  auto folded =
      ferry_fold_working_change(repo.handle, repo.landed, std::nullopt, kReconcile, false);
  ASSERT_TRUE(folded.has_value()) << folded.error().message;
  EXPECT_EQ(repo.handle.tip, repo.landed);
  EXPECT_NE(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
}

TEST(FerryFold, RefusalsLeaveTheEditsCapturedAndThePositionWhereItWas) {
  struct Case {
    const char* name;
    std::function<void(FoldBed&)> arrange;
    bool seal_wip;
    std::string code;
    std::function<std::string(FoldBed&)> message;
  };
  const std::vector<Case> cases = {
      {"behind, one live path, un-described",
       [](FoldBed& r) {
         // `shared` becomes `live`, which is neither the tip's content nor landed main's, so it is
         // foreign. `landed` matches landed main and must stay out of the refusal's list.
         r.edit({{"shared", "live"}, {"landed", "L"}});
       },
       false, "foreign_paths",
       [](FoldBed&) { return catch_up_refusal_text(std::vector<std::string>{"shared"}); }},
      {"diverged, un-described, even with --seal-wip",
       [](FoldBed& r) {
         // Recorded on top of `a`, `mine` becomes a sibling of landed main, so the tip has
         // diverged and is no longer behind. Permission to seal does not stand in for the missing
         // description.
         r.record({{"mine", "m"}}, "mine");
         r.edit({{"shared", "live"}});
       },
       true, "undescribed_parent", [](FoldBed&) { return catch_up_refusal_text(std::nullopt); }},
      {"diverged, described, no --seal-wip",
       [](FoldBed& r) {
         r.record({{"mine", "m"}}, "mine");
         // The refusal quotes the first line alone, trimmed: the leading spaces, the carriage
         // return and `more` are dropped, which leaves `tidy up`.
         r.working({{"shared", "live"}}, "  tidy up\r\nmore");
       },
       false, "seal_wip",
       [](FoldBed&) {
         return std::string(
             "refusing to finalize your described working change \"tidy up\": a bare `varn "
             "ferry` would fold it onto `main` with no review — no PR would ever carry it, and it "
             "lands PR-less. Land it through review instead (`varn-first review` then `varn-first "
             "land`), or re-run with `--seal-wip` to seal it here deliberately");
       }},
      {"diverged, described, deleting two recorded files, no --seal-wip",
       [](FoldBed& r) {
         r.record({{"mine", "m"}}, "mine");
         // Both files come from `a` and are still in the tip's tree, so the change records two
         // deletions and the refusal adds its paragraph on restoring them, with the count 2.
         r.working({{"shared", std::nullopt}, {"gone", std::nullopt}}, "tidy");
       },
       false, "seal_wip",
       [](FoldBed&) {
         return std::string(
             "refusing to finalize your described working change \"tidy\": a bare `varn ferry` "
             "would fold it onto `main` with no review — no PR would ever carry it, and it lands "
             "PR-less. Land it through review instead (`varn-first review` then `varn-first "
             "land`), or re-run with `--seal-wip` to seal it here deliberately\n  it records the "
             "deletion of 2 path(s), the `-` lines of `varn status`, and `--seal-wip` would sign "
             "those too: put back any you did not mean to delete with `varn restore --source HEAD "
             "<path>` first");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoldBed repo;
    c.arrange(repo);
    // Read after the arranging, since the diverged cases move the tip to `mine`; a refusal has to
    // leave it exactly there.
    const std::optional<Oid> tip = repo.handle.tip;
    const std::set<Oid> signed_before = repo.signed_versions();
    auto folded = repo.fold(c.seal_wip);
    ASSERT_FALSE(folded.has_value());
    EXPECT_EQ(folded.error().code, c.code);
    EXPECT_EQ(folded.error().message, c.message(repo));
    EXPECT_EQ(repo.handle.tip, tip);
    EXPECT_EQ(core::load_tip(repo.handle.layout), tip);
    EXPECT_EQ(repo.signed_versions(), signed_before);
    // The edits are recorded into the working change, and the disk still holds them.
    ASSERT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
    // Reopening shows that the captured edits reached the store and are not just held by the
    // handle.
    repo.reopen();
    ASSERT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
    const auto recorded = repo.handle.engine.graph_manifest(repo.handle.working_slot.version);
    ASSERT_TRUE(recorded);
    // Covers both kinds of edit: where `shared` was changed it must be in the manifest and on
    // disk, and where it was deleted it must be in neither.
    EXPECT_EQ(recorded->contains("shared"), repo.disk("shared").has_value());
  }
}

TEST(FerryFold, SealWipSignsTheWorkingChangeAndCarriesItOntoLandedMain) {
  struct Case {
    const char* name;
    bool diverged;
  };
  for (const Case& c :
       {Case{"behind, a described live edit", false}, Case{"diverged, a described edit", true}}) {
    SCOPED_TRACE(c.name);
    FoldBed repo;
    if (c.diverged) repo.record({{"mine", "m"}}, "mine");
    // Only the first line of the description is reported as sealed, so `live edit` is expected
    // without `body`.
    const Oid working = repo.working({{"shared", "live"}}, "live edit\nbody");
    auto folded = repo.fold(true);
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_EQ(folded->sealed, "live edit");
    ASSERT_TRUE(repo.handle.tip);
    const Oid tip = *repo.handle.tip;
    // Sealing yields two signed versions: the working version itself, and the version carried onto
    // landed main, which becomes the tip.
    EXPECT_NE(tip, working);
    EXPECT_TRUE(repo.descends_from_landed(tip));
    EXPECT_TRUE(repo.signed_versions().contains(tip));
    EXPECT_TRUE(repo.signed_versions().contains(working));
    // The carried version is the working change's next version.
    EXPECT_EQ(repo.handle.engine.graph_change_id(tip), repo.handle.engine.graph_change_id(working));
    EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kNextChange);
    EXPECT_EQ(core::load_tip(repo.handle.layout), tip);
    EXPECT_EQ(repo.disk("shared"), "live");
    EXPECT_EQ(repo.disk("landed"), "L");
    EXPECT_FALSE(repo.disk("gone"));
    // `mine` belongs to the line in the diverged case alone; in the other it was never recorded
    // and must not appear.
    EXPECT_EQ(repo.disk("mine"), c.diverged ? std::optional<std::string>("m") : std::nullopt);
  }
}

TEST(FerryFold, ADivergedTipIsCarriedWithAKeyAndMergedWithout) {
  for (const bool keypair : {true, false}) {
    SCOPED_TRACE(keypair ? "with a key" : "without a key");
    FoldBed repo(keypair);
    const Oid mine = repo.record({{"mine", "m"}}, "mine");
    auto folded = repo.fold();
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    // `sealed` reports the subject of a working change, and here there is none, even when the tip
    // is carried.
    EXPECT_FALSE(folded->sealed);
    ASSERT_TRUE(repo.handle.tip);
    const Oid tip = *repo.handle.tip;
    EXPECT_TRUE(repo.descends_from_landed(tip));
    // With a key, the tip's change moves onto landed main: one parent, its own description.
    // Without one, both lines are joined by a merge whose parents are the old tip first and landed
    // main second.
    if (keypair) {
      EXPECT_EQ(repo.handle.engine.graph_parents(tip), std::vector<Oid>{repo.landed});
      EXPECT_EQ(repo.handle.engine.graph_description(tip), "mine");
    } else {
      EXPECT_EQ(repo.handle.engine.graph_parents(tip), (std::vector<Oid>{mine, repo.landed}));
      EXPECT_EQ(repo.handle.engine.graph_description(tip), std::string(kReconcile));
    }
    // Verdicts are allowed here as long as none is a conflict.
    for (const auto& [path, row] : folded->verdicts) {
      EXPECT_NE(row.kind, core::ReportKind::kConflict) << path;
    }
    EXPECT_NE(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
    EXPECT_EQ(repo.disk("mine"), "m");
    EXPECT_EQ(repo.disk("landed"), "L");
    EXPECT_FALSE(repo.disk("gone"));
  }
}

TEST(FerryFold, ACarryThatConflictsRecordsTheConflictAndMintsNothing) {
  // FoldBed will not do here: both sides have to change one path from a common base, `one` to
  // `theirs` and `one` to `mine`.
  testing::SignedHistory repo;
  const Oid a = repo.record({{"shared", "one\n"}}, "a");
  const Oid landed = repo.record({{"shared", "theirs\n"}}, "landed");
  repo.pin(a);
  const Oid mine = repo.record({{"shared", "mine\n"}}, "mine");
  const std::size_t versions = repo.handle.engine.graph_ids_topo().size();
  auto folded = ferry_fold_working_change(repo.handle, landed, mine, kReconcile, false);
  // A conflict is an outcome and not an error: the call succeeds and the verdicts carry it.
  ASSERT_TRUE(folded.has_value()) << folded.error().message;
  ASSERT_TRUE(folded->verdicts.contains("shared"));
  EXPECT_EQ(folded->verdicts.at("shared").kind, core::ReportKind::kConflict);
  EXPECT_TRUE(repo.handle.engine.conflicts.contains("shared"));
  EXPECT_EQ(repo.handle.tip, mine);
  // The same number of versions as before means no half-merged version was left in the graph.
  EXPECT_EQ(repo.handle.engine.graph_ids_topo().size(), versions);
  repo.reopen();
  EXPECT_TRUE(repo.handle.engine.conflicts.contains("shared"));
}

TEST(FastForwardTo, ATipThatCannotBeWrittenIsTheError) {
  for (const bool through_fold : {false, true}) {
    SCOPED_TRACE(through_fold ? "through the fold's catch-up" : "alone");
    FoldBed repo;
    // An edit of landed content keeps the working change until the catch-up itself drops it.
    if (through_fold) repo.edit({{"landed", "L"}});
    // Arms a failure for the tip file alone, which stays armed until it is cleared below.
    core::fail_atomic_write_for_testing(core::tip_path(repo.handle.layout),
                                        std::make_error_code(std::errc::no_space_on_device));
    // Starts out as success, so a fold that wrongly succeeds leaves it that way and the assertion
    // below fails.
    std::expected<void, CliError> moved;
    if (through_fold) {
      if (auto folded = repo.fold(); !folded) moved = std::unexpected(folded.error());
    } else {
      moved = fast_forward_to(repo.handle, repo.landed);
    }
    // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
    // the failure armed for later tests.
    core::fail_atomic_write_for_testing(std::nullopt);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, "error");
    EXPECT_TRUE(moved.error().message.starts_with("write working state: "))
        << moved.error().message;
    EXPECT_EQ(core::load_tip(repo.handle.layout), repo.a);
    // The handle must not run ahead of the disk: after a failed write both still name `a`.
    EXPECT_EQ(repo.handle.tip, repo.a);
  }
}

// Merging a version with itself succeeds with no verdicts and leaves the store files unchanged.
TEST(MergeIntoWorking, OneVersionWithItselfMergesNothing) {
  FoldBed repo;
  const auto before = repo.store_files();
  auto merged = merge_into_working(repo.handle, repo.a, repo.a, kReconcile);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_TRUE(merged->empty());
  EXPECT_EQ(repo.store_files(), before);
}

}  // namespace
}  // namespace varn::work
