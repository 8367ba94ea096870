/*
 * Judges signed requests to destroy content or to revoke a key, and carries out those that hold. A
 * burn request must pass its signature and then the policy: honoured, it is applied to the engine
 * in memory; quarantined on receipt, it waits in the pending list; refused, it leaves no trace. A
 * maroon skips the policy and takes a key only when the grant trail shows its signer gave it. The
 * tombstones and maroons kept in the engine later block grants that would bring a key back.
 * Digests must be taken before keys and objects are dropped.
 */
#include "varn-core/engine/purge_intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/quarantine_files.hpp"

namespace varn::core {

namespace {

bool intake_key_listed(std::span<const codec::PublicKey> keys, const codec::PublicKey& key) {
  // An empty list matches no key, so a workspace without peers quarantines every signer.
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Tombstone intake_tombstone(const codec::BurnRecord& request) {
  return Tombstone{request.target, request.path, static_cast<std::uint8_t>(request.tier),
                   request.burner, request.at,   request.signature};
}

// Whether the engine's pending list already holds this very request (its received time aside).
bool intake_request_pending(const Engine& engine, const codec::BurnRecord& request) {
  // Messages are decoded before they are compared because their bytes carry the received time: one
  // request received at 10 and again at 20 differs in bytes but counts as one. A message that does
  // not decode matches nothing.
  for (const codec::Bytes& message : engine.held_purge_requests) {
    auto held = decode_held_purge_message(message);
    if (!held) continue;
    const auto* burn = std::get_if<codec::BurnRecord>(&held->first);
    if (burn != nullptr && *burn == request) return true;
  }
  return false;
}

void intake_unhold_request(Engine& engine, const codec::BurnRecord& request) {
  // A message that does not decode stays in the list, since nothing shows that it is this request.
  std::erase_if(engine.held_purge_requests, [&](const codec::Bytes& message) {
    auto held = decode_held_purge_message(message);
    if (!held) return false;
    const auto* burn = std::get_if<codec::BurnRecord>(&held->first);
    return burn != nullptr && *burn == request;
  });
}

void intake_hold_request(Engine& engine, const codec::BurnRecord& request,
                         std::uint64_t received_at) {
  // A repeat leaves the list as it is, so the received time kept is that of the first arrival.
  if (intake_request_pending(engine, request)) return;
  auto message = held_purge_message(codec::PurgeRecord{request}, received_at);
  // A path that cannot be written is dropped with the request: it could not be filed either.
  if (message) engine.held_purge_requests.push_back(std::move(*message));
}

}  // namespace

// --- trust policies
// -------------------------------------------------------------------------------

PurgeVerdict peer_purge_policy(std::span<const codec::PublicKey> peers,
                               const codec::PublicKey& signer) {
  return intake_key_listed(peers, signer) ? PurgeVerdict::Honor : PurgeVerdict::Quarantine;
}

PurgeVerdict relay_purge_policy(std::span<const codec::PublicKey> allowed,
                                const codec::PublicKey& signer, bool signer_authored_target) {
  // Authorship counts only with an empty list. With keys listed, a signer outside the list is
  // refused even for content it authored.
  if (allowed.empty()) return signer_authored_target ? PurgeVerdict::Honor : PurgeVerdict::Refuse;
  return intake_key_listed(allowed, signer) ? PurgeVerdict::Honor : PurgeVerdict::Refuse;
}

bool key_authored_address(const Engine& engine, const codec::PublicKey& signer,
                          const codec::Oid& address) {
  engine.check_graph();
  for (const auto& [id, node] : engine.change_graph().nodes) {
    // A version without an author key proves nothing about the signer, so its manifest is not
    // walked.
    if (!node.author_key || *node.author_key != signer) continue;
    codec::ManifestAddressWalk walk(node.manifest);
    while (auto recorded = walk.next()) {
      if (*recorded == address) return true;
    }
  }
  return false;
}

void install_peer_purge_policy(Engine& engine, std::vector<codec::PublicKey> peers) {
  // Kind and keys are replaced together, so keys of an earlier policy do not carry over.
  engine.purge_policy = PurgePolicy{PurgePolicy::Kind::kPeer, std::move(peers)};
}

void install_relay_purge_policy(Engine& engine, std::vector<codec::PublicKey> allowed) {
  engine.purge_policy = PurgePolicy{PurgePolicy::Kind::kRelay, std::move(allowed)};
}

PurgeVerdict purge_policy_verdict(const Engine& engine, const codec::BurnRecord& request) {
  const PurgePolicy& policy = engine.purge_policy;
  if (policy.kind == PurgePolicy::Kind::kPeer)
    return peer_purge_policy(policy.keys, request.burner);
  // Only an open relay needs to know who authored the target; that walk reads every manifest.
  const bool authored =
      policy.keys.empty() && key_authored_address(engine, request.burner, request.target);
  // With keys listed, authored is false without the walk having run, which does no harm because
  // the relay rule does not look at it then.
  return relay_purge_policy(policy.keys, request.burner, authored);
}

// --- the outgoing purge set
// --------------------------------------------------------------------------

bool purge_set_has_room(const Engine& engine, const codec::PurgeRecord& record) {
  // Membership is asked too, so a full set still answers true for a record it holds: at 1024
  // records a known one passes and a new one does not.
  return engine.purges.size() < kPurgeSetCapacity || engine.purges.contains(record);
}

bool offer_purge(Engine& engine, const codec::PurgeRecord& record) {
  if (!purge_set_has_room(engine, record)) return false;
  engine.purges.insert(record);
  return true;
}

// --- received records
// --------------------------------------------------------------------------------

std::variant<codec::BurnRecord, PurgeVerdict> vet_purge_record(const Engine& engine,
                                                               const codec::BurnRecord& request) {
  // The signature comes first because the policy decides by the burner key written in the request,
  // and only the signature ties that key to its sender. The record is returned for Honor alone, so
  // a verdict in the answer is Quarantine or Refuse.
  if (!codec::verify_purge_signature(codec::PurgeRecord{request})) return PurgeVerdict::Refuse;
  const PurgeVerdict verdict = purge_policy_verdict(engine, request);
  if (verdict != PurgeVerdict::Honor) return verdict;
  return request;
}

bool maroon_signer_has_grant(const codec::MaroonRecord& record, const GrantAuditTrail& trail) {
  // A zero key names no signer. Without this test and the one on the grantor below, a maroon and a
  // grant row that both lack a key would match each other.
  if (record.signer.is_zero()) return false;
  auto rows = trail.find(record.target);
  if (rows == trail.end()) return false;
  for (const auto& [grantee, row] : rows->second) {
    if (row.grantee_key != record.cut_off) continue;
    if (row.grantor_key.is_zero() || row.grantor_key != record.signer) continue;
    // A grant made at 100 can be revoked by a maroon dated 100 or later, not by one dated 99. A
    // row that fails does not end the search, as another row may qualify.
    if (row.granted_at <= record.at) return true;
  }
  return false;
}

bool key_revoked_here(const Engine& engine, const codec::Oid& address) {
  // Without an author key there is no identity a maroon could cut off.
  if (!engine.author_key) return false;
  const auto revokes = [&](const codec::MaroonRecord& maroon) {
    // The plain comparisons stand before the signature check, so signatures are verified only for
    // records that concern this address and this identity.
    return maroon.target == address && maroon.cut_off == *engine.author_key &&
           codec::verify_purge_signature(codec::PurgeRecord(maroon)) &&
           maroon_signer_has_grant(maroon, engine.grants);
  };
  // Both places are searched: a maroon that took a key here is kept in applied_maroons, whether or
  // not the purge set holds it.
  for (const codec::PurgeRecord& record : engine.purges) {
    const auto* maroon = std::get_if<codec::MaroonRecord>(&record);
    if (maroon != nullptr && revokes(*maroon)) return true;
  }
  return std::ranges::any_of(engine.applied_maroons, revokes);
}

codec::CodecResult<void> refuse_unfileable_grant_key(const Engine& engine,
                                                     const codec::Oid& address) {
  // The burn is tested first, so content both burned and revoked is refused with the burn's
  // message.
  if (engine.burn.contains(address)) {
    return std::unexpected(codec::CodecError::backend(fmt::format(
        "grant for {} refused: that content was burned here, so no key of it is filed again",
        codec::hex_encode(address))));
  }
  if (key_revoked_here(engine, address)) {
    return std::unexpected(codec::CodecError::backend(fmt::format(
        "grant for {} refused: a maroon revoked this identity's key of it, and a grant does not "
        "bring a revoked key back",
        codec::hex_encode(address))));
  }
  return {};
}

bool path_key_revoked_here(const Engine& engine, std::string_view path) {
  // The revoked addresses are gathered first, so the graph is walked once and each version costs
  // one lookup. A maroon found in both lists adds its target once.
  std::set<codec::Oid> revoked;
  const auto note = [&](const codec::MaroonRecord& maroon) {
    if (key_revoked_here(engine, maroon.target)) revoked.insert(maroon.target);
  };
  for (const codec::PurgeRecord& record : engine.purges) {
    if (const auto* maroon = std::get_if<codec::MaroonRecord>(&record)) note(*maroon);
  }
  std::ranges::for_each(engine.applied_maroons, note);
  // With nothing revoked the graph is not touched.
  if (revoked.empty()) return false;
  engine.check_graph();
  return std::ranges::any_of(engine.graph_topo_order(), [&](const ChangeNode* node) {
    const std::optional<codec::Oid> address = node->manifest.lookup(path);
    return address && revoked.contains(*address);
  });
}

std::vector<codec::PurgeRecord> accept_purge_records(Engine& engine,
                                                     std::span<const codec::PurgeRecord> records,
                                                     std::uint64_t received_at) {
  std::vector<codec::PurgeRecord> accepted;
  for (const codec::PurgeRecord& record : records) {
    if (const auto* maroon = std::get_if<codec::MaroonRecord>(&record)) {
      if (!codec::verify_purge_signature(record)) continue;
      // Acceptance comes before the question of whom the maroon concerns: one that cuts off
      // another identity is still answered to the caller, while this keyring stays as it is.
      accepted.push_back(record);
      if (engine.author_key && *engine.author_key == maroon->cut_off &&
          maroon_signer_has_grant(*maroon, engine.grants)) {
        // What the key opened is noted before it goes: the working file still holding those bytes
        // can then be told from an edit, though it can no longer be opened.
        (void)open_content_digest(ReadView{engine, received_at}, maroon->target);
        engine.keyring.erase(maroon->target);
        // Kept so that key_revoked_here can refuse a later grant of the same key.
        engine.applied_maroons.push_back(*maroon);
      }
      continue;
    }
    const auto& request = std::get<codec::BurnRecord>(record);
    auto vetted = vet_purge_record(engine, request);
    if (std::holds_alternative<codec::BurnRecord>(vetted)) {
      // Applied at once and not after the loop, so later records of the bundle meet an engine
      // already changed by this one.
      apply_burn_record(engine, request);
      accepted.push_back(record);
    } else if (std::get<PurgeVerdict>(vetted) == PurgeVerdict::Quarantine) {
      intake_hold_request(engine, request, received_at);
    }
  }
  return accepted;
}

// Neither signature nor policy is checked here, so a request from outside must pass
// vet_purge_record first.
void apply_burn_record(Engine& engine, const codec::BurnRecord& request) {
  // Told while the key is still here: a working file that holds these bytes can then be kept out
  // of every later capture, though nothing here can open them again.
  const ReadView view{engine, request.at};
  // A digest already known is preferred, and the content is opened only without one. When neither
  // works the burn still goes ahead, but no digest is noted for the path.
  if (auto known = comparable_content_digest(view, request.target)) {
    engine.burned_plaintext.emplace_back(request.path, *known);
  } else if (auto opened = open_content_digest(view, request.target)) {
    engine.burned_plaintext.emplace_back(request.path, *opened);
  }
  // The tombstone is what later makes refuse_unfileable_grant_key turn away a grant for this
  // target.
  engine.burn.insert_or_assign(request.target, intake_tombstone(request));
  engine.objects().forget_object(request.target);
  engine.object_digests.forget(request.target);
  // The key goes with the bytes: kept, it would open any copy of the ciphertext saved elsewhere.
  engine.keyring.erase(request.target);
  // A key still held in escrow has to go as well, or it would outlive the one in the keyring.
  engine.escrow.erase(request.target);
}

std::uint8_t accept_purge(Engine& engine, const codec::BurnRecord& request) {
  auto vetted = vet_purge_record(engine, request);
  // Trust is not granted here: the installed policy must already honour the signer. Otherwise the
  // verdict's byte is returned and a pending request stays pending.
  if (const auto* verdict = std::get_if<PurgeVerdict>(&vetted)) {
    return static_cast<std::uint8_t>(*verdict);
  }
  apply_burn_record(engine, request);
  intake_unhold_request(engine, request);
  // The answer is ignored on purpose of the return value: 3 says the burn was applied here, even
  // when a full purge set could not take the request for sending on.
  offer_purge(engine, codec::PurgeRecord{request});
  return 3;
}

LocalBurns apply_local_burns(Engine& engine, std::span<const codec::BurnRecord> records) {
  LocalBurns out;
  for (const codec::BurnRecord& record : records) {
    // The burn is applied before anything is decided about sending it on, so a record listed as
    // here only has still destroyed the local content.
    apply_burn_record(engine, record);
    if (record.tier == codec::BurnTier::Complete) continue;
    if (record.burner.is_zero()) {
      out.here_only.emplace_back(record.target, HereOnlyReason::kUnsigned);
      continue;
    }
    // The tier is set on a copy, which leaves the caller's record unchanged.
    codec::BurnRecord travelling = record;
    travelling.tier = codec::BurnTier::BestEffort;
    // With 1023 records in the set and two new ones to offer, the first fills the last place and
    // is passed on; the second is listed as kPurgeSetFull.
    if (offer_purge(engine, codec::PurgeRecord{std::move(travelling)})) {
      out.passed_on.push_back(record.target);
    } else {
      out.here_only.emplace_back(record.target, HereOnlyReason::kPurgeSetFull);
    }
  }
  return out;
}

// --- burn planning -------------------------------------------------------------------------------

std::map<codec::Oid, std::vector<codec::Oid>> versions_by_address_for_path(
    std::span<const ChangeNode* const> versions, std::string_view path) {
  std::map<codec::Oid, std::vector<codec::Oid>> out;
  for (const ChangeNode* node : versions) {
    if (node == nullptr) continue;
    auto address = node->manifest.lookup(path);
    if (!address) continue;
    // The list is created when an address is first seen. A path holding A in v1 and v3 and B in v2
    // gives A: v1, v3 and B: v2.
    std::vector<codec::Oid>& ids = out[*address];
    if (std::find(ids.begin(), ids.end(), node->version_id) == ids.end()) {
      ids.push_back(node->version_id);
    }
  }
  return out;
}

std::pair<std::vector<codec::Oid>, std::vector<codec::Oid>> partition_by_burn(
    const Engine& engine, std::span<const codec::Oid> addresses) {
  std::pair<std::vector<codec::Oid>, std::vector<codec::Oid>> out;
  // Repeated addresses are kept, so the two lists together are as long as the input.
  for (const codec::Oid& address : addresses) {
    (burn_log_contains(engine.burn, address) ? out.first : out.second).push_back(address);
  }
  return out;
}

// --- held requests
// -----------------------------------------------------------------------------------

std::optional<HeldPurge> read_held_purge(std::string_view burner, std::string_view name,
                                         codec::ByteView bytes) {
  if (bytes.size() < 8) return std::nullopt;
  auto held = decode_held_purge_message(bytes);
  if (!held) return std::nullopt;
  auto* request = std::get_if<codec::BurnRecord>(&held->first);
  if (request == nullptr) return std::nullopt;
  if (!codec::verify_purge_signature(held->first)) return std::nullopt;
  // The names are compared in the one form the store writes, so a file listed is the file that
  // `--trust` and `--discard` act on, and what `--trust` destroys is the target its name says.
  if (codec::hex_encode(request->burner) != burner) return std::nullopt;
  if (codec::hex_encode(request->target) != name) return std::nullopt;
  // The request points into the decoded message, so it is moved out last, after the signature and
  // both names have been checked against it.
  return HeldPurge{std::string(burner), std::string(name), std::move(*request), held->second};
}

std::vector<HeldPurge> held_purge_requests(const StoreLayout& layout) {
  std::vector<HeldPurge> out;
  // A file that fails the checks is passed over, so one damaged file does not hide the other
  // requests.
  for (const HeldPurgeFile& file : load_quarantine_purges(layout)) {
    if (auto held = read_held_purge(file.burner, file.name, file.bytes)) {
      out.push_back(std::move(*held));
    }
  }
  return out;
}

}  // namespace varn::core
