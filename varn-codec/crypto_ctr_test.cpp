/*
 * Checks aes256ctr_xor against a published vector, then relies on counter mode being an XOR with a
 * keystream: a second run under the same key and IV must give the input back, also in place and at
 * a length that is not a multiple of 16.
 */
#include <gtest/gtest.h>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"

namespace varn::codec::crypto {
namespace {

// NIST SP 800-38A, F.5.5 (CTR-AES256.Encrypt).
TEST(Aes256Ctr, NistVectorAndRoundTrip) {
  const auto key = *hex_decode("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = *hex_decode("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto plain = *hex_decode(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string want =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  const std::span<const std::uint8_t, 32> k(key.data(), 32);
  const std::span<const std::uint8_t, 16> i(iv.data(), 16);

  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(aes256ctr_xor(k, i, plain, out));
  EXPECT_EQ(hex_encode(out), want);

  // In place, and back again; a length that is not a whole block is fine too.
  std::vector<std::uint8_t> buf(plain.begin(), plain.begin() + 37);
  ASSERT_TRUE(aes256ctr_xor(k, i, buf, buf));
  // The keystream does not depend on the message length, so 37 bytes must give the first 74 hex
  // digits of the full answer.
  EXPECT_EQ(hex_encode(buf), want.substr(0, 74));
  ASSERT_TRUE(aes256ctr_xor(k, i, buf, buf));
  EXPECT_EQ(buf, std::vector<std::uint8_t>(plain.begin(), plain.begin() + 37));

  // A 3-byte output for 64 bytes of input must be turned down.
  EXPECT_FALSE(aes256ctr_xor(k, i, plain, std::span(out).first(3)));
}

}  // namespace
}  // namespace varn::codec::crypto
