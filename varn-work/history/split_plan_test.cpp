// The split planner over small hand-made trees: which refusal comes first, and what the lower
// change and the plan hold when the split goes through.

#include "varn-work/history/split_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {
namespace {

// Fills all bytes of the id with one value, so two ids are equal exactly when their fills are, and
// the short form simply repeats the fill: 0x12 prints as 12121212.
codec::Oid split_test_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// Address from the fill, visibility fixed at internal. Entries built from the same fill therefore
// compare equal, which is how b counts as unchanged between the two trees.
codec::ManifestEntry split_test_entry(std::uint8_t fill) {
  return codec::ManifestEntry{split_test_oid(fill), codec::Visibility::internal()};
}

// The parent holds a (1), b (2) and gone (3); the working change edits a (11), keeps b, deletes
// gone and adds c (12).
SplitInput split_test_input() {
  SplitInput input;
  // The blanks around the subject are deliberate: a test below expects the plan to hand them back
  // as given.
  input.message = "  lower subject ";
  // Two parents, so the comparison on the plan covers the whole list and its order, not just the
  // first parent.
  input.parents = {split_test_oid(0xa0), split_test_oid(0xa1)};
  input.rest_message = "the rest";
  input.version = split_test_oid(0xee);
  input.parent = {
      {"a", split_test_entry(1)}, {"b", split_test_entry(2)}, {"gone", split_test_entry(3)}};
  input.working = {
      {"a", split_test_entry(11)}, {"b", split_test_entry(2)}, {"c", split_test_entry(12)}};
  return input;
}

// Each row lays its subject, paths and pick over the same pair of trees. Rows with two faults pin
// the order of the checks, and a row's expected `first` is empty where the refusal concerns no
// single path.
TEST(SplitPlanner, TheFirstRefusalMetWins) {
  using Kind = RefitRefusal::Kind;
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> paths;
    PathDelta picked;
    Kind kind;
    std::string first;
  };
  // A deleted path cannot be moved by naming it, since naming needs an entry in the working tree;
  // gone is refused although the parent holds it. Paths are checked in the order given, so a valid
  // one ahead of a bad one does not change which path is reported.
  const std::vector<Case> cases = {
      {"blank subject, before the paths are looked at",
       "   ",
       {"missing"},
       {},
       Kind::kSplitUnnamed,
       ""},
      {"the placeholder subject", " (working change)\n", {"a"}, {}, Kind::kSplitUnnamed, ""},
      {"nothing named or picked", "s", {}, {}, Kind::kSplitUsage, ""},
      {"a deleted path named before a valid one",
       "s",
       {"gone", "a"},
       {},
       Kind::kSplitPathNotInWorking,
       "gone"},
      {"a path nobody holds", "s", {"a", "nowhere"}, {}, Kind::kSplitPathNotInWorking, "nowhere"},
      {"only an unchanged path", "s", {"b"}, {}, Kind::kSplitNothingToMove, ""},
      {"an unchanged path twice", "s", {"b", "b"}, {}, Kind::kSplitNothingToMove, ""},
      {"a pick that leaves the parent as it was",
       "s",
       {},
       {{"b", split_test_entry(2)}},
       Kind::kSplitNothingToMove,
       ""},
      {"a pick removing a path the parent lacks",
       "s",
       {},
       {{"c", std::nullopt}},
       Kind::kSplitNothingToMove,
       ""},
  };
  for (const Case& c : cases) {
    SplitInput input = split_test_input();
    input.message = c.message;
    input.paths = c.paths;
    input.picked = c.picked;
    const auto plan = build_split_plan(input);
    // Has to be an ASSERT: calling error() on an expected that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().kind, c.kind) << c.name;
    EXPECT_EQ(plan.error().first, c.first) << c.name;
  }
}

// Starting from the parent's a (1), b (2) and gone (3), naming c and a brings in 12 and 11, and
// the pick then drops gone and adds z (40). The lower tree ends as a, b, c and z.
TEST(SplitPlanner, NamedPathsMoveTheirWorkingEntriesThenPicksApply) {
  SplitInput input = split_test_input();
  input.paths = {"c", "a", "c"};
  input.picked = {{"gone", std::nullopt}, {"z", split_test_entry(40)}};
  const auto plan = build_split_plan(input);
  ASSERT_TRUE(plan.has_value());
  // Named paths in the order given (repeats kept), then the picked ones in path order.
  EXPECT_EQ(plan->paths, (std::vector<std::string>{"c", "a", "c", "gone", "z"}));
  const codec::ManifestMap lower = {{"a", split_test_entry(11)},
                                    {"b", split_test_entry(2)},
                                    {"c", split_test_entry(12)},
                                    {"z", split_test_entry(40)}};
  EXPECT_EQ(plan->lower, lower);
  // The rest is the full working tree, not the tree minus the moved paths: what remains of the
  // change is its difference from the lower tree.
  EXPECT_EQ(plan->rest, input.working);
  EXPECT_EQ(plan->parents, input.parents);
  EXPECT_EQ(plan->message, "  lower subject ");  // untrimmed
  EXPECT_EQ(plan->rest_message, "the rest");
  EXPECT_EQ(plan->version, input.version);
}

// The address of b is 2 in both trees, so a comparison by address alone would refuse this split as
// having nothing to move.
TEST(SplitPlanner, AVisibilityChangeAloneIsAChange) {
  SplitInput input = split_test_input();
  input.working["b"].visibility = codec::Visibility::restricted({"alice"});
  input.paths = {"b"};
  const auto plan = build_split_plan(input);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->lower.at("b").visibility, codec::Visibility::restricted({"alice"}));
}

TEST(SplitPlanner, WithoutAParentEveryNamedPathCounts) {
  SplitInput input = split_test_input();
  input.parents.clear();
  input.parent.clear();
  // The table above refuses this same path as unchanged. Against an empty parent it is an
  // addition, and the lower tree holds b alone because a and c were not named.
  input.paths = {"b"};
  const auto plan = build_split_plan(input);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->parents.empty());
  EXPECT_EQ(plan->lower, (codec::ManifestMap{{"b", split_test_entry(2)}}));
}

TEST(SplitPlanner, TheReportTextListsEveryMovedPathCaged) {
  const SplitReport report{{"a.txt", "new\nline"}, split_test_oid(0x12), split_test_oid(0xab)};
  // The newline inside the second path must come out as the visible symbol U+240A, or the path
  // would break its "moved" line in two.
  EXPECT_EQ(split_report_text(report),
            "split 2 path(s) into finalized 12121212 (below); remainder is the working change "
            "abababab\n  moved a.txt\n  moved new\u240aline\n");
}

}  // namespace
}  // namespace varn::work
