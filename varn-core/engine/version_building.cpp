#include "varn-core/engine/version_building.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/parallel.hpp"

namespace varn::core {

using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

// Builds and inserts one node. The author, time and change-id rules are the caller's: this only
// hashes what it is given.
CodecResult<Oid> insert_built(Engine& engine, VersionContent content,
                              const std::optional<codec::PublicKey>& author,
                              std::optional<codec::ChangeId> change_id,
                              std::vector<Oid> predecessors,
                              std::optional<std::uint64_t> authored_at,
                              std::vector<codec::RenamePair> path_pairs) {
  auto id = codec::compute_version_id(author, content.message, content.parents, content.manifest,
                                      predecessors);
  if (!id) return std::unexpected(std::move(id.error()));
  ChangeNode node;
  node.version_id = *id;
  node.parents = std::move(content.parents);
  node.message = std::move(content.message);
  node.manifest = codec::Manifest(std::move(content.manifest));
  node.author_key = author;
  node.change_id = change_id;
  node.predecessors = std::move(predecessors);
  node.authored_at = authored_at;
  node.path_pairs = std::move(path_pairs);
  engine.insert_version(std::move(node));
  return *id;
}

}  // namespace

std::optional<codec::ChangeId> mint_change_id_if_identity(const Engine& engine) {
  if (!engine.author_key) return std::nullopt;
  return codec::mint_change_id();
}

std::optional<codec::ChangeId> mint_change_id_if_graph(const Engine& engine) {
  if (engine.graph_withheld()) return std::nullopt;
  codec::ChangeId id = codec::mint_change_id();
  while (change_id_taken(engine, {}, id)) id = codec::mint_change_id();
  return id;
}

bool change_id_taken(const Engine& engine, std::span<const ChangeNode> stored,
                     const codec::ChangeId& id) {
  engine.check_graph();
  const auto carries = [&](const ChangeNode& node) { return node.change_id == id; };
  const NodeMap& held = engine.change_graph().nodes;
  return std::ranges::any_of(held, [&](const auto& entry) { return carries(entry.second); }) ||
         std::ranges::any_of(stored, carries);
}

CodecResult<Oid> add_version(Engine& engine, VersionContent content,
                             std::optional<codec::ChangeId>& change_id,
                             std::span<const Oid> predecessors,
                             std::vector<codec::RenamePair> path_pairs) {
  std::vector<Oid> sorted = codec::sorted_unique_ids(predecessors);
  // The id is computed before anything is minted, so a refusal leaves the slot untouched.
  auto id = codec::compute_version_id(engine.author_key, content.message, content.parents,
                                      content.manifest, sorted);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!change_id) change_id = mint_change_id_if_identity(engine);
  std::optional<std::uint64_t> authored_at;
  if (engine.author_key) authored_at = now_secs();
  return insert_built(engine, std::move(content), engine.author_key, change_id, std::move(sorted),
                      authored_at, codec::normalize_rename_pairs(path_pairs));
}

CodecResult<Oid> add_version_default(Engine& engine, VersionContent content) {
  std::optional<codec::ChangeId> slot;
  return add_version(engine, std::move(content), slot, {}, {});
}

CodecResult<Oid> add_version_refit(Engine& engine, VersionContent content,
                                   std::optional<codec::ChangeId>& change_id) {
  return add_version(engine, std::move(content), change_id, {}, {});
}

CodecResult<Oid> amend_version(Engine& engine, const Oid& id) {
  const ChangeNode* held = engine.graph_node(id);
  if (held == nullptr) return std::unexpected(CodecError::not_found(id));
  VersionContent content{held->parents, held->message, held->manifest.entries()};
  std::optional<codec::ChangeId> slot = held->change_id;
  const Oid predecessor = id;
  return add_version(engine, std::move(content), slot, std::span<const Oid>(&predecessor, 1), {});
}

CodecResult<std::pair<Oid, Oid>> record_resolution_version(Engine& engine,
                                                           ResolutionRecord record) {
  std::optional<codec::ChangeId> slot;
  auto id = add_version(engine, std::move(record.content), slot, {}, {});
  if (!id) return std::unexpected(std::move(id.error()));
  engine.conflicts.erase(record.path);
  engine.resolved.insert_or_assign(record.path,
                                   ConflictRecord{record.base, record.resolved, record.theirs});
  return std::pair{*id, record.resolved};
}

CodecResult<Oid> import_foreign_version(Engine& engine, VersionContent content) {
  return insert_built(engine, std::move(content), std::nullopt, std::nullopt, {}, std::nullopt, {});
}

CodecResult<void> set_change_signature(Engine& engine, const Oid& id,
                                       const codec::Signature& signature) {
  if (!engine.set_signature(id, signature)) {
    return std::unexpected(
        CodecError::backend("cannot sign unknown change " + codec::oid_short_hex(id)));
  }
  return {};
}

CodecResult<void> sign_version(Engine& engine, const Oid& id,
                               const codec::IdentityKeypair& identity) {
  const ChangeNode* held = engine.graph_node(id);
  if (held == nullptr) {
    return std::unexpected(
        CodecError::backend("cannot sign unknown change " + codec::oid_short_hex(id)));
  }
  ChangeNode copy = clone_change_node(*held);
  if (auto signed_node = codec::sign_change_node(copy, identity); !signed_node) {
    return std::unexpected(std::move(signed_node.error()));
  }
  // Signing recomputes the id under the identity's key: a version authored under another key (or
  // none) would come out as a different version, and its signature would never verify.
  if (copy.version_id != id) {
    return std::unexpected(CodecError::backend("cannot sign change " + codec::oid_short_hex(id) +
                                               ": it was not authored under this identity's key"));
  }
  return set_change_signature(engine, id, *copy.signature);
}

CodecResult<VersionPreview> preview_version(const ReadView& view, const std::optional<Oid>& base,
                                            std::span<const CapturedEntry> captured,
                                            std::string_view message) {
  const Engine& engine = view.engine;

  const std::vector<const CapturedEntry*> matched = unchanged_by_recorded_hash(engine, captured);
  const std::set<const CapturedEntry*> matched_set(matched.begin(), matched.end());
  PathSet unchanged;
  std::map<std::string, const CapturedEntry*, codec::PathLess> changed;
  for (const CapturedEntry& entry : captured) {
    if (matched_set.contains(&entry)) {
      unchanged.insert(entry.path);
    } else {
      changed.insert_or_assign(entry.path, &entry);
    }
  }

  const std::vector<Oid> parents = base ? std::vector<Oid>{*base} : engine.graph_heads();
  codec::ManifestMap hashed;
  for (const auto& [path, entry] : changed) {
    hashed.emplace(path, codec::ManifestEntry{entry->content_digest, entry->visibility});
  }
  auto id = codec::compute_version_id(engine.author_key, message, parents, hashed, {});
  if (!id) return std::unexpected(std::move(id.error()));

  if (!base) return VersionPreview{*id, captured.empty()};
  const ChangeNode* held = engine.graph_node(*base);
  if (held == nullptr) return VersionPreview{*id, changed.empty()};

  const codec::ManifestMap& entries = held->manifest.entries();
  for (const auto& [path, _] : changed) {
    if (!entries.contains(path)) return VersionPreview{*id, false};
  }
  // The base entries whose object must be opened to tell, in manifest order.
  struct PreviewCheck {
    const codec::ManifestEntry* entry = nullptr;
    const CapturedEntry* now = nullptr;  // none: the capture does not hold the path
    bool opened = false;
    Oid digest;
  };
  std::vector<PreviewCheck> checks;
  for (const auto& [path, entry] : entries) {
    auto in_capture = changed.find(path);
    const bool is_changed = in_capture != changed.end();
    const bool off_disk = (engine.view_matcher && !(*engine.view_matcher)(path)) ||
                          engine.never_materialized_paths.contains(path);
    if (off_disk && !is_changed) continue;
    if (unchanged.contains(path)) continue;
    checks.push_back(PreviewCheck{&entry, is_changed ? in_capture->second : nullptr, false, {}});
  }
  // Opening is spread over the cores a slice at a time, so the first difference still ends the
  // walk early in a tree with edits.
  constexpr std::size_t kPreviewSlice = 4096;
  for (std::size_t start = 0; start < checks.size(); start += kPreviewSlice) {
    const std::size_t end = std::min(checks.size(), start + kPreviewSlice);
    parallel_for(end - start, [&](std::size_t k) {
      PreviewCheck& check = checks[start + k];
      auto plain = read_content(view, check.entry->address, engine.identity_text());
      if (!plain) return;
      check.opened = true;
      check.digest = codec::crypto::blake3(*plain);
    });
    for (std::size_t i = start; i < end; ++i) {
      const PreviewCheck& check = checks[i];
      if (!check.opened) {
        if (check.now != nullptr) return VersionPreview{*id, false};
        continue;
      }
      if (check.now == nullptr) return VersionPreview{*id, false};
      if (check.digest != check.now->content_digest ||
          check.entry->visibility != check.now->visibility) {
        return VersionPreview{*id, false};
      }
    }
  }
  return VersionPreview{*id, true};
}

}  // namespace varn::core
