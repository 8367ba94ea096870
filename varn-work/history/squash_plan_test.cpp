// The squash planner over a hand-made line: target T, two versions in between, the working
// version on top. Which refusal comes first, when the fold stops on a clash, and what the plan
// carries when it goes through.

#include "varn-work/history/squash_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/testing/refit_kinds_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

// One repeated byte makes the refusal texts easy to predict: a version filled with 0x72 is
// reported as 72727272.
codec::Oid squash_test_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// Visibility is the same for all entries, so two differ only by their fill unless a test changes
// the visibility afterwards.
codec::ManifestEntry squash_test_entry(std::uint8_t fill) {
  return codec::ManifestEntry{squash_test_oid(fill), codec::Visibility::internal()};
}

// From the bottom up the line is 70, 71, 72, ee. Each version has its own fill, so a refusal or a
// list of descendants shows which one was meant.
const codec::Oid kSquashTarget = squash_test_oid(0x70);
const codec::Oid kSquashLower = squash_test_oid(0x71);   // the target's child
const codec::Oid kSquashParent = squash_test_oid(0x72);  // the working version's parent
const codec::Oid kSquashWorking = squash_test_oid(0xee);

// The versions in between changed b (2 -> 22), removed c and added d; the working change edits
// a, removes x and adds e, none of which they touched.
SquashInput squash_test_input() {
  SquashInput input;
  input.target_parents = {squash_test_oid(0x60)};
  input.target_description = "target subject";
  // Working version first, as the planner expects. Its walk stops at the link whose first parent
  // is the target, here the one for 71, so the target's own link is read only when a test aims at
  // some other version.
  input.chain = {{kSquashWorking, {kSquashParent}},
                 {kSquashParent, {kSquashLower}},
                 {kSquashLower, {kSquashTarget}},
                 {kSquashTarget, {squash_test_oid(0x60)}}};
  input.working_version = kSquashWorking;
  input.target = kSquashTarget;
  input.target_signed = true;
  // The three trees give two deltas. From target to parent b, c and d change; from parent to
  // working a, e and x change. They share no path, so the unmodified input folds without a clash.
  input.target_manifest = {{"a", squash_test_entry(1)},
                           {"b", squash_test_entry(2)},
                           {"c", squash_test_entry(3)},
                           {"x", squash_test_entry(9)}};
  input.parent_manifest = {{"a", squash_test_entry(1)},
                           {"b", squash_test_entry(22)},
                           {"d", squash_test_entry(4)},
                           {"x", squash_test_entry(9)}};
  input.working_manifest = {{"a", squash_test_entry(11)},
                            {"b", squash_test_entry(22)},
                            {"d", squash_test_entry(4)},
                            {"e", squash_test_entry(5)}};
  return input;
}

// Each row starts from the foldable input and spoils it. Where a row breaks two rules at once, the
// expected kind shows which check runs first.
TEST(SquashPlanner, RefusesInCheckOrder) {
  using Kind = RefitRefusal::Kind;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*shape)(SquashInput&);
    Kind kind;
    std::string first;
  };
  // In the merge rows the first parent still leads to the target; the planner refuses because it
  // counts a link's parents before comparing the first one. The three rows for a target that is
  // not an ancestor end the walk differently: a target of 34 matches no link before the chain runs
  // out, clearing the parents of 71 breaks off at a root, and a chain cut to two links stops after
  // 72. The subject is checked last, so its rows need an otherwise valid fold.
  const std::vector<Case> cases = {
      {"an empty working change, before anything else",
       [](SquashInput& in) {
         // Both faults at once: the change is empty and the target is the working version. The
         // empty change must win.
         in.working_manifest = in.parent_manifest;
         in.target = in.working_version;
       },
       Kind::kSquashEmptyWorking, ""},
      {"into itself", [](SquashInput& in) { in.target = in.working_version; },
       Kind::kSquashIntoItself, ""},
      {"an unsigned target that is no ancestor either",
       [](SquashInput& in) {
         // 12 is nowhere in the chain, so the ancestor check would refuse it too; the missing
         // signature is reported because it is tested earlier.
         in.target_signed = false;
         in.target = squash_test_oid(0x12);
       },
       Kind::kSquashTargetNotFinalized, "12121212"},
      {"a merge below the target even though its first parent leads there",
       [](SquashInput& in) { in.chain[1].parents.push_back(squash_test_oid(0x99)); },
       Kind::kSquashMerge, "72727272"},
      {"the working version itself a merge",
       [](SquashInput& in) { in.chain[0].parents.push_back(squash_test_oid(0x99)); },
       Kind::kSquashMerge, "eeeeeeee"},
      {"the root reached first", [](SquashInput& in) { in.target = squash_test_oid(0x34); },
       Kind::kSquashNotAncestor, "34343434"},
      {"a root version in the chain", [](SquashInput& in) { in.chain[2].parents.clear(); },
       Kind::kSquashNotAncestor, "70707070"},
      {"the chain ends before the target", [](SquashInput& in) { in.chain.resize(2); },
       Kind::kSquashNotAncestor, "70707070"},
      {"no subject anywhere", [](SquashInput& in) { in.target_description = " \n"; },
       Kind::kSquashTargetUnnamed, ""},
      {"a placeholder subject given", [](SquashInput& in) { in.message = "  (working change) "; },
       Kind::kSquashTargetUnnamed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since the shape functions edit the input in place.
    SquashInput input = squash_test_input();
    c.shape(input);
    const auto planned = plan_squash(input);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().kind, c.kind);
    EXPECT_EQ(planned.error().first, c.first);
  }
}

TEST(SquashPlanner, FoldsThroughTheVersionsInBetween) {
  const SquashInput input = squash_test_input();
  const auto planned = plan_squash(input);
  ASSERT_TRUE(planned.has_value());
  const auto* fold = std::get_if<SquashPlan>(&*planned);
  ASSERT_NE(fold, nullptr);
  EXPECT_EQ(fold->parents, input.target_parents);
  EXPECT_EQ(fold->message, "target subject");
  // Nearest the working version first, with neither end included: the link for ee adds 72, the
  // link for 72 adds 71, and the link for 71 finds the target and stops.
  EXPECT_EQ(fold->descendants, (std::vector<codec::Oid>{kSquashParent, kSquashLower}));
  EXPECT_EQ(fold->source, kSquashWorking);
  EXPECT_EQ(fold->target, kSquashTarget);
  // The target's own tree with only the working change's edits: b, c and d stay as T had them.
  EXPECT_EQ(fold->manifest, (codec::ManifestMap{{"a", squash_test_entry(11)},
                                                {"b", squash_test_entry(2)},
                                                {"c", squash_test_entry(3)},
                                                {"e", squash_test_entry(5)}}));
  // The delta is taken against the working version's parent, not the target, so b, c and d do not
  // show up in it. An entry without a value means removal, here of x.
  EXPECT_EQ(
      fold->delta,
      (PathDelta{{"a", squash_test_entry(11)}, {"e", squash_test_entry(5)}, {"x", std::nullopt}}));
  // Only the target is listed as a node to rewrite, with the parents it already had; the versions
  // in between travel in the plan's descendants.
  EXPECT_EQ(
      refit_nodes(*planned),
      (std::vector<RefitNode>{{RefitNode::Kind::kRewrite, kSquashTarget, input.target_parents}}));
}

TEST(SquashPlanner, IntoTheFirstParentWithAGivenSubject) {
  SquashInput input = squash_test_input();
  // T is the working version's parent, so nothing lies between and nothing can clash.
  input.target = kSquashParent;
  input.target_description = "";
  // The target is now the parent itself, so both manifests have to be the same tree. The delta
  // between them is then empty.
  input.target_manifest = input.parent_manifest;
  input.message = "new subject";
  const auto planned = plan_squash(input);
  ASSERT_TRUE(planned.has_value());
  const auto& fold = std::get<SquashPlan>(*planned);
  EXPECT_TRUE(fold.descendants.empty());
  EXPECT_EQ(fold.message, "new subject");
  // The parent's tree plus the working change's edits gives back the working tree exactly.
  EXPECT_EQ(fold.manifest, input.working_manifest);

  // A given subject also replaces one the target already has; it is not just a fallback for a
  // missing one.
  input.target_description = "old subject";
  EXPECT_EQ(std::get<SquashPlan>(*plan_squash(input)).message, "new subject");
}

TEST(SquashPlanner, StopsOnEveryPathBothSidesChanged) {
  SquashInput input = squash_test_input();
  // b: the versions between changed its content, the working change only its visibility, so
  // both sides hold the same address. c: removed between, brought back. d: added between,
  // removed again.
  input.working_manifest["b"].visibility = codec::Visibility::embargoed(5);
  input.working_manifest["c"] = squash_test_entry(33);
  input.working_manifest.erase("d");
  // A missing subject is not what the clash reports.
  input.target_description = "";
  const auto planned = plan_squash(input);
  ASSERT_TRUE(planned.has_value());
  const auto* clash = std::get_if<SquashClashPlan>(&*planned);
  ASSERT_NE(clash, nullptr);
  EXPECT_EQ(clash->target, kSquashTarget);
  // The planner writes a default id for a side where the path does not exist.
  const codec::Oid none{};
  // In each record the parent's address comes before the working one. For c that is nothing and
  // then 33, for d it is 4 and then nothing. The edits to a, e and x are left out because no
  // version in between touched those paths.
  EXPECT_EQ(clash->conflicts,
            (ClashConflicts{
                {"b", core::ConflictRecord{std::nullopt, squash_test_oid(22), squash_test_oid(22)}},
                {"c", core::ConflictRecord{std::nullopt, none, squash_test_oid(33)}},
                {"d", core::ConflictRecord{std::nullopt, squash_test_oid(4), none}},
            }));
  // A clash plan rewrites no version, so it has no nodes.
  EXPECT_TRUE(refit_nodes(*planned).empty());
}

// What the squash wrapper gathers from the graph for a fold of `working` into `target`.
SquashInput squash_test_gather(const Workspace& handle, const codec::Oid& working,
                               const codec::Oid& target) {
  SquashInput input;
  input.target_parents = handle.engine.graph_parents(target);
  input.target_description = handle.engine.graph_description(target).value_or("");
  // Follows first parents down to the root without remembering the versions met, so unlike the
  // wrapper's own walk it relies on a history free of loops.
  for (std::optional<codec::Oid> at = working; at;) {
    std::vector<codec::Oid> parents = handle.engine.graph_parents(*at);
    // The parents are copied into the link, not moved, because the next line still reads them.
    input.chain.push_back({*at, parents});
    at = parents.empty() ? std::nullopt : std::optional<codec::Oid>(parents.front());
  }
  input.working_version = working;
  input.working_manifest = handle.engine.graph_manifest_or_empty(working);
  const std::vector<codec::Oid> working_parents = handle.engine.graph_parents(working);
  if (!working_parents.empty()) {
    input.parent_manifest = handle.engine.graph_manifest_or_empty(working_parents.front());
  }
  input.target = target;
  input.target_manifest = handle.engine.graph_manifest_or_empty(target);
  // Set by hand instead of being read from the graph, so callers have to pass a finalized target.
  input.target_signed = true;
  return input;
}

// Carries the planner's output through the real executor, once as a fold and once as a clash for
// each repository setting. This checks that the two agree on what a plan means, which the
// hand-made inputs above cannot show.
TEST(SquashPlanner, ItsPlansCarryOutOnARealRepository) {
  for (const testing::RefitKindsSetting& setting : testing::kRefitKindsSettings) {
    for (const bool clash : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", testing::refit_kinds_setting_name(setting),
                               clash ? "the working change also edits m" : "a clean fold"));
      // A new repository for each pass, because the refit changes the one it runs on.
      testing::RefitKindsRepo repo(setting);
      const codec::Oid target = repo.finalized({}, {{"a", "a0\n"}, {"t", "t\n"}}, "target");
      const codec::Oid mid =
          repo.finalized({target}, {{"a", "a0\n"}, {"m", "m\n"}, {"t", "t\n"}}, "mid");
      // The working change edits a in both passes, and m only in the clash pass. Between target
      // and mid only m was added, so a can be folded freely while an edit to m is a clash.
      testing::RefitFiles working_files{{"a", "a1\n"}, {"m", clash ? "m2\n" : "m\n"}, {"t", "t\n"}};
      const codec::Oid working = repo.working(mid, working_files, "the fold");
      repo.stand(mid);

      auto planned = plan_squash(squash_test_gather(repo.ws, working, target));
      ASSERT_TRUE(planned.has_value()) << refit_refusal_text(planned.error());
      ClashConflicts expected_conflicts;
      if (clash) {
        ASSERT_TRUE(std::holds_alternative<SquashClashPlan>(*planned));
        // The addresses are looked up in the graph, not written out, and before the refit runs.
        // The parent's side comes from mid and the other from the working version.
        expected_conflicts.emplace(
            "m",
            core::ConflictRecord{std::nullopt, repo.ws.engine.graph_path_entry(mid, "m")->address,
                                 repo.ws.engine.graph_path_entry(working, "m")->address});
      } else {
        ASSERT_TRUE(std::holds_alternative<SquashPlan>(*planned));
      }
      auto outcome = refit_execute(repo.ws, std::move(*planned), {});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      const auto* squash = std::get_if<SquashOutcome>(&*outcome);
      ASSERT_NE(squash, nullptr);
      // The results are read through a workspace opened after the refit, not through the handle
      // the refit worked on.
      const Workspace after = repo.open();
      if (clash) {
        EXPECT_EQ(squash->conflicts, std::vector<std::string>{"m"});
        EXPECT_FALSE(squash->target.has_value());
        // A stop has to leave its conflicts on record in the repository, not only in the returned
        // outcome; they must equal the planner's records.
        EXPECT_EQ(after.engine.conflicts, expected_conflicts);
        continue;
      }
      ASSERT_TRUE(squash->target.has_value());
      // An ASSERT, because the lines below index the second pair.
      ASSERT_EQ(squash->reanchored.size(), 2u);
      EXPECT_EQ(after.engine.graph_description(*squash->target), "target");
      // The new target takes the edit to a but gets no m, which belongs to mid.
      EXPECT_EQ(repo.files_of(after, *squash->target),
                (testing::RefitFiles{{"a", "a1\n"}, {"t", "t\n"}}));
      // This pair is mid carried onto the new target. It held a0 and m before; with a1 now coming
      // from below and its own m kept, its files equal those of the working change that was folded
      // away.
      EXPECT_EQ(repo.files_of(after, squash->reanchored[1].new_version), working_files);
      EXPECT_EQ(after.engine.graph_parents(squash->reanchored[1].new_version),
                std::vector<codec::Oid>{*squash->target});
    }
  }
}

}  // namespace
}  // namespace varn::work
