/*
 * Passes each call to the codec and hands back either the codec's value or an IdentityError,
 * keeping no state between calls. Signed-envelope failures are translated kind by kind, so the
 * number a message needs travels with the error. The three key functions share one simpler path:
 * the codec's error becomes its display text inside a key-format error.
 */
#include "varn-identity/envelopes.hpp"

#include "varn-codec/key_envelope.hpp"
#include "varn-codec/signed_envelope.hpp"

namespace varn::identity {

std::expected<OpenedIdentityEnvelope, IdentityError> identity_open_envelope(
    std::span<const std::uint8_t> envelope, std::span<const codec::PublicKey> accepted) {
  auto opened = codec::open_envelope(envelope, accepted);
  if (opened)
    return OpenedIdentityEnvelope{
        // The payload is copied into a vector, so the result owns its bytes and does not rely on
        // the caller's envelope buffer.
        opened->signer, std::vector<std::uint8_t>(opened->payload.begin(), opened->payload.end())};
  switch (opened.error().kind) {
    // The last field carries the smallest acceptable size, which the message prints: 96 bytes in
    // gives "need at least 97 bytes".
    case codec::EnvelopeFailure::TooShort:
      return std::unexpected(
          IdentityError{IdentityError::Kind::kShortEnvelope,
                        {},
                        static_cast<std::uint32_t>(codec::kSignedEnvelopeHeaderSize)});
    case codec::EnvelopeFailure::UnsupportedVersion:
      return std::unexpected(
          IdentityError{IdentityError::Kind::kBadEnvelopeVersion, {}, opened.error().version});
    // Leaves the switch for the shared return below, which also answers any kind that has no case
    // here.
    case codec::EnvelopeFailure::BadSignature:
      break;
  }
  return std::unexpected(IdentityError{IdentityError::Kind::kSignature, {}, 0});
}

std::expected<codec::crypto::Secret32, IdentityError> unseal_with_identity(
    const codec::IdentityKeypair& keypair, const codec::KeyEnvelope& envelope) {
  auto key = codec::unseal_key(envelope, keypair);
  if (!key)
    return std::unexpected(IdentityError::key_format(codec::codec_error_display(key.error())));
  return *key;
}

std::expected<codec::KeyEnvelope, IdentityError> seal_key_for(
    std::span<const std::uint8_t, 32> key, const codec::X25519PublicKey& recipient) {
  auto envelope = codec::seal_key(key, recipient);
  if (!envelope)
    return std::unexpected(IdentityError::key_format(codec::codec_error_display(envelope.error())));
  return *envelope;
}

std::expected<codec::X25519PublicKey, IdentityError> peer_x25519_public(
    const codec::PublicKey& key) {
  auto x = codec::ed25519_to_x25519_public(key);
  if (!x) return std::unexpected(IdentityError::key_format(codec::codec_error_display(x.error())));
  return *x;
}

}  // namespace varn::identity
