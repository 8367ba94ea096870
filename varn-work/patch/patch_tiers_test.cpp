/*
 * Checks the strictness comparison behind the rename refusals with a table of source and
 * destination policies. Each case states whether content may move from one to the other, and many
 * pairs appear in both directions because the relation is not symmetric.
 */
#include "varn-work/patch/patch_tiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/visibility.hpp"

namespace varn::work {
namespace {

using codec::Visibility;

// Leaves the published flag off, so the holder list alone decides the outcome.
PathPolicy tiers_test_restricted(std::vector<std::string> holders) {
  return PathPolicy{Visibility::restricted(std::move(holders)), false};
}

// A rename may seal what it moves only where no one reads it who could not read it before.
TEST(PatchTiers, ADestinationHoldsItsSourceOnlyWhenAtLeastAsStrict) {
  // These two differ only in the published flag, so the cases between them test that flag alone.
  const PathPolicy internal{Visibility::internal(), false};
  const PathPolicy published{Visibility::internal(), true};
  const PathPolicy alice = tiers_test_restricted({"alice"});
  const PathPolicy alice_bob = tiers_test_restricted({"alice", "bob"});
  const PathPolicy bob_alice = tiers_test_restricted({"bob", "alice"});
  const PathPolicy bob = tiers_test_restricted({"bob"});
  // Naming every identity is expected to equal internal, so moves hold both ways; adding the world
  // to a list goes beyond internal and must fail.
  const PathPolicy everyone = tiers_test_restricted({"*"});
  const PathPolicy world = tiers_test_restricted({"alice", "@world"});
  // The reveal times are 100 and 200. Moving early to late only delays readers, while late to
  // early would let them in from 100 instead of 200, so that case expects false.
  const PathPolicy early{Visibility::embargoed(100), false};
  const PathPolicy late{Visibility::embargoed(200), false};
  const struct {
    const char* name;
    PathPolicy from;
    PathPolicy to;
    bool holds;
  } cases[] = {
      {"internal to internal", internal, internal, true},
      {"internal to restricted", internal, alice, true},
      {"internal to an embargo", internal, late, true},
      {"internal to every identity by name", internal, everyone, true},
      {"internal to published", internal, published, false},
      {"internal to a holder list naming the world", internal, world, false},
      {"published to internal", published, internal, true},
      {"every identity by name to internal", everyone, internal, true},
      {"restricted to the same holders", alice, alice, true},
      {"restricted to the same holders in another order", alice_bob, bob_alice, true},
      {"restricted to fewer holders", alice_bob, bob, true},
      {"restricted to internal", alice, internal, false},
      {"restricted to published", alice, published, false},
      {"restricted to more holders", alice, alice_bob, false},
      {"restricted to other holders", alice, bob, false},
      {"restricted to every identity by name", alice, everyone, false},
      {"restricted to a holder list naming the world", alice, world, false},
      {"restricted to an embargo", alice, late, false},
      {"an embargo to the same reveal time", early, early, true},
      {"an embargo to a later reveal time", early, late, true},
      {"an embargo to an earlier reveal time", late, early, false},
      {"an embargo to restricted", early, alice, false},
      {"an embargo to internal", early, internal, false},
  };
  // The table lists from before to, but the function takes the destination first; swapping the
  // arguments would invert the one-way cases. The name identifies a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(policy_at_least_as_strict(c.to, c.from), c.holds) << c.name;
  }
}

}  // namespace
}  // namespace varn::work
