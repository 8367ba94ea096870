#include "varn-core/engine/stow.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/purge_intake.hpp"

namespace varn::core {

namespace {

// Whether the trust policy honours the key that handed the bundle over, asked of the key alone. An
// open relay honours a burn only from a key that authored the target, because a burn destroys; a
// maroon record destroys nothing here and each receiver checks its signer's grant itself, so an
// open relay passes it on from any sender.
bool stow_sender_honoured(const Engine& engine, const codec::PublicKey& sender) {
  const PurgePolicy& policy = engine.purge_policy;
  if (policy.kind == PurgePolicy::Kind::kPeer) {
    return peer_purge_policy(policy.keys, sender) == PurgeVerdict::Honor;
  }
  return relay_purge_policy(policy.keys, sender, /*signer_authored_target=*/policy.keys.empty()) ==
         PurgeVerdict::Honor;
}

}  // namespace

codec::CodecResult<StowedRecords> stow_sync_bundle_recorded(
    Engine& engine, codec::ByteView bundle_bytes, const std::optional<codec::PublicKey>& sender) {
  auto bundle = codec::decode_bundle(bundle_bytes);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto* sync = std::get_if<codec::SyncBundle>(&bundle->fields);
  if (sync == nullptr) {
    return std::unexpected(codec::CodecError::backend(
        "a relay can only stow sync bundles (tag 0), not grant bundles"));
  }
  // The graph is keyed by version id, so a node whose id does not follow from its own fields could
  // put other content under a signed id: the id is recomputed along with the signature check.
  for (const codec::ChangeNode& node : bundle->body.changes) {
    if (auto verified = codec::verify_received_change(node); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
  }

  for (codec::Attestation& attestation : bundle->body.attestations) {
    if (!codec::verify_attestation(attestation)) continue;
    codec::attestation_map_insert(engine.attestations, std::move(attestation));
  }

  const std::vector<codec::PurgeRecord> accepted =
      accept_purge_records(engine, sync->purges, /*received_at=*/0);

  StowedRecords stowed;
  stowed.objects.reserve(bundle->body.objects.size());
  for (auto& [address, object] : bundle->body.objects) {
    stowed.objects.push_back(address);
    std::optional<codec::crypto::ContentKey> key;
    if (auto carried = bundle->body.keys.find(address); carried != bundle->body.keys.end()) {
      key = carried->second;
    }
    store_sealed_object(engine, address, std::move(object), key, /*strict=*/true);
  }

  for (const codec::PurgeRecord& record : accepted) {
    const bool maroon = std::holds_alternative<codec::MaroonRecord>(record);
    if (maroon && (!sender || !stow_sender_honoured(engine, *sender))) continue;
    offer_purge(engine, record);
  }

  stowed.versions = bundle->body.changes.size();
  for (codec::ChangeNode& node : bundle->body.changes) engine.insert_version(std::move(node));
  return stowed;
}

codec::CodecResult<void> stow_sync_bundle(Engine& engine, codec::ByteView bundle_bytes,
                                          const std::optional<codec::PublicKey>& sender) {
  auto stowed = stow_sync_bundle_recorded(engine, bundle_bytes, sender);
  if (!stowed) return std::unexpected(std::move(stowed.error()));
  return {};
}

codec::CodecResult<void> stow_sync_bundle(Engine& engine, codec::ByteView bundle_bytes) {
  return stow_sync_bundle(engine, bundle_bytes, std::nullopt);
}

}  // namespace varn::core
