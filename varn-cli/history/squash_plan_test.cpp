// The squash planner over a hand-made line: target T, two versions in between, the working
// version on top. Which refusal comes first, when the fold stops on a clash, and what the plan
// carries when it goes through.

#include "varn-cli/history/squash_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-cli/refit_refusal.hpp"
#include "varn-cli/workspace/refit.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::cli {
namespace {

codec::Oid squash_test_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

codec::ManifestEntry squash_test_entry(std::uint8_t fill) {
  return codec::ManifestEntry{squash_test_oid(fill), codec::Visibility::internal()};
}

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
  input.chain = {{kSquashWorking, {kSquashParent}},
                 {kSquashParent, {kSquashLower}},
                 {kSquashLower, {kSquashTarget}},
                 {kSquashTarget, {squash_test_oid(0x60)}}};
  input.working_version = kSquashWorking;
  input.target = kSquashTarget;
  input.target_signed = true;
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

TEST(SquashPlanner, RefusesInCheckOrder) {
  using Kind = RefitRefusal::Kind;
  struct Case {
    const char* name;
    void (*shape)(SquashInput&);
    Kind kind;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"an empty working change, before anything else",
       [](SquashInput& in) {
         in.working_manifest = in.parent_manifest;
         in.target = in.working_version;
       },
       Kind::kSquashEmptyWorking, ""},
      {"into itself", [](SquashInput& in) { in.target = in.working_version; },
       Kind::kSquashIntoItself, ""},
      {"an unsigned target that is no ancestor either",
       [](SquashInput& in) {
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
  EXPECT_EQ(fold->descendants, (std::vector<codec::Oid>{kSquashParent, kSquashLower}));
  EXPECT_EQ(fold->source, kSquashWorking);
  EXPECT_EQ(fold->target, kSquashTarget);
  // The target's own tree with only the working change's edits: b, c and d stay as T had them.
  EXPECT_EQ(fold->manifest, (codec::ManifestMap{{"a", squash_test_entry(11)},
                                                {"b", squash_test_entry(2)},
                                                {"c", squash_test_entry(3)},
                                                {"e", squash_test_entry(5)}}));
  EXPECT_EQ(
      fold->delta,
      (PathDelta{{"a", squash_test_entry(11)}, {"e", squash_test_entry(5)}, {"x", std::nullopt}}));
  EXPECT_EQ(
      refit_nodes(*planned),
      (std::vector<RefitNode>{{RefitNode::Kind::kRewrite, kSquashTarget, input.target_parents}}));
}

TEST(SquashPlanner, IntoTheFirstParentWithAGivenSubject) {
  SquashInput input = squash_test_input();
  // T is the working version's parent, so nothing lies between and nothing can clash.
  input.target = kSquashParent;
  input.target_description = "";
  input.target_manifest = input.parent_manifest;
  input.message = "new subject";
  const auto planned = plan_squash(input);
  ASSERT_TRUE(planned.has_value());
  const auto& fold = std::get<SquashPlan>(*planned);
  EXPECT_TRUE(fold.descendants.empty());
  EXPECT_EQ(fold.message, "new subject");
  EXPECT_EQ(fold.manifest, input.working_manifest);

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
  const codec::Oid none{};
  EXPECT_EQ(clash->conflicts,
            (ClashConflicts{
                {"b", core::ConflictRecord{std::nullopt, squash_test_oid(22), squash_test_oid(22)}},
                {"c", core::ConflictRecord{std::nullopt, none, squash_test_oid(33)}},
                {"d", core::ConflictRecord{std::nullopt, squash_test_oid(4), none}},
            }));
  EXPECT_TRUE(refit_nodes(*planned).empty());
}

}  // namespace
}  // namespace varn::cli
