/*
 * Exercises the catch-up to landed main against a small signed history in a real directory, and
 * compares four things with each other: the returned outcome or refusal, the handle's tip, the
 * files on disk and the operation log. A test builds a fresh bed, arranges the position with pins,
 * recorded versions, working changes or bare edits, and then runs the catch-up with a lambda that
 * names landed main, so no bound git mirror is needed. Baselines such as the store's files or the
 * log's length are taken after the arranging and before the call, because arranging writes to the
 * store too. The later tests compare the verb's whole report text, and the last one covers a
 * handle that was opened before a version was recorded.
 */
#include "varn-cli/verbs/history/adopt_catch_up.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/ferry/advice.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;
using codec::Oid;

// a holds `shared` and `gone`; landed main, recorded on a, adds `landed` and deletes `gone`; the
// position is pinned back to a, so it is strictly behind landed main.
struct AdoptBed : testing::SignedHistory {
  Oid a, landed;

  // The order matters: each record builds on the current position and moves it, so `landed`
  // becomes a child of `a`, and only the final pin makes the bed lack landed main. Both versions
  // stay in the graph, which lets a fast-forward move the tip without adding one.
  explicit AdoptBed(bool keypair = true) : SignedHistory(keypair) {
    a = record({{"shared", "base"}, {"gone", "gone"}}, "a");
    // A path mapped to nullopt is a deletion. The tree goes from {shared, gone} to {shared,
    // landed}, so catching up has one path to write, one to remove and one to leave alone.
    landed = record({{"landed", "L"}, {"gone", std::nullopt}}, "landed");
    pin(a);
  }

  // The git mirror's state, as a test names it.
  LandedMainLookup mirror() const {
    // The id is copied into the lambda, so the lookup does not depend on the bed's lifetime and
    // ignores which workspace asks.
    return [landed = landed](const Workspace&) { return std::optional<Oid>(landed); };
  }
  std::expected<CatchUpOutcome, CliError> adopt(bool seal_wip = false) {
    // Landed main is the bed's own `landed` here; tests that need a different one call
    // adopt_catch_up directly with their own lambda.
    return adopt_catch_up(handle, seal_wip, mirror());
  }
  // The same text is expected in two places: as the operation's description in the log and, when
  // the catch-up merges, as the merge version's description.
  std::string adopt_description() const {
    return "adopt: catch up to landed main " + short_version(landed);
  }
  // Returned as a set so that comparisons do not depend on the order in which the graph lists its
  // heads.
  std::set<Oid> heads() const {
    const auto list = handle.engine.graph_heads();
    return {list.begin(), list.end()};
  }
  void undo() {
    auto undone = apply_op_restore(handle, OpRestoreMode::kUndo, 0, false);
    // A fatal assertion leaves only this helper, not the calling test, so after a failed undo the
    // caller's own checks still run and may fail as well.
    ASSERT_TRUE(undone.has_value()) << undone.error().message;
  }
};

// Counts the conflicts alone, since a report row can be of another kind and the report's size
// would then be too high.
std::size_t adopt_conflict_rows(const core::MergeReport& report) {
  std::size_t n = 0;
  for (const auto& [path, row] : report) {
    if (row.kind == core::ReportKind::kConflict) ++n;
  }
  return n;
}

TEST(AdoptCatchUp, WithoutALandedMainThatTheGraphHoldsNothingRuns) {
  AdoptBed repo;
  // One snapshot serves both refusals below: it is compared once at the end, so a write by either
  // of them would show.
  const auto before = repo.store_files();
  // This build binds no mirror, so the verb's own lookup names none.
  auto none = adopt_catch_up(repo.handle, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(
      none.error().message,
      "no mirror main to catch up to — bind and `varn ferry` a mirror first, or name a landed "
      "change: `varn adopt <version-id>`");
  EXPECT_EQ(none.error().code, "error");

  Oid unknown;
  // These bytes lead the id, so the eight hex digits shown in the refusal start with `abcd`. No
  // version in the bed was recorded under this id, which makes the lookup succeed and the graph
  // check fail.
  unknown[0] = 0xab;
  unknown[1] = 0xcd;
  auto missing = adopt_catch_up(repo.handle, false,
                                [&](const Workspace&) { return std::optional<Oid>(unknown); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "landed main abcd0000 is not in the shared graph (pruned before the #265 gc guard?) — "
            "run `varn ferry` to re-adopt its content as a baseline (#263)");
  EXPECT_EQ(missing.error().code, "error");
  EXPECT_EQ(repo.store_files(), before);
}

TEST(AdoptCatchUp, AlreadyCaughtUpWritesNothingAndRecordsNoOperation) {
  struct Case {
    const char* name;
    std::function<void(AdoptBed&)> arrange;
  };
  const std::vector<Case> cases = {
      {"on landed main", [](AdoptBed& r) { r.pin(r.landed); }},
      {"past landed main",
       [](AdoptBed& r) {
         r.pin(r.landed);
         r.record({{"next", "n"}}, "next");
       }},
      {"past landed main, with a working change",
       [](AdoptBed& r) {
         // A working change on top of landed main has nothing to take in, so it must stay as it
         // is: neither finalized nor dropped, even though it is un-described.
         r.pin(r.landed);
         r.working({{"wip", "w"}}, "(working change)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptBed repo;
    c.arrange(repo);
    const auto before = repo.store_files();
    auto outcome = repo.adopt();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->unchanged);
    // Landed main is filled in even when nothing moved, because the "already caught up" report
    // names it.
    EXPECT_EQ(outcome->landed_main, repo.landed);
    EXPECT_TRUE(outcome->paths.changed.empty());
    // There is no separate look at the log here; that no operation was recorded rests on the
    // store's files being identical.
    EXPECT_EQ(repo.store_files(), before);
  }
}

TEST(AdoptCatchUp, FastForwardMovesTipAndTreeAsOneUndoableOperation) {
  AdoptBed repo;
  // Taken before the call and compared afterwards: a fast-forward moves onto a version the graph
  // already holds, so the count must not grow.
  const std::size_t versions = repo.handle.engine.graph_ids_topo().size();
  auto outcome = repo.adopt();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(outcome->unchanged);
  EXPECT_EQ(outcome->paths.changed, std::vector<std::string>{"landed"});
  // The lists are the difference between `a` and `landed`. `shared` has the same content in both
  // and so appears in neither.
  EXPECT_EQ(outcome->paths.removed, std::vector<std::string>{"gone"});
  EXPECT_FALSE(outcome->subject);
  EXPECT_TRUE(outcome->report.empty());
  EXPECT_EQ(repo.handle.tip, repo.landed);
  // The tip is checked in the handle and again as read back from the store, since updating one
  // without the other would pass the line above.
  EXPECT_EQ(core::load_tip(repo.handle.layout), repo.landed);
  EXPECT_EQ(repo.disk("landed"), "L");
  EXPECT_FALSE(repo.disk("gone"));
  EXPECT_EQ(repo.handle.engine.graph_ids_topo().size(), versions);
  EXPECT_EQ(repo.ops().back().kind, "adopt");
  EXPECT_EQ(repo.ops().back().description, repo.adopt_description());

  // Again: caught up, and the log does not grow.
  const std::size_t ops = repo.ops().size();
  auto again = repo.adopt();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(repo.ops().size(), ops);

  // A single undo gets back to `a` even though the catch-up ran twice, which holds only because
  // the second, caught-up run left no entry of its own to step over.
  repo.undo();
  EXPECT_EQ(repo.handle.tip, repo.a);
  EXPECT_EQ(repo.disk("gone"), "gone");
  EXPECT_FALSE(repo.disk("landed"));
}

TEST(AdoptCatchUp, AWorkingChangeOfLandedContentIsDroppedAndTheTreeMovesUnsigned) {
  struct Case {
    const char* name;
    testing::TreeEdit edit;
  };
  // Neither edit has content of its own. In the first the tree equals landed main's. In the second
  // `landed` matches landed main, while `gone` and `shared` still match the tip, so each path is
  // accounted for by one side and nothing needs a signature.
  const std::vector<Case> cases = {
      {"the tree of landed main", {{"landed", "L"}, {"gone", std::nullopt}}},
      {"each path landed main's or the tip's", {{"landed", "L"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptBed repo;
    const Oid wip = repo.working(c.edit, "(working change)");
    auto outcome = repo.adopt();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_FALSE(outcome->unchanged);
    EXPECT_EQ(repo.handle.tip, repo.landed);
    EXPECT_EQ(repo.heads(), std::set<Oid>{repo.landed});
    // The dropped working change must leave the graph altogether; being off the heads would not be
    // enough.
    EXPECT_EQ(repo.handle.engine.graph_node(wip), nullptr);
    EXPECT_NE(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
    EXPECT_EQ(repo.disk("landed"), "L");
    // In the second case the working tree still held `gone`, but only as the tip's content, so
    // landed main's deletion wins.
    EXPECT_FALSE(repo.disk("gone"));
    EXPECT_EQ(repo.ops().back().description, repo.adopt_description());
  }
}

TEST(AdoptCatchUp, LiveLocalWorkRefusesAndStaysCaptured) {
  struct Case {
    const char* name;
    std::function<void(AdoptBed&)> arrange;
    bool seal_wip;
    std::string code;
    std::string message;  // the whole text, or its start for the sealed-work refusal
  };
  // The count covers only paths that match neither side. In the first case `landed` holds "L" as
  // landed main does, so only `shared` with "mine" is counted and listed; the second case edits
  // `shared` alone and gets the same text.
  const std::string foreign =
      "refusing the catch-up fast-forward: the dock is strictly behind landed main and the "
      "working change is mostly already-landed content, but 1 path(s) match neither landed main "
      "nor the dock's own tip:\n    shared\n  that is live local work — on a shared checkout, "
      "possibly another session's — so nothing was advanced past it, signed, or discarded\n  "
      "yours?      name it:  varn describe -m \"<subject>\"  then re-run — the merge folds it in\n"
      "  not yours?  move the listed file(s) aside (or let their owner capture them), then re-run "
      "— the rest fast-forwards without a signature\n  (your edits are captured and safe)";
  const std::string undescribed =
      "refusing to sign your un-described working change as a merge parent — this merge seals "
      "your local work into signed history, and its message becomes the permanent subject on git "
      "`main`\n  name it:  varn describe -m \"<subject>\"\n  then re-run the same command\n  (your "
      "edits are captured and safe — only the merge waits for the name)";
  const std::string sealed =
      "refusing to finalize your described working change \"tidy up\": a bare `varn adopt` would "
      "fold it onto `main` with no review — no PR would ever carry it, and it lands PR-less. Land "
      "it through review instead (`varn-first review` then `varn-first land`), or re-run with "
      "`--seal-wip` to seal it here deliberately";
  // A recorded version on top of `a` gives the tip work that landed main lacks, so the catch-up
  // needs a merge instead of a fast-forward. The cases capture this lambda by reference, so it has
  // to outlive the loop that runs them.
  auto diverge = [](AdoptBed& r) { r.record({{"local", "x"}}, "local"); };
  const std::vector<Case> cases = {
      {"behind, an un-described change with a path of its own",
       [](AdoptBed& r) {
         r.working({{"shared", "mine"}, {"landed", "L"}}, "(working change)");
       },
       false, "foreign_paths", foreign},
      {"behind, an edit no change records yet",
       [](AdoptBed& r) {
         r.edit({{"shared", "mine"}});
       },
       false, "foreign_paths", foreign},
      {"diverged, an un-described change",
       [&](AdoptBed& r) {
         diverge(r);
         r.working({{"more", "m"}}, "(working change)");
       },
       false, "undescribed_parent", undescribed},
      {"diverged, an un-described change, even with --seal-wip",
       [&](AdoptBed& r) {
         diverge(r);
         // The flag does not stand in for a subject: with `--seal-wip` set, the missing
         // description is still what refuses.
         r.working({{"more", "m"}}, "(working change)");
       },
       true, "undescribed_parent", undescribed},
      {"diverged, a described change without --seal-wip",
       [&](AdoptBed& r) {
         diverge(r);
         // The description has a body, yet the refusal quotes only "tidy up", its first line.
         r.working({{"more", "m"}}, "tidy up\n\nbody");
       },
       false, "seal_wip", sealed},
      {"diverged, a described change deleting two paths",
       [&](AdoptBed& r) {
         diverge(r);
         // Both paths exist in the tip, `shared` from `a` and `local` from the diverging version,
         // so the refusal counts two deletions and adds its extra paragraph to the usual text.
         r.working({{"shared", std::nullopt}, {"local", std::nullopt}}, "tidy up");
       },
       false, "seal_wip",
       sealed + "\n  it records the deletion of 2 path(s), the `-` lines of `varn status`, and "
                "`--seal-wip` would sign those too: put back any you did not mean to delete with "
                "`varn restore --source HEAD <path>` first"},
      {"behind, a described change with a path of its own, without --seal-wip",
       [](AdoptBed& r) {
         // The same edit without a description is refused as `foreign_paths` above. Describing it
         // marks it as deliberate work, and what is then missing is the permission to seal it.
         r.working({{"shared", "mine"}}, "tidy up");
       },
       false, "seal_wip", sealed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptBed repo;
    c.arrange(repo);
    // Read after arranging, because the expected content differs by case: "base", "mine", or no
    // file at all where the change deletes it.
    const std::optional<std::string> shared = repo.disk("shared");
    const std::size_t ops = repo.ops().size();
    auto refused = repo.adopt(c.seal_wip);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    // The edits are in a working change and on disk; the tip did not move.
    ASSERT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
    EXPECT_NE(repo.handle.tip, repo.landed);
    EXPECT_EQ(repo.disk("shared"), shared);
    const auto log = repo.ops();
    // A refusal may add a snapshot of unrecorded edits but no `adopt` entry. The loop starts at
    // the old length, so entries from arranging the case are not judged.
    for (std::size_t i = ops; i < log.size(); ++i) EXPECT_EQ(log[i].kind, "snapshot");
  }
}

TEST(AdoptCatchUp, AnEditNoChangeRecordsIsItsOwnOperationBeforeTheCatchUp) {
  AdoptBed repo;
  repo.edit({{"shared", "mine"}});
  const std::size_t ops = repo.ops().size();
  ASSERT_FALSE(repo.adopt().has_value());
  const auto log = repo.ops();
  // Exactly one entry is expected: the snapshot is recorded on its own before the decision, and
  // the refused catch-up adds nothing after it.
  ASSERT_EQ(log.size(), ops + 1);
  EXPECT_EQ(log.back().kind, "snapshot");
  EXPECT_EQ(log.back().description, "snapshot working tree before adopt");
}

TEST(AdoptCatchUp, SealWipSignsTheWorkingChangeAndMergesLandedMainIntoIt) {
  AdoptBed repo;
  const Oid local = repo.record({{"local", "x"}}, "local");
  const Oid wip = repo.working({{"more", "m"}}, "more work\n\ndetails");
  auto outcome = repo.adopt(true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(outcome->unchanged);
  EXPECT_EQ(outcome->subject, "more work");
  EXPECT_EQ(adopt_conflict_rows(outcome->report), 0u);

  ASSERT_TRUE(repo.handle.tip.has_value());
  const Oid merge = *repo.handle.tip;
  // The finalized working change is the first parent and landed main the second. Its id is the one
  // it had as a working change, so signing it does not make a new version.
  EXPECT_EQ(repo.handle.engine.graph_parents(merge), (std::vector<Oid>{wip, repo.landed}));
  EXPECT_EQ(repo.handle.engine.graph_description(merge), repo.adopt_description());
  EXPECT_TRUE(repo.handle.engine.graph_signature(wip).has_value());
  EXPECT_TRUE(repo.handle.engine.graph_signature(merge).has_value());
  // Once the working change is sealed into the merge, the slot must no longer point at it as work
  // in progress.
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kNextChange);
  // From the tip the working change sat on to the merge.
  EXPECT_EQ(outcome->paths.changed, (std::vector<std::string>{"landed", "more"}));
  // Since the comparison starts at `local` and not at the working change, `more` counts as changed
  // above, while the path `local`, already in the old tip, is not listed.
  EXPECT_EQ(outcome->paths.removed, (std::vector<std::string>{"gone"}));
  for (const char* path : {"more", "landed", "local", "shared"}) {
    EXPECT_TRUE(repo.disk(path).has_value()) << path;
  }
  EXPECT_FALSE(repo.disk("gone"));
  EXPECT_EQ(repo.ops().back().description, repo.adopt_description());

  repo.undo();
  ASSERT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
  // Undo brings the change back as a working change under its old id with the tip beneath it, so
  // sealing and merging are reversed in one step.
  EXPECT_EQ(repo.handle.working_slot.version, wip);
  EXPECT_EQ(repo.handle.tip, local);
  EXPECT_EQ(repo.disk("more"), "m");
  EXPECT_EQ(repo.disk("gone"), "gone");
  EXPECT_FALSE(repo.disk("landed"));
}

TEST(AdoptCatchUp, AMergeWithConflictsStillRecordsTheOperation) {
  // The merge must be recorded with or without a keypair; only its signature depends on having
  // one.
  for (const bool keypair : {true, false}) {
    SCOPED_TRACE(keypair ? "with a keypair" : "without a keypair");
    AdoptBed repo(keypair);
    // Builds two lines from `a`: theirs goes through `landed`, ours sits directly on `a`. Both
    // change `shared` from "base" to different text, giving exactly one conflict, while the added
    // `landed` merges cleanly.
    repo.pin(repo.landed);
    const Oid theirs = repo.record({{"shared", "landed edit"}}, "landed edit");
    repo.pin(repo.a);
    const Oid ours = repo.record({{"shared", "our edit"}}, "ours");
    auto outcome =
        adopt_catch_up(repo.handle, false, [&](const Workspace&) { return std::optional(theirs); });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_FALSE(outcome->unchanged);
    EXPECT_EQ(adopt_conflict_rows(outcome->report), 1u);
    ASSERT_TRUE(outcome->report.contains("shared"));

    const Oid merge = *repo.handle.tip;
    // Without a working change to seal, the old tip itself is the merge's first parent.
    EXPECT_EQ(repo.handle.engine.graph_parents(merge), (std::vector<Oid>{ours, theirs}));
    EXPECT_EQ(repo.handle.engine.graph_signature(merge).has_value(), keypair);
    // The conflicting path keeps our side; the conflict waits in the position for `resolve`.
    EXPECT_EQ(repo.disk("shared"), "our edit");
    EXPECT_EQ(repo.disk("landed"), "L");
    EXPECT_EQ(repo.ops().back().description,
              "adopt: catch up to landed main " + short_version(theirs));
    // Reopening replaces what the handle held in memory, so the conflict is found below only if it
    // was persisted with the position.
    repo.reopen();
    EXPECT_TRUE(repo.handle.engine.conflicts.contains("shared"));
  }
}

TEST(AdoptCatchUp, LandedMainThatRewroteTheTipFastForwardsWithoutAMerge) {
  AdoptBed repo;
  const Oid tip = repo.record({{"t", "mine"}}, "t");
  // The rewrite supersedes the tip but has `a` as its parent, so neither version is an ancestor of
  // the other. Judged by ancestry alone this would be a divergence and would end in a merge, with
  // "mine" against "reviewed".
  const Oid rewritten = repo.rewrite(tip, {repo.a}, {{"t", "reviewed"}}, "t");
  auto outcome = adopt_catch_up(repo.handle, false,
                                [&](const Workspace&) { return std::optional(rewritten); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(outcome->unchanged);
  EXPECT_TRUE(outcome->report.empty());
  EXPECT_EQ(repo.handle.tip, rewritten);
  EXPECT_EQ(repo.disk("t"), "reviewed");
  EXPECT_EQ(outcome->paths.changed, std::vector<std::string>{"t"});
  // No merge version was minted.
  for (const Oid& head : repo.handle.engine.graph_heads()) {
    // A merge made by the catch-up would be a head with two parents, so checking the heads is
    // enough.
    EXPECT_LT(repo.handle.engine.graph_parents(head).size(), 2u);
  }
  EXPECT_EQ(repo.ops().back().kind, "adopt");
}

TEST(AdoptCatchUp, AFailureAfterThePersistStillRecordsTheOperation) {
  struct Case {
    const char* name;
    std::function<void(AdoptBed&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the fast-forward's tip",
       [](AdoptBed& r) {
         // A directory in the entry's place fails the atomic rename over it.
         const fs::path tip = core::tip_path(r.handle.layout);
         fs::remove(tip);
         fs::create_directories(tip / "in-the-way");
       },
       "write working state: "},
      {"the merge's signature, after the working change was signed",
       [](AdoptBed& r) {
         r.record({{"local", "x"}}, "local");
         // The ignore rule is part of the working change itself, so the blocking directory below
         // is not taken for an edit; the failure then comes from writing the merged tree and not
         // from an earlier refusal.
         r.working({{"more", "m"}, {".varnignore", "landed/\n"}}, "more");
         // An ignored directory where the merge puts landed main's file.
         r.dir.write("landed/keep", "k");
       },
       "backend error: cannot write landed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptBed repo;
    c.arrange(repo);
    const std::size_t ops = repo.ops().size();
    // The flag matters only to the second case, whose described change would otherwise be refused
    // before anything is persisted.
    auto failed = repo.adopt(true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
    const auto log = repo.ops();
    // The call fails, yet the log must hold its one entry: state was already persisted by then,
    // and undo needs an operation to step back over.
    ASSERT_EQ(log.size(), ops + 1);
    EXPECT_EQ(log.back().description, repo.adopt_description());
  }
}

TEST(AdoptVerb, TheCatchUpReport) {
  const std::string undo_line =
      "  `varn undo` steps back before the catch-up (see `varn op log`)\n";
  {
    SCOPED_TRACE("refusals that write nothing");
    AdoptBed repo;
    const auto before = repo.store_files();
    // The request's fields are version, discard and seal, in that order. Discarding without a
    // version is refused because the catch-up keeps local work.
    auto discard = adopt_verb(repo.handle, {std::nullopt, true, false}, repo.mirror());
    ASSERT_FALSE(discard.has_value());
    EXPECT_EQ(
        discard.error().message,
        "`--discard-wip` applies only to `varn adopt <version-id>`; the no-arg catch-up merge "
        "folds your working change in rather than dropping it");
    EXPECT_EQ(discard.error().code, "error");
    // With a version named, the discard flag is accepted and the refusal is about the unknown
    // prefix instead.
    auto named = adopt_verb(repo.handle, {"abcd", true, false}, repo.mirror());
    ASSERT_FALSE(named.has_value());
    EXPECT_TRUE(named.error().message.starts_with("no version matching 'abcd'"));
    EXPECT_EQ(repo.store_files(), before);
  }
  {
    SCOPED_TRACE("a fast-forward, then caught up");
    AdoptBed repo;
    const std::string id = short_version(repo.landed);
    EXPECT_EQ(adopt_verb(repo.handle, {}, repo.mirror()),
              "caught up to landed main (" + id + ") — folded the local line in\n" + undo_line);
    // The second run made no operation, so its report leaves out the undo line.
    EXPECT_EQ(adopt_verb(repo.handle, {}, repo.mirror()),
              "already caught up to landed main (" + id + ") — nothing to merge\n");
  }
  {
    SCOPED_TRACE("a sealed working change and a conflict");
    AdoptBed repo;
    // Needs both a conflict and a sealed change: the two recorded versions disagree on `shared`,
    // and the working change adds only `more`, so the report counts one path to resolve.
    repo.pin(repo.landed);
    const Oid theirs = repo.record({{"shared", "landed edit"}}, "landed edit");
    repo.pin(repo.a);
    repo.record({{"shared", "our edit"}}, "ours");
    repo.working({{"more", "m"}}, "more work");
    const std::string advice =
        "the sealed work is now a signed line no PR carries.\n  to land it through review from "
        "the primary, which only an operator who owns this tree outright does "
        "(`--allow-primary`, ADR 0050):\n  make a follow-up working change (any edit, then `varn "
        "describe --allow-primary -m \"<subject>\"`),\n  run `varn-first review "
        "--allow-primary` (and a plain `varn ferry` first if it asks)\n  — its branch carries "
        "the sealed work — then `varn-first land --pr <n> --allow-primary`.";
    // Pins the length of the expected text itself, so a space lost where the string pieces join is
    // caught here and not only in the long comparison below.
    EXPECT_EQ(advice.size(), 463u);
    // The report's order is fixed: the headline, the sealed subject with its advice, the paths to
    // resolve, and the undo line last.
    EXPECT_EQ(adopt_verb(repo.handle, {std::nullopt, false, true},
                         [&](const Workspace&) { return std::optional(theirs); }),
              "caught up to landed main (" + short_version(theirs) +
                  ") — folded the local line in\n  sealed \"more work\" (--seal-wip) — " + advice +
                  "\n  1 path(s) need resolution — `varn resolve <path> <file>`, then re-land\n" +
                  undo_line);
  }
}

// A path of landed main this identity cannot open is neither written nor named.
TEST(AdoptCatchUp, ListsOnlyThePathsThisIdentityCanOpen) {
  AdoptBed repo;
  // Starts from landed main's own manifest, so the restricted entry is the only difference between
  // the two versions and the expected lists stay those of a plain fast-forward.
  codec::ManifestMap manifest = repo.handle.engine.graph_manifest_or_empty(repo.landed);
  codec::Oid unknown{};
  unknown[0] = 0x5a;
  manifest.insert_or_assign(
      "secret", codec::ManifestEntry{unknown, codec::Visibility::restricted({"carol"})});
  // The version is added to the engine directly because its manifest is made by hand: the entry's
  // content id refers to no content the test has written.
  auto sealed_off = core::add_version_default(
      repo.handle.engine, core::VersionContent{{repo.landed}, "sealed off", std::move(manifest)});
  ASSERT_TRUE(sealed_off.has_value());
  auto outcome = adopt_catch_up(repo.handle, false,
                                [&](const Workspace&) { return std::optional<Oid>(*sealed_off); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // `secret` is new compared with the old tip, yet it must not be listed: its visibility leaves
  // this identity out, and even the name would give something away.
  EXPECT_EQ(outcome->paths.changed, std::vector<std::string>{"landed"});
  EXPECT_EQ(outcome->paths.removed, std::vector<std::string>{"gone"});
  EXPECT_FALSE(repo.disk("secret"));
}

// The commit id a shell command prints.
std::string shell_line(const std::string& command) {
  // If the pipe cannot be opened the result stays empty, which the caller's check for 40
  // characters catches. Longer output arrives in pieces of the buffer's size and is joined before
  // the trailing line feeds are cut.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The primary's git checkout is behind the mirror's landed `main` (a land moved it on): after
// the catch-up the report ends with the advice for that checkout, over the paths the catch-up
// wrote and removed.
TEST(AdoptVerb, CatchUpOverAGitCheckoutBehindTheMirror) {
  AdoptBed repo;
  const std::string root = repo.dir.path().string();
  // The commit identity is passed on the command line and the branch renamed to `main`, so the
  // result does not depend on the machine's git configuration or default branch name.
  ASSERT_EQ(std::system(("git init -q " + root + " && git -C " + root +
                         " -c user.name=t -c user.email=t@example.invalid commit -q "
                         "--allow-empty -m x && git -C " +
                         root + " branch -M main")
                            .c_str()),
            0);
  const std::string checkout = shell_line("git -C " + root + " rev-parse refs/heads/main");
  ASSERT_EQ(checkout.size(), 40u);
  // A made-up commit id that differs from the checkout's, which is what puts the checkout's `main`
  // out of step with the mirror's.
  const std::string mirror_main(40, 'a');
  repo.dir.write(".varn/git-mirror/state", "git-main " + mirror_main + "\n");
  // Each line ties a git commit to a version: the mirror's commit to `landed` and the checkout's
  // to `a`. As `a` is the parent of `landed`, the checkout counts as behind.
  repo.dir.write(".varn/git-mirror/marks", mirror_main + " " + codec::hex_encode(repo.landed) +
                                               " varn\n" + checkout + " " +
                                               codec::hex_encode(repo.a) + " varn\n");

  // The expected advice is built by the production function from these lists, so the test pins
  // that it is added last and with the right ids and paths, not its wording.
  const std::vector<std::string> changed{"landed"};
  const std::vector<std::string> removed{"gone"};
  // No mirror is bound, so there is no lag to warn of.
  EXPECT_EQ(
      adopt_verb(repo.handle, {}, repo.mirror()),
      "caught up to landed main (" + short_version(repo.landed) +
          ") — folded the local line in\n  `varn undo` steps back before the catch-up (see "
          "`varn op log`)\n" +
          checkout_catch_up_advice(CheckoutAhead{checkout, mirror_main, "main"}, changed, removed));
}

TEST(AdoptLaneState, TakesInAVersionRecordedSinceTheHandleOpened) {
  AdoptBed repo;
  // A second handle on the same directory, opened before `later` exists. Versions recorded through
  // the first handle reach the shared store but not this handle's graph, as the null check below
  // confirms.
  auto opened = open_workspace_at(repo.dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Workspace& stale = *opened;
  repo.pin(repo.landed);
  const Oid later = repo.record({{"later", "l"}}, "later");
  ASSERT_EQ(stale.engine.graph_node(later), nullptr);

  // The answer alone would not prove the import, so the checks that follow look for the version
  // and its parent link in the stale handle's own graph.
  EXPECT_EQ(adopt_lane_state(stale, later), true);
  ASSERT_NE(stale.engine.graph_node(later), nullptr);
  EXPECT_EQ(stale.engine.graph_parents(later), std::vector<Oid>{repo.landed});
  Oid unknown;
  unknown[0] = 0x11;
  // An id that the shared graph does not hold either gives false.
  EXPECT_EQ(adopt_lane_state(stale, unknown), false);
}

}  // namespace
}  // namespace varn::cli
