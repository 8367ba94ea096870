/*
 * Seals a 32-byte key to an X25519 recipient and opens it again. Sealing agrees on a secret
 * through a one-time keypair, derives a wrapping key and encrypts with it. Opening repeats the
 * derivation from the identity's seed and the public key stored in the envelope, so both sides
 * must feed it the same inputs in the same order.
 */
#include "varn-codec/key_envelope.hpp"

#include <cstring>

#include "varn-codec/invariant.hpp"

namespace varn::codec {

namespace {

// Every envelope has a fresh ephemeral key and so a fresh wrapping key: a fixed nonce is safe.
const Nonce kZeroNonce{};

// One text for a failed key agreement and a failed tag, so callers cannot tell them apart.
CodecError unseal_error() {
  return CodecError::backend("key unseal: wrong recipient or corrupt envelope");
}

// X25519 ignores the top bit of a public key. Mixing in the ephemeral key makes a change to that
// bit alter the wrapping key too.
crypto::Secret32 wrapping_key(const crypto::Secret32& shared, const X25519PublicKey& ephemeral) {
  return crypto::blake3_derive_key(kKeyEnvelopeContext, {shared.span(), ephemeral});
}

}  // namespace

CodecResult<KeyEnvelope> seal_key(std::span<const std::uint8_t, 32> key,
                                  const X25519PublicKey& recipient) {
  if (crypto::x25519_is_small_order(recipient))
    return std::unexpected(CodecError::backend("key seal: recipient key is a small-order point"));
  auto ephemeral_secret = crypto::X25519Secret::random();
  X25519PublicKey ephemeral = crypto::x25519_public(ephemeral_secret);
  auto shared = crypto::x25519_shared(ephemeral_secret, recipient);
  if (!shared) return std::unexpected(CodecError::backend("key seal: shared secret is all zero"));
  auto wrap = wrapping_key(*shared, ephemeral);

  KeyEnvelope envelope;
  // Bytes 0 to 31 hold the ephemeral key; the remaining 48 are 32 encrypted bytes and a 16-byte
  // tag.
  std::memcpy(envelope.data(), ephemeral.data(), 32);
  if (!crypto::chacha20poly1305_encrypt(wrap.span(), kZeroNonce, key,
                                        std::span(envelope.data() + 32, 48)))
    return std::unexpected(
        CodecError::backend("key seal encrypt: " + std::string(crypto::kAeadFailure)));
  // The secrets are wiped as their holders go out of scope.
  return envelope;
}

CodecResult<crypto::Secret32> unseal_key(const KeyEnvelope& envelope,
                                         const IdentityKeypair& identity) {
  // The span is exactly 32 bytes long, so the conversion cannot come back empty.
  auto ephemeral = *X25519PublicKey::from_span(std::span(envelope.data(), 32));
  auto secret = crypto::ed25519_seed_to_x25519(identity.seed);
  auto shared = crypto::x25519_shared(secret, ephemeral);
  if (!shared) return std::unexpected(unseal_error());
  auto wrap = wrapping_key(*shared, ephemeral);
  crypto::Secret32 key;
  if (!crypto::chacha20poly1305_decrypt(wrap.span(), kZeroNonce,
                                        std::span(envelope.data() + 32, 48), key.span()))
    return std::unexpected(unseal_error());
  return key;
}

CodecResult<X25519PublicKey> ed25519_to_x25519_public(const PublicKey& key) {
  auto converted = crypto::ed25519_public_to_x25519(key);
  if (!converted)
    return std::unexpected(
        CodecError::backend("invalid ed25519 pubkey: not a valid Edwards point of prime order"));
  return *converted;
}

X25519PublicKey keypair_x25519_public(const IdentityKeypair& identity) {
  auto converted = crypto::ed25519_public_to_x25519(identity.public_key);
  // The public key comes from the seed, so a failure here is a programming error and not a result
  // to return.
  if (!converted) invariant_broken("an identity keypair's public key is a valid curve point");
  return *converted;
}

}  // namespace varn::codec
