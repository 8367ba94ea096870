#include "varn-core/store/escrow_release.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using testing::filled::key;
using testing::filled::oid;

TEST(EscrowRelease, ReleaseDueEscrowAtItsRevealTime) {
  PlainEscrow escrow = {{oid(1), {key(1), 100}}, {oid(2), {key(2), 101}}, {oid(3), {key(3), 99}}};
  PlainKeyring keyring = {{oid(3), key(0)}};
  release_due_escrow(escrow, keyring, 99);
  EXPECT_EQ(keyring, (PlainKeyring{{oid(3), key(3)}}));
  release_due_escrow(escrow, keyring, 100);
  EXPECT_EQ(keyring, (PlainKeyring{{oid(1), key(1)}, {oid(3), key(3)}}));
  EXPECT_EQ(escrow, (PlainEscrow{{oid(2), {key(2), 101}}}));
}

}  // namespace
}  // namespace varn::core
