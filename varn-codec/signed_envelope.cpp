/*
 * Packs a payload behind a fixed header and unpacks it again: version at byte 0, key at 1 to 32,
 * signature at 33 to 96, payload from 97. The signature covers the payload alone. Opening runs
 * from cheap structural checks to cryptographic ones and hands out the payload only after all of
 * them pass.
 */
#include "varn-codec/signed_envelope.hpp"

#include <algorithm>

#include "varn-codec/crypto.hpp"

namespace varn::codec {

Bytes build_envelope(const PublicKey& signer, const Signature& signature, ByteView payload) {
  Bytes out;
  out.reserve(kSignedEnvelopeHeaderSize + payload.size());
  out.push_back(kSignedEnvelopeVersion);
  out.insert(out.end(), signer.begin(), signer.end());
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes sign_envelope(const IdentityKeypair& identity, ByteView payload) {
  return build_envelope(identity.public_key, identity.sign(payload), payload);
}

std::expected<OpenedEnvelope, EnvelopeError> open_envelope(ByteView envelope,
                                                           std::span<const PublicKey> allowed) {
  // Must come first: the index and subspans below rely on 97 bytes being there. Exactly 97 passes
  // and gives an empty payload.
  if (envelope.size() < kSignedEnvelopeHeaderSize)
    return std::unexpected(EnvelopeError{EnvelopeFailure::TooShort});
  if (envelope[0] != kSignedEnvelopeVersion)
    return std::unexpected(EnvelopeError{EnvelopeFailure::UnsupportedVersion, envelope[0]});
  auto signer = *PublicKey::from_span(envelope.subspan(1, 32));
  auto signature = *Signature::from_span(envelope.subspan(33, 64));
  ByteView payload = envelope.subspan(kSignedEnvelopeHeaderSize);
  const EnvelopeError bad{EnvelopeFailure::BadSignature};
  if (!crypto::ed25519_public_key_is_valid(signer)) return std::unexpected(bad);
  if (!crypto::ed25519_verify(signer, payload, signature)) return std::unexpected(bad);
  // An empty list admits any signer whose signature verifies.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), signer) == allowed.end())
    return std::unexpected(bad);
  return OpenedEnvelope{signer, payload};
}

}  // namespace varn::codec
