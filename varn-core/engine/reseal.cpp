/*
 * Seals the content of one path again under a new visibility, either to move it to another policy
 * (migrate) or to cut one identity off (maroon). Both verbs refuse unsigned work among the heads,
 * find the path's entry, read its plaintext as this identity, seal it anew, record a version on
 * top of the heads and build grant bundles for the others who keep access. The checks for a
 * lockout and for a revocation that cannot be sent come before seal_and_store, because nothing
 * here takes a seal back when a later step fails. The content at the old address is not removed
 * here.
 */
#include "varn-core/engine/reseal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/grant_audit.hpp"

namespace varn::core {

namespace {

using codec::CodecError;
using codec::Oid;
using codec::Visibility;

// A re-seal is signed on top of every head: an unsigned working change among them would be
// signed with it before the finalize gates judged it.
bool reseal_head_is_unsigned_work(const Engine& engine) {
  for (const Oid& head : engine.graph_heads()) {
    const ChangeNode* node = engine.graph_node(head);
    // A head without an author key does not count as work in progress, and neither does an id for
    // which the graph has no node.
    if (node != nullptr && node->author_key && !node->signature) return true;
  }
  return false;
}

// The path's entry in the merged manifest of the heads, or NotFound for the zero id.
codec::CodecResult<std::pair<codec::ManifestMap, codec::ManifestEntry>> reseal_path_entry(
    const Engine& engine, std::string_view path) {
  codec::ManifestMap merged = path_visibility_map(engine.change_graph(), engine.graph_topo_order());
  auto found = merged.find(std::string(path));
  if (found == merged.end()) return std::unexpected(CodecError::not_found(Oid{}));
  // Copied before the map is moved into the result, because found points into that map. The whole
  // map is returned with the entry, since the new version has to record the other paths as well.
  codec::ManifestEntry entry = found->second;
  return std::pair{std::move(merged), std::move(entry)};
}

// Records the re-sealed entry as a new version of a fresh change on top of every head.
codec::CodecResult<Oid> reseal_add_version(Engine& engine, codec::ManifestMap manifest,
                                           std::string_view path, const Oid& address,
                                           const Visibility& visibility, std::string message) {
  // The path is normally in the map already, and a plain insert would then keep its old address.
  manifest.insert_or_assign(std::string(path), codec::ManifestEntry{address, visibility});
  return add_version_default(
      engine, VersionContent{engine.graph_heads(), std::move(message), std::move(manifest)});
}

// The tag-1 bundles of the new address for each grantee, in order; one that cannot be built is
// left out.
RegrantWave reseal_build_wave(
    Engine& engine, const Oid& address,
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& grantees,
    std::uint64_t now) {
  RegrantWave wave;
  for (const auto& [grantee, expires_at] : grantees) {
    auto bundle = build_grant_bundle(engine, address, grantee, now, expires_at);
    // Both callers have recorded the new version by now, so a bundle that fails does not undo the
    // re-seal. It shows only as a wave shorter than the list of grantees.
    if (!bundle) continue;
    wave.push_back(RegrantBundle{grantee, std::move(*bundle)});
  }
  return wave;
}

// A re-seal to a holder list that leaves this identity out files no key for the new content
// (only holders keep one), so no wave bundle could be built and nobody could read what the heads
// now record. The capture asks for an explicit lockout consent for that; these verbs have none,
// so they refuse before anything is sealed.
std::optional<CodecError> reseal_lockout(const Engine& engine, const Visibility& visibility,
                                         std::string_view what) {
  if (!visibility.is_restricted()) return std::nullopt;
  if (holders_include(engine.identity_text(), visibility.holders())) return std::nullopt;
  // Joined with commas for the message, so alice and bob read as restricted=alice,bob. The list
  // can be empty, for instance when a maroon removes the sole holder.
  std::string list;
  for (const std::string& holder : visibility.holders()) {
    if (!list.empty()) list += ",";
    list += holder;
  }
  return CodecError::backend(fmt::format(
      "refusing to {}: the new holder list (restricted={}) does not name {}, so this repository "
      "would keep no key to the re-sealed content, could build no grant bundle for it, and nobody "
      "could read what the heads record. Keep {} among the holders",
      what, list, engine.identity_text(), engine.identity_text()));
}

}  // namespace

// Migrate puts this text into the message of the version it records, so a change in wording
// changes what new versions say.
std::string visibility_debug_text(const Visibility& visibility) {
  switch (visibility.tier()) {
    case Visibility::Tier::Internal:
      return "Internal";
    case Visibility::Tier::Restricted: {
      std::string out = "Restricted([";
      bool first = true;
      for (const std::string& holder : visibility.holders()) {
        if (!first) out += ", ";
        first = false;
        out += codec::debug_quote(holder);
      }
      out += "])";
      return out;
    }
    case Visibility::Tier::Embargoed:
      // Doubled braces are how fmt writes literal ones: a reveal_at of 5 gives Embargoed {
      // reveal_at: 5 }.
      return fmt::format("Embargoed {{ reveal_at: {} }}", visibility.reveal_at());
  }
  // The switch has no default, so this is reached only for a tier that none of its cases names.
  return "Internal";
}

// Works only where this identity can open the current content, because the plaintext is read back
// and sealed again. The result carries the bundles to send, the new address and the id of the new
// version.
codec::CodecResult<MigrateResult> migrate_reseal(Engine& engine, std::string_view path,
                                                 const Visibility& visibility, std::uint64_t now) {
  if (reseal_head_is_unsigned_work(engine)) {
    return std::unexpected(CodecError::backend(fmt::format(
        "refusing to migrate {}: a working change is in progress, and a migrate signs its re-seal "
        "on top of it, which would sign that work before the finalize gates judge it. Finalize "
        "it first with `varn new`, then run the migrate again.",
        path)));
  }
  release_escrow_wrapper(engine, now);
  auto found = reseal_path_entry(engine, path);
  if (!found) return std::unexpected(std::move(found.error()));
  // Both names refer into found, which has to stay alive while they are used. Moving manifest out
  // later does not disturb entry, which is a copy of its own.
  auto& [manifest, entry] = *found;
  auto plaintext = read_content_opt(engine, entry.address, engine.identity_text(), now);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  if (auto refused = reseal_lockout(engine, visibility, fmt::format("migrate {}", path))) {
    return std::unexpected(std::move(*refused));
  }
  auto address = seal_and_store(engine, *plaintext, visibility);
  if (!address) return std::unexpected(std::move(address.error()));
  auto version =
      reseal_add_version(engine, std::move(manifest), path, *address, visibility,
                         fmt::format("migrate {} to {}", path, visibility_debug_text(visibility)));
  if (!version) return std::unexpected(std::move(version.error()));

  // Stays empty for a tier without holders, and the wave is then empty too.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> grantees;
  if (visibility.is_restricted()) {
    for (const std::string& holder : visibility.holders()) {
      if (holder == engine.identity_text()) continue;
      // A name typed twice gets one bundle, not a second file over the first.
      const bool listed = std::any_of(grantees.begin(), grantees.end(),
                                      [&](const auto& grantee) { return grantee.first == holder; });
      // These grants have no expiry. Maroon differs here: it carries over the expiry recorded with
      // the earlier grant.
      if (!listed) grantees.emplace_back(holder, std::nullopt);
    }
  }
  return MigrateResult{reseal_build_wave(engine, *address, grantees, now), *address, *version, {}};
}

// Without a signer this is a forward maroon: the identity is left out of the new content and
// nothing is revoked. With a signer it is a hard maroon, which also queues a signed request that
// the receiver drop its key for the old address.
codec::CodecResult<MaroonResult> maroon_reseal(Engine& engine, std::string_view path,
                                               std::string_view identity, std::uint64_t now,
                                               const codec::IdentityKeypair* signer) {
  if (reseal_head_is_unsigned_work(engine)) {
    return std::unexpected(CodecError::backend(fmt::format(
        "refusing to maroon {} from {}: a working change is in progress, and a maroon signs its "
        "re-seal on top of it, which would sign that work before the finalize gates judge it. "
        "Finalize it first with `varn new`, then run the maroon again.",
        identity, path)));
  }
  release_escrow_wrapper(engine, now);
  auto found = reseal_path_entry(engine, path);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& [manifest, entry] = *found;
  // Kept apart from the new address, because the grant rows and the revocation both refer to the
  // old one.
  const Oid old_address = entry.address;
  auto plaintext = read_content_opt(engine, old_address, engine.identity_text(), now);
  // Any failure to read is reported as unauthorized for the old address, whereas migrate passes
  // the original error on.
  if (!plaintext) return std::unexpected(CodecError::unauthorized(old_address));

  Visibility visibility = entry.visibility;
  if (visibility.is_restricted()) {
    if (visibility.holders().empty()) {
      return std::unexpected(CodecError::backend(fmt::format(
          "cannot maroon '{}': this path's holder list did not travel with it (#521 — names stay "
          "local to the granting repo), so there is no policy here to rewrite. Run `varn maroon` "
          "in the repo that sealed the path.",
          path)));
    }
    std::vector<std::string> kept;
    // With holders me, bob and eve, cutting off eve leaves me and bob. A name that is not on the
    // list changes nothing and is no error. Naming this identity itself leads to the lockout
    // refusal below.
    for (const std::string& holder : visibility.holders()) {
      if (holder != identity) kept.push_back(holder);
    }
    visibility = Visibility::restricted(std::move(kept));
    if (auto refused =
            reseal_lockout(engine, visibility, fmt::format("maroon {} from {}", identity, path))) {
      return std::unexpected(std::move(*refused));
    }
  }

  // The revocation is settled before anything is sealed, so a refused hard maroon leaves the
  // engine as it found it.
  std::optional<codec::MaroonRecord> revocation;
  if (signer != nullptr) {
    const GrantAuditRow* row = grant_record_get(engine.grants, old_address, identity);
    if (row == nullptr || row->grantee_key.is_zero()) {
      return std::unexpected(CodecError::backend(fmt::format(
          "cannot hard-maroon {} from {}: no relay-delivered grant of {} to them is recorded, so "
          "their pubkey is unknown. A revocation travels as a pubkey (never a local name), and a "
          "receiver checks it against the grant record — an unaddressed request could not be "
          "honored by anyone. Use `varn maroon` (forward) instead.",
          identity, path, codec::hex_encode(old_address.span()))));
    }
    codec::MaroonRecord record{old_address, row->grantee_key, signer->public_key, now, {}};
    record.signature = signer->sign(
        codec::maroon_signing_bytes(record.target, record.cut_off, record.signer, record.at));
    // Asked with the finished record, since a record already in the set counts as having room even
    // when the set is full. It has to be asked before sealing, because the offer is made only
    // afterwards.
    if (!purge_set_has_room(engine, record)) {
      return std::unexpected(CodecError::backend(fmt::format(
          "refusing to hard-maroon {0} from {1}: the outgoing purge set already holds {2} records "
          "waiting for the next sync, so the signed revocation would be dropped. Sync to send "
          "them on, then run the maroon again — or use `varn maroon {1} {0}` (forward maroon), "
          "which needs no revocation.",
          identity, path, kPurgeSetCapacity)));
    }
    revocation = std::move(record);
  }

  auto address = seal_and_store(engine, *plaintext, visibility);
  if (!address) return std::unexpected(std::move(address.error()));
  // Offered only once the new content is sealed, so a failed seal sends out no revocation.
  if (revocation) offer_purge(engine, *revocation);
  auto version = reseal_add_version(engine, std::move(manifest), path, *address, visibility,
                                    fmt::format("maroon {} from {}", identity, path));
  if (!version) return std::unexpected(std::move(version.error()));

  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> grantees;
  std::vector<std::string> unnamed;
  // Taken from the recorded grants of the old address and not from the holder list. This keeps
  // each expiry and also reaches grantees of a path whose visibility is not restricted.
  for (const GrantAuditRow& row : grants_for_address(engine.grants, old_address)) {
    if (row.grantee == identity || row.grantee == engine.identity_text()) continue;
    // The length 3 is given because the set contains a NUL, at which a plain literal would end. A
    // name such as team/bob cannot serve as a single file name, so it gets no bundle and is handed
    // back to the caller in unnamed.
    if (row.grantee.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      unnamed.push_back(row.grantee);
      continue;
    }
    grantees.emplace_back(row.grantee, row.expires_at);
  }
  return MaroonResult{reseal_build_wave(engine, *address, grantees, now), *address, *version,
                      std::move(unnamed)};
}

}  // namespace varn::core
