/*
 * Exercises the seal from outside: round trips, changed bindings, flipped bits and wrong sizes.
 * Failures are compared as full display texts through error_of, so a refusal for the wrong reason
 * also fails a test, except in the bit-flip test, which asks only that opening fails.
 */
#include "varn-identity/seed_seal.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varn::identity {
namespace {

template <class T>
std::string error_of(const std::expected<T, IdentityError>& r) {
  // The marker for success matches no error text, so an unexpected success shows up as a plain
  // mismatch.
  return r ? std::string("<succeeded>") : identity_error_display(r.error());
}

std::vector<std::uint8_t> binding(std::size_t n, std::uint8_t fill = 0x5a) {
  return std::vector<std::uint8_t>(n, fill);
}

TEST(SeedSeal, SealsAndOpensUnderTheSameBindingOnly) {
  const auto keypair = codec::IdentityKeypair::generate();
  const auto b = binding(400);
  auto first = seal_keypair_seed(keypair, b);
  auto second = seal_keypair_seed(keypair, b);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);  // fresh salt and nonce each time
  for (const auto& sealed : {*first, *second}) {
    auto opened = open_sealed_keypair(sealed, b);
    ASSERT_TRUE(opened.has_value()) << error_of(opened);
    EXPECT_EQ(opened->public_key, keypair.public_key);
  }
  // One changed bit in the first byte, in the last byte of the 32-byte minimum and in the very
  // last byte: a key that used only part of the binding would still open.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{399}}) {
    auto other = b;
    other[at] ^= 1;
    EXPECT_EQ(error_of(open_seed(*first, other)),
              "key format error: sealed seed does not open under this binding");
  }
}

TEST(SeedSeal, EveryBitOfTheSealedValueCounts) {
  const auto seed = codec::crypto::Ed25519Seed::random();
  const auto b = binding(32);
  auto sealed = seal_seed(seed, b);
  ASSERT_TRUE(sealed.has_value());
  // Steps through the 608 bits by threes, which makes 203 flips and touches each of the 76 bytes
  // at least twice, so salt, nonce, ciphertext and tag are all covered.
  for (std::size_t bit = 0; bit < kSealedSeedSize * 8; bit += 3) {
    auto damaged = *sealed;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(open_seed(damaged, b).has_value()) << bit;
  }
}

TEST(SeedSeal, RefusesShortBindingsAndWrongLengths) {
  const auto seed = codec::crypto::Ed25519Seed::random();
  const std::string short_text =
      "key format error: seed-seal binding is 31 bytes; at least 32 are required — this is not a "
      "passphrase KDF (see seed_seal's module note)";
  // 31 bytes is one below the minimum, and the 32 used next is the smallest binding accepted.
  EXPECT_EQ(error_of(seal_seed(seed, binding(31))), short_text);
  auto sealed = seal_seed(seed, binding(32));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(error_of(open_seed(*sealed, binding(31))), short_text);

  std::vector<std::uint8_t> longer(sealed->begin(), sealed->end());
  longer.push_back(0);
  EXPECT_EQ(error_of(open_seed(longer, binding(32))),
            "key format error: sealed seed is the wrong length");
  // Cuts the 77-byte value to 75, one short of the right size.
  longer.resize(75);
  EXPECT_EQ(error_of(open_seed(longer, binding(32))),
            "key format error: sealed seed is the wrong length");
}

}  // namespace
}  // namespace varn::identity
