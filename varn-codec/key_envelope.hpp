#pragma once
// Key envelopes: a 32-byte key sealed to one X25519 recipient in 80 bytes (an ephemeral public
// key, the key encrypted with ChaCha20-Poly1305, the tag).

#include <span>
#include <string_view>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"

namespace varn::codec {

// The BLAKE3 key-derivation context of every envelope's wrapping key. Never changes: every stored
// keyring, escrow file and grant was sealed with it.
inline constexpr std::string_view kKeyEnvelopeContext = "varn/key-envelope/wrap/1";
static_assert(kKeyEnvelopeContext.size() == 24);

// Seals the key to the recipient. A recipient point of small order, or an all-zero shared
// secret, is refused: an envelope sealed that way would open for anyone.
CodecResult<KeyEnvelope> seal_key(std::span<const std::uint8_t, 32> key,
                                  const X25519PublicKey& recipient);
// Opens an envelope with the identity's X25519 secret (derived from its seed).
CodecResult<crypto::Secret32> unseal_key(const KeyEnvelope& envelope,
                                         const IdentityKeypair& identity);

// The X25519 key an envelope for this Ed25519 key is sealed to.
CodecResult<X25519PublicKey> ed25519_to_x25519_public(const PublicKey& key);
// The X25519 public key of the identity's own Ed25519 key.
X25519PublicKey keypair_x25519_public(const IdentityKeypair& identity);

}  // namespace varn::codec
