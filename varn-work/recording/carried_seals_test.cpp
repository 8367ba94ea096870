/*
 * Runs hold_standing_rules on one file and one rule set per row, then checks the seal left on the
 * file and the returned flag. The rules are parsed from text, so matching and ranking are
 * exercised together.
 */
#include "varn-work/recording/carried_seals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/visibility.hpp"

namespace varn::work {
namespace {

using codec::Visibility;

struct StandingCase {
  const char* name;
  const char* rules;  // the standing head's `.varnattributes`
  Visibility own;     // what the disk's rules gave the file
  bool own_published = false;
  Visibility held;  // what the file is sealed at once the standing rules are heard
  bool held_published = false;
};

TEST(CarriedSeals, AStandingRuleRaisesASealAndNeverWidensOrReplacesIt) {
  const Visibility alice = Visibility::restricted({"alice"});
  const Visibility alice_bob = Visibility::restricted({"alice", "bob"});
  // An embargo and a holder list have no order between them, which gives the table its unranked
  // row.
  const Visibility later = Visibility::embargoed(2'000'000'000);
  const StandingCase cases[] = {
      {"a rule stricter than the disk's raises it", "f.txt restricted=alice\n",
       Visibility::internal(), false, alice, false},
      {"a glob naming it raises it", "*.txt restricted=alice\n", Visibility::internal(), false,
       alice, false},
      {"a narrower holder list raises it", "f.txt restricted=alice\n", alice_bob, false, alice,
       false},
      {"a looser rule leaves it", "f.txt internal\n", alice, false, alice, false},
      {"no rule naming it leaves even a published file", "other.txt restricted=alice\n",
       Visibility::internal(), true, Visibility::internal(), true},
      {"an unranked rule leaves it as the disk decided", "f.txt restricted=alice\n", later, false,
       later, false},
      {"an internal rule unpublishes it", "f.txt internal\n", Visibility::internal(), true,
       Visibility::internal(), false},
  };
  for (const StandingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<codec::AttributeRules> rules{codec::parse_attributes(c.rules)};
    // A row that expects no change would also pass if its rule text failed to parse, so the parse
    // is checked first.
    ASSERT_TRUE(rules.front().problems.empty());
    // The capture holds no links, so the file is judged by its own path alone.
    TreeCapture capture;
    std::vector<core::WorkingFile> files{
        core::WorkingFile{"f.txt", codec::Oid{}, c.own, c.own_published}};
    const bool raised = hold_standing_rules(rules, capture, files);
    EXPECT_TRUE(codec::visibility_eq(files.front().visibility, c.held));
    EXPECT_EQ(files.front().published, c.held_published);
    // The expected answer follows from the row: Internal and published held to Internal and
    // unpublished has equal visibilities, yet the flag differs, so the answer must be true.
    EXPECT_EQ(raised, !codec::visibility_eq(c.own, c.held) || c.own_published != c.held_published);
  }
}

}  // namespace
}  // namespace varn::work
