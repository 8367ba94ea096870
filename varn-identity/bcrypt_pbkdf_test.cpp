/*
 * Checks the Blowfish tables and cipher against known constants, then the key derivation built on
 * them. A failure in the first two tests points at the cipher, and one in the last two alone at
 * the derivation or its parameter checks.
 */
#include "varn-identity/bcrypt_pbkdf.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-codec/ids.hpp"
#include "varn-identity/blowfish.hpp"

namespace varn::identity {
namespace {

// The span borrows the text's storage, so the text must outlive the call that uses it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> b) {
  return codec::hex_encode(b);
}

// The checked entries are the outer ends of the P-array and of the four S-boxes, so a table that
// is shifted or cut short shows up.
TEST(Blowfish, InitialStateIsTheDigitsOfPi) {
  const blowfish::State st;
  EXPECT_EQ(st.p[0], 0x243f6a88u);
  EXPECT_EQ(st.p[17], 0x8979fb1bu);
  EXPECT_EQ(st.s[0][0], 0xd1310ba6u);
  EXPECT_EQ(st.s[3][255], 0x3ac372e6u);
}

TEST(Blowfish, KnownCiphertexts) {
  struct Case {
    std::string key_hex;
    std::uint32_t left, right;
    std::uint32_t want_left, want_right;
  };
  // Eric Young's published Blowfish test vectors.
  const Case cases[] = {
      {"0000000000000000", 0x00000000, 0x00000000, 0x4ef99745, 0x6198dd78},
      {"ffffffffffffffff", 0xffffffff, 0xffffffff, 0x51866fd5, 0xb85ecb8a},
      {"3000000000000000", 0x10000000, 0x00000001, 0x7d856f9a, 0x613063f2},
      {"0123456789abcdef", 0x11111111, 0x11111111, 0x61f9c380, 0x2281b096},
  };
  for (const auto& c : cases) {
    const auto key = *codec::hex_decode(c.key_hex);
    const auto st = blowfish::keyed(key);
    // `encipher` works in place, so the halves are copied out of the constant case first.
    std::uint32_t l = c.left, r = c.right;
    blowfish::encipher(st, l, r);
    EXPECT_EQ(l, c.want_left) << c.key_hex;
    EXPECT_EQ(r, c.want_right) << c.key_hex;
  }
}

TEST(BcryptPbkdf, KnownAnswers) {
  struct Case {
    std::string passphrase;
    std::string salt;
    std::uint32_t rounds;
    std::string want_hex;
  };
  // Published vector, produced by OpenBSD's implementation (the one OpenSSH carries).
  const Case cases[] = {
      {"password", "salt", 12, "1aef36ecd835e8e45e2ac2ff62d44004f3e8996f4cd883e01ee3238e68a51e77"},
  };
  for (const auto& c : cases) {
    // Two hex digits make one byte: the 64 digits ask for 32 bytes, which is one block with a
    // stride of 1.
    auto key = bcrypt_pbkdf(bytes(c.passphrase), bytes(c.salt), c.rounds, c.want_hex.size() / 2);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->span()), c.want_hex) << c.passphrase;
  }
}

TEST(BcryptPbkdf, RefusesParametersItDoesNotDefine) {
  EXPECT_FALSE(bcrypt_pbkdf(bytes("pw"), bytes("salt"), 0, 32));
  EXPECT_FALSE(bcrypt_pbkdf(bytes(""), bytes("salt"), 1, 32));
  EXPECT_FALSE(bcrypt_pbkdf(bytes("pw"), bytes(""), 1, 32));
  EXPECT_FALSE(bcrypt_pbkdf(bytes("pw"), bytes("salt"), 1, 0));
  EXPECT_FALSE(bcrypt_pbkdf(bytes("pw"), bytes("salt"), 1, kBcryptPbkdfMaxOutput + 1));
  // The limit itself is accepted: 1024 bytes give a stride of 32 and so 32 blocks of 32 bytes.
  EXPECT_TRUE(bcrypt_pbkdf(bytes("pw"), bytes("salt"), 1, kBcryptPbkdfMaxOutput));
}

}  // namespace
}  // namespace varn::identity
