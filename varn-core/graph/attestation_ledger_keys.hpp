#pragma once
// The entry id under which the attestation ledger records that an attestation went to a remote.

#include <set>
#include <string_view>

#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"

namespace varn::core {

// BLAKE3 over a domain text, the canonical remote URL and the attestation's subject, signer and
// body, each variable part behind its length; the signature is not hashed.
codec::Oid attestation_ledger_digest(std::string_view remote_url,
                                     const codec::Attestation& attestation);
void ledger_digest_insert(std::set<codec::Oid>& entries, std::string_view remote_url,
                          const codec::Attestation& attestation);

}  // namespace varn::core
