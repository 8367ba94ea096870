/*
 * Runs squash and absorb plans through refit_execute on a test repository and checks what reaches
 * the store. Each builder lays down a line of versions with an unfinished working version on top,
 * and a matching helper writes the plan by hand, so the planner plays no part. After the call the
 * tests mostly read through repo.open(), a new handle, rather than the one the refit ran on. Step
 * counters and injected faults have to exist before refit_execute is called, and state to compare
 * against is taken before that too. The checks cover contents, parents, heads, tip, working slot,
 * disk and the recorded operation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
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

// --- the executor's squash and absorb rows ------------------------------------------------------

std::set<Oid> refit_kinds_heads(const Workspace& handle) {
  // Compared as a set, so the order in which the engine lists its heads does not matter.
  const std::vector<Oid> heads = handle.engine.graph_heads();
  return {heads.begin(), heads.end()};
}

// What every rewrite must be: the same change, the old version its only predecessor, signed
// exactly when a keypair is loaded.
void expect_refit_rewrite(const Workspace& handle, const Rewrite& rewrite, const Oid& old,
                          bool re_anchored, bool keyed) {
  EXPECT_EQ(rewrite.old, old);
  EXPECT_EQ(rewrite.re_anchored, re_anchored);
  // A failed ASSERT leaves only this helper; the calling test carries on with its next check.
  ASSERT_NE(handle.engine.graph_node(rewrite.new_version), nullptr) << "the rewrite is persisted";
  EXPECT_EQ(rewrite.change, handle.engine.graph_change_id(old));
  EXPECT_EQ(handle.engine.graph_change_id(rewrite.new_version), handle.engine.graph_change_id(old));
  // Without a key both change ids compared above are expected to be empty, and two empty values
  // compare equal. This line pins down whether an id is there at all.
  EXPECT_EQ(rewrite.change.has_value(), keyed);
  EXPECT_EQ(handle.engine.graph_predecessors(rewrite.new_version), std::vector<Oid>{old});
  EXPECT_EQ(handle.engine.graph_signature(rewrite.new_version).has_value(), keyed);
}

// The state after a refit that leaves no working version: with a key the slot already holds the
// next change, without one it holds nothing.
void expect_refit_slot_fresh(const Workspace& handle, bool keyed) {
  EXPECT_EQ(handle.working_slot.kind,
            keyed ? WorkingSlot::Kind::kNextChange : WorkingSlot::Kind::kNone);
}

// The log must not be empty, as back() on an empty vector is undefined. The result refers into the
// argument, so a temporary log passed here lives only to the end of the full expression.
const core::OpRecord& refit_last_op(const std::vector<core::OpRecord>& ops) {
  return ops.back();
}

// A squash of the working change over `between` intervening versions.
struct SquashLine {
  Oid parent;
  Oid target;
  std::vector<Oid> descendants;  // just below the working version first
  Oid working;
  // The whole tree of the working version, which the rebuilt top must show again after the squash.
  RefitFiles working_files;
};

// Builds parent, target, the intervening versions and the working version, bottom up. With between
// = 3 the descendants are "between 2", "between 1", "between 0"; with between = 0 the list is
// empty and the working version sits directly on the target.
SquashLine build_squash_line(RefitKindsRepo& repo, std::size_t between) {
  SquashLine line;
  line.parent = repo.finalized({}, {{"a", "a0\n"}}, "base");
  RefitFiles files{{"a", "a0\n"}, {"t", "t\n"}};
  line.target = repo.finalized({line.parent}, files, "target");
  Oid top = line.target;
  for (std::size_t i = 0; i < between; ++i) {
    // Each intervening version adds one path of its own (d0, d1, d2) and leaves a, n and t alone,
    // so the fold can pass through the line without a conflict.
    files.emplace(fmt::format("d{}", i), fmt::format("d{}\n", i));
    top = repo.finalized({top}, files, fmt::format("between {}", i));
    // Inserting at the front turns the bottom-up build order into the top-down order the plan
    // needs.
    line.descendants.insert(line.descendants.begin(), top);
  }
  line.working_files = files;
  // One path of each sort: a is changed, n is added and t is deleted. As t first appears in the
  // target, the fold has to remove it from the target and from each version above.
  line.working_files["a"] = "a1\n";
  line.working_files["n"] = "new\n";
  line.working_files.erase("t");
  line.working = repo.working(top, line.working_files, "the fold");
  repo.stand(top);
  return line;
}

// Writes the plan for folding line.working into line.target. The rewritten target takes the old
// one's place, so it gets the same parent and message.
SquashPlan squash_plan_of(const Workspace& handle, const SquashLine& line) {
  SquashPlan plan;
  plan.parents = {line.parent};
  plan.message = "target";
  plan.descendants = line.descendants;
  plan.source = line.working;
  plan.target = line.target;
  // The delta is measured against the version right below the working one. Measured against the
  // target, it would also contain d0 to d2 when three versions lie between, and those paths would
  // be folded down into the target.
  const Oid below = line.descendants.empty() ? line.target : line.descendants.front();
  plan.delta = manifest_delta(handle.engine.graph_manifest_or_empty(below),
                              handle.engine.graph_manifest_or_empty(line.working));
  // Starts from the target's own tree {a: a0, t: t} and applies the delta, which gives {a: a1, n:
  // new} with t gone.
  plan.manifest = handle.engine.graph_manifest_or_empty(line.target);
  apply_path_delta(plan.manifest, plan.delta);
  return plan;
}

TEST(RefitSquash, FoldsTheWorkingChangeAndReAnchorsTheLineAboveTheTarget) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    // Zero covers a target directly below the working version, where nothing is re-anchored; three
    // covers a line that has to be carried over.
    for (const std::size_t between : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(fmt::format("{}, {} between", refit_kinds_setting_name(setting), between));
      RefitKindsRepo repo(setting);
      const SquashLine line = build_squash_line(repo, between);
      const RefitFiles disk_before = repo.disk();
      const std::size_t ops_before = repo.ops().size();

      RefitStepCounter steps;
      auto outcome = refit_execute(repo.ws, squash_plan_of(repo.ws, line), {});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(steps.count(RefitStep::kPersist), 1u);
      const auto* squash = std::get_if<SquashOutcome>(&*outcome);
      ASSERT_NE(squash, nullptr);
      EXPECT_TRUE(squash->conflicts.empty());
      // The target's rewrite comes first, followed by one rewrite for each intervening version
      // from the bottom up.
      ASSERT_EQ(squash->reanchored.size(), between + 1);
      ASSERT_TRUE(squash->target.has_value());
      EXPECT_EQ(*squash->target, squash->reanchored.front().new_version);

      const Workspace after = repo.open();
      expect_refit_rewrite(after, squash->reanchored[0], line.target, false, setting.keyed);
      EXPECT_EQ(after.engine.graph_parents(*squash->target), std::vector<Oid>{line.parent});
      RefitFiles target_files{{"a", "a1\n"}, {"n", "new\n"}};
      EXPECT_EQ(repo.files_of(after, *squash->target), target_files);
      Oid base = *squash->target;
      for (std::size_t i = 1; i <= between; ++i) {
        const Rewrite& carried = squash->reanchored[i];
        // The two lists run in opposite directions: rewrites go up from the target, descendants go
        // down from the top. For between = 3, i = 1 pairs with descendants[2] ("between 0") and i
        // = 3 with descendants[0].
        const Oid& old = line.descendants[between - i];
        expect_refit_rewrite(after, carried, old, true, setting.keyed);
        EXPECT_EQ(after.engine.graph_parents(carried.new_version), std::vector<Oid>{base});
        // A carried version keeps its own files and takes on the folded change: "between 0" had
        // a0, d0 and t, and now has a1, d0 and n.
        RefitFiles expected = repo.files_of(after, old);
        expected["a"] = "a1\n";
        expected["n"] = "new\n";
        expected.erase("t");
        EXPECT_EQ(repo.files_of(after, carried.new_version), expected);
        // The next version up must stand on this rewrite, not on the old version it replaces.
        base = carried.new_version;
      }
      // The rebuilt top has the same files as the dropped working version, which is why the disk
      // can stay as it is.
      EXPECT_EQ(repo.files_of(after, base), line.working_files);

      EXPECT_EQ(after.engine.graph_node(line.working), nullptr) << "the source is dropped";
      // The old line is kept in the graph, so its top remains a head next to the new one. With
      // nothing between, that old top is the target itself.
      const Oid old_top = line.descendants.empty() ? line.target : line.descendants.front();
      EXPECT_EQ(refit_kinds_heads(after), (std::set<Oid>{base, old_top}));
      // Expected in each setting, with no exception for a repository that keeps no tip, unlike in
      // the clash test below.
      EXPECT_EQ(core::load_tip(after.layout), base) << "settled: the tip is the new top";
      expect_refit_slot_fresh(after, setting.keyed);
      EXPECT_EQ(repo.disk(), disk_before) << "the working directory is not touched";

      const std::vector<core::OpRecord> ops = repo.ops();
      ASSERT_EQ(ops.size(), ops_before + 1);
      EXPECT_EQ(refit_last_op(ops).kind, "squash");
      // The count leaves out the target: for between = 3 there are four rewrites but the text says
      // 3 re-anchored.
      EXPECT_EQ(refit_last_op(ops).description,
                fmt::format("squash {} into {} ({} re-anchored)", oid_hex8(line.working),
                            oid_hex8(*squash->target), between));
    }
  }
}

// The planner stops a fold when an intervening version touched a path the working change also
// changes: each conflict names the target's content, the line's and the working change's.
TEST(RefitSquash, AClashOfTwoPathsMintsNothingAndLeavesItsConflicts) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    SCOPED_TRACE(refit_kinds_setting_name(setting));
    RefitKindsRepo repo(setting);
    // x and y differ in all three versions and so clash; z is the same throughout and must not
    // turn up among the conflicts.
    const Oid target = repo.finalized({}, {{"x", "x0\n"}, {"y", "y0\n"}, {"z", "z\n"}}, "target");
    const Oid between =
        repo.finalized({target}, {{"x", "x1\n"}, {"y", "y1\n"}, {"z", "z\n"}}, "mid");
    const Oid working = repo.working(between, {{"x", "x2\n"}, {"y", "y2\n"}, {"z", "z\n"}});
    repo.stand(between);
    const auto heads_before = refit_kinds_heads(repo.ws);
    const RefitFiles disk_before = repo.disk();

    SquashClashPlan plan{target, {}};
    // Added in reverse order, so the "x", "y" order expected of the outcome cannot come from the
    // order of insertion.
    for (const char* path : {"y", "x"}) {
      plan.conflicts.emplace(
          path, core::ConflictRecord{repo.ws.engine.graph_path_entry(target, path)->address,
                                     repo.ws.engine.graph_path_entry(between, path)->address,
                                     repo.ws.engine.graph_path_entry(working, path)->address});
    }
    const core::ConflictMap expected_conflicts = plan.conflicts;
    RefitStepCounter steps;
    auto outcome = refit_execute(repo.ws, plan, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(steps.count(RefitStep::kPersist), 1u);
    // The conflicts are state to be saved, hence the one persist, but no version is rewritten to
    // get there.
    EXPECT_EQ(steps.count(RefitStep::kRewriteVersion), 0u);
    const auto* squash = std::get_if<SquashOutcome>(&*outcome);
    ASSERT_NE(squash, nullptr);
    EXPECT_EQ(squash->conflicts, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(squash->reanchored.empty());
    EXPECT_FALSE(squash->target.has_value());

    const Workspace after = repo.open();
    EXPECT_EQ(after.engine.conflicts, expected_conflicts);
    EXPECT_EQ(refit_kinds_heads(after), heads_before);
    EXPECT_EQ(after.working_slot.kind, WorkingSlot::Kind::kWorking);
    EXPECT_EQ(after.working_slot.version, working);
    // A stopped squash does not settle the position: a kept tip still names the version below the
    // working one, and a repository without a tip gains none.
    EXPECT_EQ(core::load_tip(after.layout),
              repo.keep_tip ? std::optional<Oid>(between) : std::nullopt);
    EXPECT_EQ(repo.disk(), disk_before);
    EXPECT_EQ(refit_last_op(repo.ops()).description,
              fmt::format("squash into {} stopped on 2 conflict(s)", oid_hex8(target)));
  }
}

// chain = [working, c1, c2, c3, c4]; the hunk on f's second line belongs to c3. The path s holds
// the same hunk, but c3's copy of it is one this identity cannot open.
struct AbsorbLine {
  // Indexed from the top down: 0 is the working version and 3 is c3, the owner of the hunks. The
  // plan's targets, its start and the last number of each hunk are indexes into this list.
  std::vector<Oid> chain;
  // The address of c3's copy of s, kept so the test can check that the rebuilt c3 still carries
  // the same entry.
  Oid s_in_c3;
};

// Builds from c4 upward. With everything set, both edits belong to c3; otherwise the new path n is
// added, which no ancestor has and which therefore stays in the working change.
AbsorbLine build_absorb_line(RefitKindsRepo& repo, bool everything) {
  const RefitFiles c4_files{{"f", "alpha\n"}, {"g", "g0\n"}};
  const Oid c4 = repo.finalized({}, c4_files, "c4");
  RefitFiles files{{"f", "alpha\nbeta\ngamma\n"}, {"g", "g0\n"}, {"s", "one\ntwo\n"}};
  // c3's copy of s needs an address of its own. Taking away its key further down must close that
  // copy alone, while c2 and c1 keep one that can be read.
  repo.fresh_paths = {"s"};
  const Oid c3 = repo.finalized({c4}, files, "c3");
  repo.fresh_paths.clear();
  files["g"] = "g1\n";
  const Oid c2 = repo.finalized({c3}, files, "c2");
  files["h"] = "h\n";
  const Oid c1 = repo.finalized({c2}, files, "c1");
  // c4 has only "alpha", so the line "beta" that is edited here came in with c3.
  files["f"] = "alpha\nBETA\ngamma\n";
  files["s"] = "one\nTWO\n";
  if (!everything) files["n"] = "stays\n";
  const Oid working = repo.working(c1, files, "my work");

  const Oid s_in_c3 = repo.ws.engine.graph_path_entry(c3, "s")->address;
  // From here on this handle has no key for c3's s, while the hunk on s is still assigned to c3.
  repo.ws.engine.keyring.erase(s_in_c3);
  repo.stand(c1);
  return AbsorbLine{{working, c1, c2, c3, c4}, s_in_c3};
}

AbsorbPlan absorb_plan_of(const AbsorbLine& line, bool everything) {
  AbsorbPlan plan;
  plan.chain = line.chain;
  plan.working = line.chain[0];
  plan.absorbed = {AbsorbedHunk{"f", line.chain[3]}, AbsorbedHunk{"s", line.chain[3]}};
  if (!everything) plan.stayed = {StayedHunk{"n", StayReason::kNoAncestor}};
  plan.hunks.emplace("f", AbsorbHunkSet{std::vector<std::string>{"alpha", "beta", "gamma"},
                                        {AbsorbHunk{{"BETA"}, 1, 2, 3}},
                                        {}});
  plan.hunks.emplace(
      "s",
      AbsorbHunkSet{std::vector<std::string>{"one", "two"}, {AbsorbHunk{{"TWO"}, 1, 2, 3}}, {}});
  plan.targets = {3};
  // The deepest index to rebuild. Starting at 3, the refit rewrites c3, c2 and c1 and leaves c4
  // below them alone.
  plan.start = 3;
  return plan;
}

TEST(RefitAbsorb, RebuildsTheSpanFromTheOwnerDownAndRecapturesWhatStayed) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    for (const bool everything : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", refit_kinds_setting_name(setting),
                               everything ? "every hunk absorbed" : "one path stays"));
      RefitKindsRepo repo(setting);
      const AbsorbLine line = build_absorb_line(repo, everything);
      const RefitFiles disk_before = repo.disk();
      const std::size_t ops_before = repo.ops().size();

      RefitStepCounter steps;
      auto outcome = refit_execute(repo.ws, absorb_plan_of(line, everything), {});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      // The re-capture records the working change through its own persist; a capture that holds
      // nothing more than the new parent is then dropped with one more.
      EXPECT_EQ(steps.count(RefitStep::kPersist), everything ? 2u : 1u);
      // The re-capture runs in both cases, even when nothing is left over; whether its result is
      // kept is decided afterwards.
      EXPECT_EQ(steps.count(RefitStep::kRecapture), 1u);
      const auto* absorb = std::get_if<AbsorbOutcome>(&*outcome);
      ASSERT_NE(absorb, nullptr);
      EXPECT_EQ(absorb->absorbed, absorb_plan_of(line, everything).absorbed);
      EXPECT_EQ(absorb->stayed, absorb_plan_of(line, everything).stayed);
      // c3, c2 and c1, deepest first. The working version is not among them, because it is
      // captured anew instead of rewritten.
      ASSERT_EQ(absorb->reanchored.size(), 3u);

      const Workspace after = repo.open();
      const std::vector<Oid>& chain = line.chain;
      // Only the owner changes through absorbed hunks, so it alone is not marked re-anchored. This
      // is also why the description below counts 2 and not 3.
      expect_refit_rewrite(after, absorb->reanchored[0], chain[3], false, setting.keyed);
      expect_refit_rewrite(after, absorb->reanchored[1], chain[2], true, setting.keyed);
      expect_refit_rewrite(after, absorb->reanchored[2], chain[1], true, setting.keyed);
      const Oid c3 = absorb->reanchored[0].new_version;
      const Oid c2 = absorb->reanchored[1].new_version;
      const Oid c1 = absorb->reanchored[2].new_version;
      EXPECT_EQ(after.engine.graph_parents(c3), std::vector<Oid>{chain[4]});
      EXPECT_EQ(after.engine.graph_parents(c2), std::vector<Oid>{c3});
      EXPECT_EQ(after.engine.graph_parents(c1), std::vector<Oid>{c2});
      EXPECT_EQ(after.engine.graph_description(c2), "c2");
      EXPECT_EQ(repo.files_of(after, c3),
                (RefitFiles{{"f", "alpha\nBETA\ngamma\n"}, {"g", "g0\n"}, {"s", "<sealed>"}}));
      EXPECT_EQ(after.engine.graph_path_entry(c3, "s")->address, line.s_in_c3)
          << "a text this identity cannot open keeps its entry";
      // The hunk on s shows from c2 upward, where the text can be opened, although c3 as its owner
      // could not take it in.
      EXPECT_EQ(repo.files_of(after, c2),
                (RefitFiles{{"f", "alpha\nBETA\ngamma\n"}, {"g", "g1\n"}, {"s", "one\nTWO\n"}}));
      const RefitFiles top{
          {"f", "alpha\nBETA\ngamma\n"}, {"g", "g1\n"}, {"h", "h\n"}, {"s", "one\nTWO\n"}};
      EXPECT_EQ(repo.files_of(after, c1), top);

      EXPECT_EQ(after.engine.graph_node(chain[0]), nullptr) << "the old working version is gone";
      EXPECT_EQ(core::load_tip(after.layout), c1) << "settled on the new chain[1]";
      if (everything) {
        expect_refit_slot_fresh(after, setting.keyed);
        // The old c1 is still a head, as the old line remains. There is no third head, since the
        // empty re-capture was dropped.
        EXPECT_EQ(refit_kinds_heads(after), (std::set<Oid>{chain[1], c1}));
      } else {
        ASSERT_EQ(after.working_slot.kind, WorkingSlot::Kind::kWorking);
        const Oid recaptured = after.working_slot.version;
        EXPECT_EQ(after.engine.graph_parents(recaptured), std::vector<Oid>{c1});
        EXPECT_EQ(after.engine.graph_description(recaptured), "my work");
        RefitFiles stays = top;
        // Only n sets the re-captured version apart from its new parent; the edits to f and s now
        // come from below.
        stays["n"] = "stays\n";
        EXPECT_EQ(repo.files_of(after, recaptured), stays);
        EXPECT_EQ(refit_kinds_heads(after), (std::set<Oid>{chain[1], recaptured}));
      }
      EXPECT_EQ(repo.disk(), disk_before) << "the working directory is not touched";

      const std::vector<core::OpRecord> ops = repo.ops();
      ASSERT_EQ(ops.size(), ops_before + 1);
      EXPECT_EQ(refit_last_op(ops).kind, "absorb");
      EXPECT_EQ(refit_last_op(ops).description,
                "absorb 2 hunk(s) into 1 ancestor(s) (2 re-anchored)");
    }
  }
}

TEST(RefitAbsorb, AStayRecordsItsOperationAndWritesNothingElse) {
  for (const RefitKindsSetting& setting : kRefitKindsSettings) {
    SCOPED_TRACE(refit_kinds_setting_name(setting));
    RefitKindsRepo repo(setting);
    const Oid parent = repo.finalized({}, {{"f", "f\n"}}, "parent");
    repo.working(parent, {{"f", "f\n"}, {"n", "n\n"}});
    repo.stand(parent);
    auto files_before = repo.store_files();
    const std::size_t ops_before = repo.ops().size();

    // The working change does not touch f, so its reason is made up for the test: the executor
    // hands the list through as it was given.
    const std::vector<StayedHunk> stayed{StayedHunk{"n", StayReason::kNoAncestor},
                                         StayedHunk{"f", StayReason::kSealed}};
    RefitStepCounter steps;
    auto outcome = refit_execute(repo.ws, AbsorbStayPlan{stayed}, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(steps.count(RefitStep::kPersist), 0u);
    const auto* absorb = std::get_if<AbsorbOutcome>(&*outcome);
    ASSERT_NE(absorb, nullptr);
    EXPECT_TRUE(absorb->absorbed.empty());
    EXPECT_EQ(absorb->stayed, stayed);
    EXPECT_TRUE(absorb->reanchored.empty());

    const std::vector<core::OpRecord> ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    EXPECT_EQ(refit_last_op(ops).kind, "absorb");
    EXPECT_EQ(refit_last_op(ops).description, "absorb: no hunk had a clear ancestor");
    auto files_after = repo.store_files();
    // The log has to differ by the new record, so it is taken out of both maps before the rest is
    // compared byte for byte.
    files_before.erase(repo.ops_file().string());
    files_after.erase(repo.ops_file().string());
    EXPECT_EQ(files_after, files_before) << "only the operation log changed";
  }
}

// A failure after the persist (the re-capture, or the tip file) is reported once the operation
// is recorded; the rewrites stand, and `undo` walks the whole absorb back. A tip that did not
// reach its file does not send the re-capture back onto the old line.
TEST(RefitAbsorb, AFailureAfterThePersistIsReportedAfterTheOperationIsRecorded) {
  for (const RefitStep step : {RefitStep::kRecapture, RefitStep::kTipWrite}) {
    for (const RefitKindsSetting& setting : kRefitKindsSettings) {
      SCOPED_TRACE(fmt::format("{}, {}", refit_kinds_setting_name(setting),
                               step == RefitStep::kRecapture ? "re-capture" : "tip write"));
      RefitKindsRepo repo(setting);
      const AbsorbLine line = build_absorb_line(repo, false);
      const auto heads_before = refit_kinds_heads(repo.ws);
      const std::optional<Oid> tip_before = core::load_tip(repo.ws.layout);
      const std::size_t ops_before = repo.ops().size();

      std::optional<CliError> failure;
      {
        // The inner scope ends the fault before the reopen and the undo below, which have to run
        // without it.
        RefitStepFault fault(step, 0);
        auto outcome = refit_execute(repo.ws, absorb_plan_of(line, false), {});
        ASSERT_FALSE(outcome.has_value());
        failure = outcome.error();
      }
      EXPECT_EQ(failure->message, "injected fault");

      Workspace after = repo.open();
      // In both cases the persist has already dropped the old working version by the time the
      // later step fails.
      EXPECT_EQ(after.engine.graph_node(line.chain[0]), nullptr);
      if (step == RefitStep::kRecapture) {
        const std::optional<Oid> tip = core::load_tip(after.layout);
        ASSERT_TRUE(tip.has_value());
        // A failed call returns no list of rewrites, so the new top is recognised by its
        // predecessor, the old c1.
        EXPECT_EQ(after.engine.graph_predecessors(*tip), std::vector<Oid>{line.chain[1]});
        expect_refit_slot_fresh(after, setting.keyed);
      } else {
        EXPECT_EQ(core::load_tip(after.layout), tip_before) << "the tip file was not written";
        ASSERT_EQ(after.working_slot.kind, WorkingSlot::Kind::kWorking);
        const std::vector<Oid> parent = after.engine.graph_parents(after.working_slot.version);
        ASSERT_EQ(parent.size(), 1u);
        EXPECT_EQ(after.engine.graph_predecessors(parent[0]), std::vector<Oid>{line.chain[1]})
            << "the re-capture stands on the new top";
      }
      const std::vector<core::OpRecord> ops = repo.ops();
      ASSERT_EQ(ops.size(), ops_before + 1);
      EXPECT_EQ(refit_last_op(ops).description,
                "absorb 2 hunk(s) into 1 ancestor(s) (2 re-anchored)");

      auto undone = apply_op_restore(after, OpRestoreMode::kUndo, 0, false);
      ASSERT_TRUE(undone.has_value()) << undone.error().message;
      const Workspace back = repo.open();
      // One undo covers the rewrites and the dropped working version together, even though the
      // refit itself reported a failure.
      EXPECT_EQ(refit_kinds_heads(back), heads_before);
      EXPECT_EQ(back.working_slot.kind, WorkingSlot::Kind::kWorking);
      EXPECT_EQ(back.working_slot.version, line.chain[0]);
    }
  }
}

// A refusal of the gate over an ancestor's new texts comes before anything is minted or written.
TEST(RefitAbsorb, AGateRefusalOverTheRebuiltTextsWritesNothing) {
  RefitKindsRepo repo({true, RefitKindsPlace::kPrimaryTip});
  const AbsorbLine line = build_absorb_line(repo, false);
  const auto files_before = repo.store_files();
  RefitStepFault fault(RefitStep::kGate, 0);
  auto outcome = refit_execute(repo.ws, absorb_plan_of(line, false), {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "injected fault");
  // The operation log is one of the store files, so equality here also means that no operation was
  // recorded.
  EXPECT_EQ(repo.store_files(), files_before);
}

// A hunk that no longer fits a version to be rebuilt ends the refit before anything is minted:
// the version would otherwise keep the old lines while the report names the hunk absorbed.
TEST(RefitAbsorb, AHunkThatCannotBePlacedEndsTheRefitBeforeAnythingIsWritten) {
  RefitKindsRepo repo({true, RefitKindsPlace::kPrimaryTip});
  const AbsorbLine line = build_absorb_line(repo, false);
  AbsorbPlan plan = absorb_plan_of(line, false);
  // g is g0 in c3 but g1 from c2 on: the hunk fits its owner, not the version above it.
  plan.hunks.emplace(
      "g", AbsorbHunkSet{std::vector<std::string>{"g0"}, {AbsorbHunk{{"G"}, 0, 1, 3}}, {}});
  // The new hunk is also listed as absorbed, so that the plan's report and its hunks agree and
  // only the placement can fail.
  plan.absorbed.push_back(AbsorbedHunk{"g", line.chain[3]});
  const auto files_before = repo.store_files();
  RefitStepCounter steps;
  // The plan is moved from here on, so the expected message is built from line instead.
  auto outcome = refit_execute(repo.ws, std::move(plan), {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message,
            fmt::format("absorb cannot place the hunks of g in {}: its text there is not the one "
                        "they were cut against — nothing was written",
                        oid_hex8(line.chain[2])));
  // The hunk does fit c3, which is the first to be rebuilt. A count of zero shows that all
  // placements are tried before the first version is rewritten, not version by version.
  EXPECT_EQ(steps.count(RefitStep::kRewriteVersion), 0u);
  EXPECT_EQ(repo.store_files(), files_before);
}

}  // namespace
}  // namespace varn::work
