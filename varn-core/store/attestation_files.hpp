#pragma once
// The two attestation files of the store directory: `attestations`, every attestation this
// repository knows, and `attestation-ledger`, what pushes delivered to which remote.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

struct AttestationLedger {
  // One entry id per (remote, attestation) a push delivered.
  std::set<codec::Oid> entries;
  // Canonical remote URL to the last forge tip generation a push to it recorded.
  std::map<std::string, std::uint64_t> generations;
  bool operator==(const AttestationLedger&) const = default;
};

// Header, count, then each attestation, and nothing after the last; one whose signature does not
// verify is dropped without a word, so it is gone from the file after the next save. Bytes that
// end inside a record or run on past the last one are refused, saying which.
codec::CodecResult<codec::AttestationMap> decode_attestations(codec::ByteView bytes);
codec::Bytes encode_attestations(const codec::AttestationMap& map);

// Header, entry count, the entry ids; then, when bytes remain, the generation count and each
// (URL text, u64). The encoder always writes the generations, a count of 0 included.
codec::CodecResult<AttestationLedger> decode_attestation_ledger(codec::ByteView bytes);
codec::Bytes encode_attestation_ledger(const AttestationLedger& ledger);

// The ledger entry id of an attestation delivered to a remote: BLAKE3 over a domain text, the
// canonical URL and the attestation's subject, signer and body (not its signature).
codec::Oid attestation_ledger_digest(std::string_view remote_url,
                                     const codec::Attestation& attestation);
void ledger_digest_insert(std::set<codec::Oid>& entries, std::string_view remote_url,
                          const codec::Attestation& attestation);
// The generation recorded for the remote (in any spelling), or none.
std::optional<std::uint64_t> attestation_ledger_lookup(const AttestationLedger& ledger,
                                                       std::string_view remote_url);

// The derived file beside `attestations`: the addresses (codec::attestation_address) of records
// whose signatures this program found valid, so that a later run checks only the records it has
// not seen. It is never trusted for more than that: an address names one exact byte string, so
// an entry can never vouch for another record, and a missing or damaged file only costs the
// checks again.
inline constexpr std::string_view kAttestationsCheckedName = "attestations-checked";
std::filesystem::path attestations_checked_path(const StoreLayout& layout);
// Header, count, the sorted addresses, then a BLAKE3 digest of all before it.
codec::Bytes encode_checked_addresses(std::span<const codec::Oid> addresses);
// None for anything but a whole, undamaged file this build writes.
std::optional<std::vector<codec::Oid>> decode_checked_addresses(codec::ByteView bytes);

// Missing is empty. Errors name the file: unreadable "{file}: {why}", undecodable "{file} is
// damaged: {what} — restore the file from a backup".
codec::CodecResult<codec::AttestationMap> load_attestations(const StoreLayout& layout);
// Writes the file, then the derived list of checked addresses beside it (a failure there only
// leaves the next reader to check the signatures again).
IoResult save_attestations(const StoreLayout& layout, const codec::AttestationMap& map);
codec::CodecResult<AttestationLedger> load_attestation_ledger(const StoreLayout& layout);

// Under the store lock: adds the entry ids of the attestations and, when given, the remote's
// generation to the ledger on disk (an unreadable ledger is started afresh). With nothing to add
// it touches nothing and takes no lock.
codec::CodecResult<void> append_attestation_ledger(const StoreLayout& layout,
                                                   std::string_view remote_url,
                                                   std::span<const codec::Attestation> attestations,
                                                   std::optional<std::uint64_t> generation);

}  // namespace varn::core
