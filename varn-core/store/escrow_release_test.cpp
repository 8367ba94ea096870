#include "varn-core/store/escrow_release.hpp"

#include <gtest/gtest.h>

namespace varn::core {
namespace {

codec::Oid oid(std::uint8_t fill) {
  codec::Oid o;
  o.bytes.fill(fill);
  return o;
}
codec::crypto::ContentKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return codec::crypto::ContentKey(raw);
}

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
