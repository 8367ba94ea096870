/*
 * Holds a fetched bundle against the version id a job names, then opens what content it can. The
 * decoding, the kind, the node, its signature and its derived id are checked in that order, and
 * the first failure returns, so no deposit is unsealed for a node that has not passed. Keys from
 * the bundle and from the deposits are then pooled by content address, and each manifest path is
 * tried against that pool. A path that stays closed is listed, not treated as an error.
 */
#include "varn-work/runner/fetched_version.hpp"

#include <map>
#include <variant>

#include <fmt/format.h>

#include "varn-codec/bundle.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-identity/envelopes.hpp"

namespace varn::work {

namespace {

using OfferedKeys = std::map<codec::Oid, std::vector<codec::crypto::ContentKey>>;

// The key a deposit opens for this runner, with its address; none for any deposit that is not a
// signed sealed-key grant addressed to it.
std::optional<std::pair<codec::Oid, codec::crypto::ContentKey>> deposit_key(
    codec::ByteView deposit, const codec::IdentityKeypair& runner) {
  // Each failing step gives none and no error, so one garbage deposit cannot keep the others from
  // being used.
  auto opened = identity::identity_open_envelope(deposit, {});
  if (!opened) return std::nullopt;
  auto bundle = codec::decode_bundle(opened->payload);
  if (!bundle || bundle->kind() != codec::BundleKind::SealedKeyGrant) return std::nullopt;
  const auto& grant = std::get<codec::SealedKeyGrant>(bundle->fields);
  auto key = identity::unseal_with_identity(runner, grant.envelope);
  if (!key) return std::nullopt;
  return std::pair{grant.content_address, codec::crypto::ContentKey(key->span())};
}

std::optional<codec::Bytes> open_with_offered(const codec::SealedObject& object,
                                              const codec::Oid& address, const OfferedKeys& keys,
                                              std::uint64_t now) {
  const auto found = keys.find(address);
  if (found == keys.end()) return std::nullopt;
  for (const codec::crypto::ContentKey& key : found->second) {
    // Every key gets a ring of its own, so a failed read says only that this key did not open the
    // object and the next one is tried.
    const codec::Keyring one{{address, key}};
    auto plain = codec::read_sealed_object(object, address, one, now);
    if (plain) return std::move(*plain);
  }
  return std::nullopt;
}

}  // namespace

std::expected<CheckedVersion, std::string> check_fetched_version(
    const net::FetchedJob& fetched, const codec::Oid& version, const codec::IdentityKeypair& runner,
    std::uint64_t now) {
  const std::string short_id = codec::oid_short_hex(version);
  auto bundle = codec::decode_bundle(fetched.bundle);
  if (!bundle)
    return std::unexpected(
        fmt::format("the fetch is not a bundle: {}", codec::codec_error_display(bundle.error())));
  if (bundle->kind() != codec::BundleKind::Sync)
    return std::unexpected(std::string("the fetch is not a sync bundle"));
  // Points into the decoded bundle, whose changes must stay in place until the manifest has been
  // walked.
  const codec::ChangeNode* node = nullptr;
  for (const codec::ChangeNode& candidate : bundle->body.changes) {
    if (candidate.version_id == version) {
      node = &candidate;
      break;
    }
  }
  if (node == nullptr)
    return std::unexpected(fmt::format("the forge's answer holds no node for {}", short_id));
  if (!codec::verify_change_signature(*node))
    return std::unexpected(
        fmt::format("the node for {} carries a signature that does not verify", short_id));
  // The version_id matched above is only what the sender wrote in the node; computing it again
  // from the content is what ties the two together.
  auto derived = codec::compute_node_version_id(*node);
  if (!derived || *derived != version)
    return std::unexpected(fmt::format(
        "the tree the forge sent does not derive {}, so it is not that version", short_id));

  OfferedKeys keys;
  for (const auto& [address, key] : bundle->body.keys) keys[address].push_back(key);
  for (const codec::Bytes& deposit : fetched.grants) {
    if (auto offered = deposit_key(deposit, runner))
      keys[offered->first].push_back(std::move(offered->second));
  }

  CheckedVersion checked;
  // Walks the manifest and not the objects, so a path whose object the bundle lacks still appears,
  // as unopened.
  for (const auto& [path, entry] : codec::manifest_entries(node->manifest)) {
    const auto object = bundle->body.objects.find(entry.address);
    // Recorded before the opening is tried, so it is known even when the pipeline file stays
    // closed.
    if (path == ".varnpipeline") checked.pipeline_visibility = entry.visibility;
    std::optional<codec::Bytes> plain;
    if (object != bundle->body.objects.end())
      plain = open_with_offered(object->second, entry.address, keys, now);
    if (plain) {
      checked.opened.emplace_back(path, std::move(*plain));
    } else {
      checked.unopened.push_back(path);
    }
  }
  return checked;
}

}  // namespace varn::work
