#pragma once
// The identity's side of the codec's sealed records: signed envelopes opened, key envelopes
// sealed to a recipient or opened with the identity, and a peer's key in its X25519 form, each
// failure turned into an IdentityError.

#include <expected>
#include <span>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::identity {

struct OpenedIdentityEnvelope {
  codec::PublicKey signer;
  std::vector<std::uint8_t> payload;
};

// Opens a signed envelope. An empty list accepts any signer; otherwise a signer outside it fails
// as a bad signature does.
std::expected<OpenedIdentityEnvelope, IdentityError> identity_open_envelope(
    std::span<const std::uint8_t> envelope, std::span<const codec::PublicKey> accepted);

// Opens a key envelope addressed to the identity.
std::expected<codec::crypto::Secret32, IdentityError> unseal_with_identity(
    const codec::IdentityKeypair& keypair, const codec::KeyEnvelope& envelope);

// Seals a key to a recipient's X25519 key.
std::expected<codec::KeyEnvelope, IdentityError> seal_key_for(
    std::span<const std::uint8_t, 32> key, const codec::X25519PublicKey& recipient);

// The X25519 key that envelopes for this Ed25519 key are sealed to.
std::expected<codec::X25519PublicKey, IdentityError> peer_x25519_public(
    const codec::PublicKey& key);

}  // namespace varn::identity
