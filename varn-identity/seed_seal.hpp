#pragma once
// The seed seal: a 32-byte secret seed encrypted so that it opens only with the same binding,
// a byte string of at least 32 bytes that must itself be hard to guess. It is NOT a passphrase
// scheme: the key comes from the binding through one fast keyed hash with no work factor, so a
// binding must carry real entropy (the unlock session binds to the bytes of an encrypted key
// file); a short binding is refused outright.
//
// Sealed form, 76 bytes: a 16-byte salt, a 12-byte nonce, then the ChaCha20-Poly1305 ciphertext
// of the seed with its 16-byte tag. The key is BLAKE3's key derivation over salt and binding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "varn-codec/crypto.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::identity {

inline constexpr std::size_t kSealedSeedSize = 76;
inline constexpr std::size_t kSeedSealMinBinding = 32;
// The key-derivation context: fixed for all versions and used nowhere else.
inline constexpr std::string_view kSeedSealContext = "varn seed-seal v1";
static_assert(kSeedSealContext.size() == 17);

using SealedSeed = std::array<std::uint8_t, kSealedSeedSize>;

std::expected<codec::crypto::Secret32, IdentityError> seed_seal_key(
    std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> binding);

std::expected<SealedSeed, IdentityError> seal_seed(const codec::crypto::Ed25519Seed& seed,
                                                   std::span<const std::uint8_t> binding);
std::expected<codec::crypto::Ed25519Seed, IdentityError> open_seed(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> binding);

std::expected<SealedSeed, IdentityError> seal_keypair_seed(const codec::IdentityKeypair& keypair,
                                                           std::span<const std::uint8_t> binding);
std::expected<codec::IdentityKeypair, IdentityError> open_sealed_keypair(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> binding);

}  // namespace varn::identity
