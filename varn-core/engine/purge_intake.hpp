#pragma once
// Purge records as this repository takes them in and sends them on: vetting a received burn
// request against the trust policy, holding it for review, honouring it, applying the burn verb's
// own tombstones, and the outgoing purge set with its fixed capacity. Nothing here persists; the
// caller saves the position afterwards.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

using codec::PurgeVerdict;

// --- trust policies
// -------------------------------------------------------------------------------

// A repository honours its registered peers and holds every other signer for review.
PurgeVerdict peer_purge_policy(std::span<const codec::PublicKey> peers,
                               const codec::PublicKey& signer);
// A relay honours the keys of its allow list and refuses the rest. With an empty list the relay is
// open, and an open relay honours a burn only from a key that authored a version recording the
// target: any key could sign a request, and an open relay must not let a stranger destroy what
// others stored there.
PurgeVerdict relay_purge_policy(std::span<const codec::PublicKey> allowed,
                                const codec::PublicKey& signer, bool signer_authored_target);
// Whether some version of the engine's graph carries the signer as its author key and records the
// address in its manifest.
bool key_authored_address(const Engine& engine, const codec::PublicKey& signer,
                          const codec::Oid& address);
// Installs the engine's policy: peer_purge_policy over the keys (a workspace's registered peers),
// or the relay's over its allow list. A new engine holds every request until one is installed.
void install_peer_purge_policy(Engine& engine, std::vector<codec::PublicKey> peers);
void install_relay_purge_policy(Engine& engine, std::vector<codec::PublicKey> allowed);
// The installed policy's verdict on one burn request.
PurgeVerdict purge_policy_verdict(const Engine& engine, const codec::BurnRecord& request);

// --- the outgoing purge set
// --------------------------------------------------------------------------

inline constexpr std::size_t kPurgeSetCapacity = 1024;
// Adds the record to the engine's purge set. False when the set already holds kPurgeSetCapacity
// records and not this one; a record already held answers true and is kept once.
bool offer_purge(Engine& engine, const codec::PurgeRecord& record);
// Whether offer_purge would keep the record.
bool purge_set_has_room(const Engine& engine, const codec::PurgeRecord& record);

// --- received records
// --------------------------------------------------------------------------------

// The record when its signature verifies and the policy honours its signer; else the verdict
// (Refuse for a bad signature).
std::variant<codec::BurnRecord, PurgeVerdict> vet_purge_record(const Engine& engine,
                                                               const codec::BurnRecord& request);
// A maroon record may revoke only a grant its signer made: the audit trail holds, under its
// target, a row to the record's cut-off key from the record's (non-zero) signer, granted no later
// than the record. A file grant never qualifies.
bool maroon_signer_has_grant(const codec::MaroonRecord& record, const GrantAuditTrail& trail);
// Whether a maroon record this engine took in revoked this identity's key of the address: one
// cutting off the engine's author key from it, signed and from a signer that granted it here.
bool key_revoked_here(const Engine& engine, const codec::Oid& address);

// Refuses a grant's key for content burned here or a key a maroon revoked for this identity: a
// replayed or standing grant must not bring either back.
codec::CodecResult<void> refuse_unfileable_grant_key(const Engine& engine,
                                                     const codec::Oid& address);
// Whether such a maroon revoked this identity's key of content the path holds in any version of
// the graph: the content a hard maroon re-sealed away from this identity sits under the path's
// earlier versions, not the one read now.
bool path_key_revoked_here(const Engine& engine, std::string_view path);
// Runs one received bundle's records through the policy, in bundle order, and answers those
// accepted. A valid maroon record is accepted, and drops this identity's key of its target when
// the signer granted it; an honoured burn request is applied; a held one joins the engine's
// pending list (once) with the received time; the rest are dropped without a word.
std::vector<codec::PurgeRecord> accept_purge_records(Engine& engine,
                                                     std::span<const codec::PurgeRecord> records,
                                                     std::uint64_t received_at);
// Files the tombstone (replacing an older one of the target) and drops the target's object from
// the in-memory store and its key from the keyring and the escrow; the persist deletes its file
// and the key from every key file of the store.
void apply_burn_record(Engine& engine, const codec::BurnRecord& request);
// The user trusted the sender of a held request: 3 when honoured (applied, taken off the pending
// list and offered to the purge set), else the verdict's byte.
std::uint8_t accept_purge(Engine& engine, const codec::BurnRecord& request);

// Why a burned address did not travel on.
enum class HereOnlyReason : std::uint8_t { kUnsigned = 0, kPurgeSetFull = 1 };
struct LocalBurns {
  std::vector<codec::Oid> passed_on;
  // Disclosed addresses whose request could not be sent on, in record order.
  std::vector<std::pair<codec::Oid, HereOnlyReason>> here_only;
};
// The burn verb's records: each is applied as apply_burn_record does; a tier-1 signed record is
// offered to the purge set (with tier 1), a tier-1 unsigned one, or one the full set refuses, is
// listed as here only; a tier-0 record goes no further.
LocalBurns apply_local_burns(Engine& engine, std::span<const codec::BurnRecord> records);

// --- burn planning -------------------------------------------------------------------------------

// Content address to the ids of the versions (in the order given, each once) whose manifest
// records exactly this path with that address.
std::map<codec::Oid, std::vector<codec::Oid>> versions_by_address_for_path(
    std::span<const ChangeNode* const> versions, std::string_view path);
// The addresses, in input order, split into those the burn log records and the others.
std::pair<std::vector<codec::Oid>, std::vector<codec::Oid>> partition_by_burn(
    const Engine& engine, std::span<const codec::Oid> addresses);

// --- held requests
// -----------------------------------------------------------------------------------

// One held burn request as the purge verbs read it (the store's raw file is HeldPurgeFile).
struct HeldPurge {
  std::string burner;  // the directory name: the signer key as 64 lower-case hex digits
  std::string name;    // the file name: the target as 64 lower-case hex digits
  codec::BurnRecord record;
  std::uint64_t received_at = 0;
  bool operator==(const HeldPurge&) const = default;
};
// A held file is kept only when it has at least 8 bytes, the rest decodes as a burn request whose
// signature verifies, its signer's lower-case hex is the directory name and its target's is the
// file name; anything else is none.
std::optional<HeldPurge> read_held_purge(std::string_view burner, std::string_view name,
                                         codec::ByteView bytes);
// The store's held requests that read_held_purge keeps, in stored order.
std::vector<HeldPurge> held_purge_requests(const StoreLayout& layout);

}  // namespace varn::core
