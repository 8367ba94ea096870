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
  bool held = false;
  engine.graph_for_each_version([&](const Oid&, const std::optional<codec::ChangeId>& change,
                                    std::span<const Oid>) { held = held || change == id; });
  return held || std::ranges::any_of(stored, carries);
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

CodecResult<Oid> add_version_plain(Engine& engine, VersionContent content,
                                   std::optional<codec::ChangeId>& change_id,
                                   std::span<const Oid> predecessors) {
  return add_version(engine, std::move(content), change_id, predecessors, {});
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
                                            std::string_view message, PreviewId want_id) {
  const Engine& engine = view.engine;

  // The captured paths in path order, a later entry of a path standing for it alone. A capture
  // lists them in that order already, which costs one comparison per path to confirm; the merges
  // below then pair them with the base's entries without a lookup per path.
  std::vector<const CapturedEntry*> ordered;
  ordered.reserve(captured.size());
  for (const CapturedEntry& entry : captured) ordered.push_back(&entry);
  const auto path_less = [](const CapturedEntry* a, const CapturedEntry* b) {
    return codec::compare_paths(a->path, b->path) < 0;
  };
  if (!std::ranges::is_sorted(ordered, path_less)) std::ranges::stable_sort(ordered, path_less);
  {
    std::vector<const CapturedEntry*> unique;
    unique.reserve(ordered.size());
    for (const CapturedEntry* entry : ordered) {
      if (!unique.empty() && codec::paths_equal(unique.back()->path, entry->path)) {
        unique.back() = entry;
      } else {
        unique.push_back(entry);
      }
    }
    ordered = std::move(unique);
  }

  const std::vector<const CapturedEntry*> matched = unchanged_by_recorded_hash(engine, captured);
  const std::set<const CapturedEntry*> matched_set(matched.begin(), matched.end());
  PathSet unchanged;
  std::vector<const CapturedEntry*> changed;  // path order
  changed.reserve(ordered.size());
  // A file still showing the bytes it held before an ingest is no edit: a recording keeps what the
  // base records there, so the preview must not count it as a change either.
  const auto stale_copy = [&](const CapturedEntry* entry) {
    if (engine.burned_disk_paths.contains(entry->path)) return true;
    if (engine.stale_disk_paths.empty()) return false;
    const auto record = engine.stale_disk_paths.find(entry->path);
    return record != engine.stale_disk_paths.end() && record->second.first == entry->content_digest;
  };
  for (const CapturedEntry* entry : ordered) {
    if ((!matched_set.empty() && matched_set.contains(entry)) || stale_copy(entry)) {
      unchanged.insert(unchanged.end(), entry->path);
    } else {
      changed.push_back(entry);
    }
  }

  // Hashing the id copies every changed path: a caller that shows no id for an unchanged tree
  // pays for it only once the tree is known to differ.
  const auto finish = [&](bool unchanged) -> CodecResult<VersionPreview> {
    if (unchanged && want_id == PreviewId::kWhenChanged) return VersionPreview{Oid{}, true};
    const std::vector<Oid> parents = base ? std::vector<Oid>{*base} : engine.graph_heads();
    codec::ManifestMap hashed;
    for (const CapturedEntry* entry : changed) {
      hashed.emplace_hint(hashed.end(), entry->path,
                          codec::ManifestEntry{entry->content_digest, entry->visibility});
    }
    auto id = codec::compute_version_id(engine.author_key, message, parents, hashed, {});
    if (!id) return std::unexpected(std::move(id.error()));
    return VersionPreview{*id, unchanged};
  };

  if (!base) return finish(captured.empty());
  const ChangeNode* held = engine.graph_node(*base);
  if (held == nullptr) return finish(changed.empty());

  // One walk over the base's entries and the changed paths, both in path order: a changed path
  // the base lacks is a difference, and each base entry not known unchanged must be checked.
  struct PreviewCheck {
    const codec::ManifestEntry* entry = nullptr;
    const CapturedEntry* now = nullptr;  // none: the capture does not hold the path
    bool opened = false;
    // Not opened because the store cannot give the object, not because this identity may not
    // read it: nothing can be told of the path.
    bool broken = false;
    Oid digest;
  };
  const codec::ManifestMap& entries = held->manifest.entries();
  std::vector<PreviewCheck> checks;
  checks.reserve(entries.size());
  auto next_changed = changed.begin();
  for (const auto& [path, entry] : entries) {
    const CapturedEntry* now = nullptr;
    while (next_changed != changed.end()) {
      const int c = codec::compare_paths((*next_changed)->path, path);
      if (c > 0) break;
      if (c < 0) return finish(false);
      now = *next_changed++;
      break;
    }
    const bool off_disk = (engine.view_matcher && !(*engine.view_matcher)(path)) ||
                          (!engine.never_materialized_paths.empty() &&
                           engine.never_materialized_paths.contains(path));
    if (off_disk && now == nullptr) continue;
    if (!unchanged.empty() && unchanged.contains(path)) continue;
    checks.push_back(PreviewCheck{&entry, now, false, false, {}});
  }
  if (next_changed != changed.end()) return finish(false);

  // What one check says once its digest is known, or its object failed to open: whether the path
  // is the same on disk as in the base.
  const auto same = [](const PreviewCheck& check) {
    // A damaged or missing object is never taken for an unchanged path: the comparison that
    // follows names it.
    if (!check.opened) return check.now == nullptr && !check.broken;
    // The same seal spelled another way (a bundle's entry names no holders) is what a recording
    // keeps as it stands.
    return check.now != nullptr && check.digest == check.now->content_digest &&
           codec::visibility_same_seal(check.entry->visibility, check.now->visibility);
  };
  // The digests the position already knows answer without opening anything. Content this
  // position sealed under a running embargo cannot be opened before its time; the digest its
  // capture noted of the bytes it took from this disk answers for it, as it does for the capture,
  // or the author's own file would read as an edit until the embargo ends.
  std::vector<std::size_t> to_open;
  std::vector<Oid> addresses;
  addresses.reserve(checks.size());
  for (const PreviewCheck& check : checks) addresses.push_back(check.entry->address);
  std::vector<std::optional<Oid>> known_digests = known_content_digests(view, addresses);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    PreviewCheck& check = checks[i];
    std::optional<Oid>& known = known_digests[i];
    if (!known) known = escrowed_content_digest(view, check.entry->address);
    if (known) {
      check.opened = true;
      check.digest = *known;
      if (!same(check)) return finish(false);
    } else {
      to_open.push_back(i);
    }
  }
  // The rest is opened, spread over the cores a slice at a time, so the first difference still
  // ends the walk early in a tree with edits.
  constexpr std::size_t kPreviewSlice = 4096;
  for (std::size_t start = 0; start < to_open.size(); start += kPreviewSlice) {
    const std::size_t end = std::min(to_open.size(), start + kPreviewSlice);
    parallel_for(end - start, [&](std::size_t k) {
      PreviewCheck& check = checks[to_open[start + k]];
      auto digest = open_content_digest(view, check.entry->address);
      if (!digest) {
        check.broken = !withheld_from_identity(engine, check.entry->address, digest.error());
        return;
      }
      check.opened = true;
      check.digest = *digest;
    });
    for (std::size_t k = start; k < end; ++k) {
      if (!same(checks[to_open[k]])) return finish(false);
    }
  }
  return finish(true);
}

}  // namespace varn::core
