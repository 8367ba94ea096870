/*
 * Checks that escrowed keys are released at exactly their reveal time, by running the release
 * twice on the same maps.
 */
#include "varn-core/store/escrow_release.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using testing::filled::key;
namespace filled = testing::filled;

TEST(EscrowRelease, ReleaseDueEscrowAtItsRevealTime) {
  PlainEscrow escrow = {{filled::oid(1), {key(1), 100}},
                        {filled::oid(2), {key(2), 101}},
                        {filled::oid(3), {key(3), 99}}};
  // Address 3 already holds key 0, so the release at 99 must overwrite it with key 3. At 100
  // address 1 follows, while address 2, due at 101, stays.
  PlainKeyring keyring = {{filled::oid(3), key(0)}};
  release_due_escrow(escrow, keyring, 99);
  EXPECT_EQ(keyring, (PlainKeyring{{filled::oid(3), key(3)}}));
  release_due_escrow(escrow, keyring, 100);
  EXPECT_EQ(keyring, (PlainKeyring{{filled::oid(1), key(1)}, {filled::oid(3), key(3)}}));
  EXPECT_EQ(escrow, (PlainEscrow{{filled::oid(2), {key(2), 101}}}));
}

}  // namespace
}  // namespace varn::core
