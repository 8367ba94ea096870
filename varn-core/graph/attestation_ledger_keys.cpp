/*
 * Derives the ledger id of an attestation sent to a remote by hashing the URL, subject, signer and
 * body. The signature is not hashed, so signing again keeps the id.
 */
#include "varn-core/graph/attestation_ledger_keys.hpp"

#include <array>
#include <string>

#include "varn-codec/crypto.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/remote_url.hpp"

namespace varn::core {

namespace {

// Least significant byte first on any host: 0x0102 becomes 02 01 and six zeros.
std::array<std::uint8_t, 8> u64_le(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

codec::Oid attestation_ledger_digest(std::string_view remote_url,
                                     const codec::Attestation& attestation) {
  // The explicit length keeps the closing zero byte: 26 characters plus one.
  static constexpr std::string_view kDomain{"varn attestation ledger v1\0", 27};
  const std::string url = canonical_remote_url(remote_url);
  // Length prefixes mark where the variable parts end, so different splits cannot yield the same
  // bytes.
  const auto url_len = u64_le(url.size());
  const auto body_len = u64_le(attestation.body.size());
  return codec::crypto::blake3_parts({codec::as_bytes(kDomain), url_len, codec::as_bytes(url),
                                      attestation.subject.span(), attestation.signer.span(),
                                      body_len, codec::as_bytes(attestation.body)});
}

void ledger_digest_insert(std::set<codec::Oid>& entries, std::string_view remote_url,
                          const codec::Attestation& attestation) {
  entries.insert(attestation_ledger_digest(remote_url, attestation));
}

}  // namespace varn::core
