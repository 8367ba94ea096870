/*
 * Seals a 32-byte seed into a fixed 76-byte value and opens it again. Both directions get their
 * key from seed_seal_key, so the binding's length rule holds for each, and both read the salt and
 * nonce from the sealed value itself. The keypair functions are thin layers that seal the seed
 * alone and rebuild the keypair from it.
 */
#include "varn-identity/seed_seal.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace varn::identity {

namespace crypto = codec::crypto;

namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
// The salt fills bytes 0 to 15, the nonce 16 to 27 and the ciphertext with its tag 28 to 75: 28 +
// (32 + 16) = 76.
constexpr std::size_t kCipherOffset = kSaltSize + kNonceSize;
constexpr std::size_t kCipherSize = 32 + crypto::kAeadTagSize;
static_assert(kCipherOffset + kCipherSize == kSealedSeedSize);

}  // namespace

std::expected<crypto::Secret32, IdentityError> seed_seal_key(
    std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> binding) {
  if (binding.size() < kSeedSealMinBinding)
    return std::unexpected(IdentityError::key_format(fmt::format(
        "seed-seal binding is {} bytes; at least {} are required — this is not a passphrase KDF "
        "(see seed_seal's module note)",
        binding.size(), kSeedSealMinBinding)));
  // The derivation reads the salt and binding in order, as if joined; no joined copy of the
  // binding is made, so there is nothing to wipe.
  return crypto::blake3_derive_key(kSeedSealContext, {salt, binding});
}

std::expected<SealedSeed, IdentityError> seal_seed(const crypto::Ed25519Seed& seed,
                                                   std::span<const std::uint8_t> binding) {
  SealedSeed sealed{};
  // One call fills the salt and the nonce together. It must come before the key derivation and the
  // nonce read below, which take their bytes from this buffer.
  crypto::random_fill(std::span(sealed).first(kCipherOffset));
  const auto salt = std::span<const std::uint8_t, kSaltSize>(sealed.data(), kSaltSize);
  auto key = seed_seal_key(salt, binding);
  if (!key) return std::unexpected(key.error());
  const auto nonce = codec::Nonce::from_span(std::span(sealed).subspan(kSaltSize, kNonceSize));
  if (!crypto::chacha20poly1305_encrypt(key->span(), *nonce, seed.span(),
                                        std::span(sealed).subspan(kCipherOffset)))
    return std::unexpected(IdentityError::key_format("seed seal failed"));
  return sealed;
}

std::expected<crypto::Ed25519Seed, IdentityError> open_seed(std::span<const std::uint8_t> sealed,
                                                            std::span<const std::uint8_t> binding) {
  // Checked before the value is cut up: the fixed 16-byte salt view and the subspans below are
  // only defined when the bytes are there.
  if (sealed.size() != kSealedSeedSize)
    return std::unexpected(IdentityError::key_format("sealed seed is the wrong length"));
  auto key =
      seed_seal_key(std::span<const std::uint8_t, kSaltSize>(sealed.data(), kSaltSize), binding);
  if (!key) return std::unexpected(key.error());
  const auto nonce = codec::Nonce::from_span(sealed.subspan(kSaltSize, kNonceSize));
  crypto::Ed25519Seed seed;
  // The tag check fails alike for another binding and for a damaged value, so both give the same
  // error.
  if (!crypto::chacha20poly1305_decrypt(key->span(), *nonce, sealed.subspan(kCipherOffset),
                                        seed.span()))
    return std::unexpected(
        IdentityError::key_format("sealed seed does not open under this binding"));
  return seed;
}

std::expected<SealedSeed, IdentityError> seal_keypair_seed(const codec::IdentityKeypair& keypair,
                                                           std::span<const std::uint8_t> binding) {
  return seal_seed(keypair.seed, binding);
}

std::expected<codec::IdentityKeypair, IdentityError> open_sealed_keypair(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> binding) {
  auto seed = open_seed(sealed, binding);
  if (!seed) return std::unexpected(seed.error());
  return codec::IdentityKeypair::from_seed(*seed);
}

}  // namespace varn::identity
