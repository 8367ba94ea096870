#pragma once
// Signed envelopes: a version byte, the signer's Ed25519 key, its signature over the payload,
// then the payload. Every body posted to a relay, forge or runner travels in one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

inline constexpr std::uint8_t kSignedEnvelopeVersion = 1;
inline constexpr std::size_t kSignedEnvelopeHeaderSize = 97;

// The envelope around a payload the caller has already signed.
Bytes build_envelope(const PublicKey& signer, const Signature& signature, ByteView payload);
// The payload signed with the identity and wrapped in its envelope.
Bytes sign_envelope(const IdentityKeypair& identity, ByteView payload);

enum class EnvelopeFailure : std::uint8_t { TooShort, UnsupportedVersion, BadSignature };

struct EnvelopeError {
  EnvelopeFailure kind;
  std::uint8_t version = 0;  // the byte found, for UnsupportedVersion
  bool operator==(const EnvelopeError&) const = default;
};

struct OpenedEnvelope {
  PublicKey signer;
  ByteView payload;  // a view into the envelope's bytes
};

// Checks length, version, key, signature and, when the list is not empty, that the signer is in
// it. A signer outside the list is indistinguishable from a forged signature.
std::expected<OpenedEnvelope, EnvelopeError> open_envelope(ByteView envelope,
                                                           std::span<const PublicKey> allowed);

}  // namespace varn::codec
