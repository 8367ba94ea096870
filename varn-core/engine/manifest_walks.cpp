/*
 * Carries a version's manifest to the working tree or into memory, and compares manifests.
 * materialize_version is the main path: it collects what the grantee could read in the previous
 * version, clears the way, writes the new files, works out which old files must stay, and hands
 * the remainder to apply_tree_to_disk. The reading walks test grant_expired before read_plaintext,
 * and the kind of content that comes back decides whether an entry is written, counted as withheld
 * or passed over. The engine is taken as const throughout; the changes happen on disk.
 */
#include "varn-core/engine/manifest_walks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-codec/path_order.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/worktree/tree_paths.hpp"

namespace varn::core {

using codec::CodecError;
using codec::ManifestMap;
using codec::Oid;

namespace {

// The pointer refers to the map inside the graph node, so it is good only while that node stays in
// place. An unknown version becomes NotFound, which both callers pass on.
codec::CodecResult<const ManifestMap*> held_entries(const Engine& engine, const Oid& version) {
  const ChangeNode* node = engine.graph_node(version);
  if (node == nullptr) return std::unexpected(CodecError::not_found(version));
  return &node->manifest.entries();
}

}  // namespace

std::optional<std::vector<std::string>> manifest_diff(const Engine& engine,
                                                      const std::optional<Oid>& base, const Oid& a,
                                                      const Oid& b, std::uint64_t now) {
  const ChangeNode* second = engine.graph_node(b);
  if (second == nullptr) return std::nullopt;
  const ChangeNode* first = engine.graph_node(a);
  if (first == nullptr) return std::nullopt;
  const ManifestMap empty;
  // Points at the local empty map unless a base is named. With no base, a path that b lacks equals
  // the base's absence, so a file missing from b is not reported.
  const ManifestMap* base_entries = &empty;
  if (base) {
    const ChangeNode* node = engine.graph_node(*base);
    if (node == nullptr) return std::nullopt;
    base_entries = &node->manifest.entries();
  }
  // The order of arguments matters: the query reports paths where its first map differs from both
  // others, so b goes first. If the base and a hold X and b holds Y, the path is reported; if a
  // already holds Y too, it is not.
  return three_way_changed_paths(engine, second->manifest.entries(), first->manifest.entries(),
                                 *base_entries, now);
}

codec::CodecResult<std::vector<std::string>> remove_outside_view(const Engine& engine,
                                                                 const Oid& version) {
  std::vector<std::string> removed;
  for (std::string& path : outside_view_paths_on_disk(engine, version, engine.root())) {
    auto gone = remove_tree_file(engine.root(), path);
    if (!gone) {
      // Returning here drops the list of files already removed, though they are gone from disk.
      return std::unexpected(CodecError::backend(
          fmt::format("remove {}: {}", (engine.root() / path).string(), gone.error())));
    }
    // Only the tree's own files go: a path reached through a link is left alone.
    if (*gone != TreeRemoval::kRemoved) continue;
    // Pruning needs the path, so it must come before the move below empties the string.
    prune_empty_parents(engine.root(), path);
    removed.push_back(std::move(path));
  }
  return removed;
}

std::expected<void, std::string> clear_way_for_version(const Engine& engine, const Oid& version,
                                                       std::span<const std::string> old_paths,
                                                       std::string_view grantee,
                                                       std::uint64_t now) {
  const ChangeNode* node = engine.graph_node(version);
  if (node == nullptr) return {};
  const ManifestMap& entries = node->manifest.entries();
  std::vector<std::string> new_paths;
  for (const auto& [path, entry] : entries) {
    if (in_view(engine, path)) new_paths.push_back(path);
  }
  // A path counts as about to be written only if the version holds it and the grantee can read it
  // now. An entry the grantee cannot open therefore does not pass for a replacement of the old
  // file.
  const auto will_write = [&](std::string_view path) {
    const auto entry = entries.find(std::string(path));
    return entry != entries.end() &&
           readable_now(ReadView{engine, now}, entry->second.address, grantee);
  };
  return clear_way_for_tree(engine.root(), new_paths, old_paths, will_write);
}

TreeFileAccess entry_file_access(const Engine& engine, const codec::ManifestEntry& entry) {
  const TreeFileAccess recorded = tree_file_access(entry.visibility);
  // The object's visibility can tighten the recorded access but never loosen it. An entry recorded
  // as Internal whose object is sealed Restricted gets owner-only access, while an entry already
  // owner-only needs no lookup. When the object's visibility is not known, the recorded one
  // stands.
  if (recorded == TreeFileAccess::kOwnerOnly) return recorded;
  const std::optional<codec::Visibility> sealed = engine.object_visibility_of(entry.address);
  return sealed ? tree_file_access(*sealed) : recorded;
}

codec::CodecResult<WrittenTree> write_readable_tree(const Engine& engine, const Oid& version,
                                                    std::string_view grantee, std::uint64_t now,
                                                    const PathSet& already_written) {
  auto entries = held_entries(engine, version);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // A directory the tree needs that is a link refuses the whole write before any file is written,
  // so a refusal leaves the disk as it was rather than showing part of the version. Only a path
  // the grantee could read counts: nothing else would be written there.
  PathSet ways_checked;
  // The first pass only looks. `ways_checked` remembers parent directories found free of links, so
  // many files in one directory cost a single link_above call.
  for (const auto& [path, entry] : **entries) {
    if (!in_view(engine, path) || already_written.contains(path)) continue;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || ways_checked.contains(path.substr(0, slash))) continue;
    const std::optional<std::string> refused = link_above(engine.root(), path);
    if (!refused) {
      ways_checked.insert(path.substr(0, slash));
      continue;
    }
    // A link above this path matters only if the path would be written, so expired, withheld or
    // burned entries do not refuse the write. Their directory is not remembered as clear, and the
    // next path in it is checked again.
    if (grant_expired(engine, entry.address, grantee, now)) continue;
    auto content = read_plaintext(engine, entry.address, now);
    if (!content) return std::unexpected(std::move(content.error()));
    if (content->kind == Content::Kind::kBytes) {
      return std::unexpected(CodecError::backend(*refused));
    }
  }
  WrittenTree tree;
  for (const auto& [path, entry] : **entries) {
    if (!in_view(engine, path)) continue;
    // Tested before `already_written`, so an entry with an expired grant counts as withheld even
    // when its file is already on disk.
    if (grant_expired(engine, entry.address, grantee, now)) {
      ++tree.withheld;
      continue;
    }
    if (already_written.contains(path)) {
      // The bytes stay, but a file the user made for owner-only content is made private too. The
      // entry's own tier decides here: reading every object of a large capture again only to
      // learn what the capture just sealed it at would cost each `new` the whole tree.
      if (tree_file_access(entry.visibility) == TreeFileAccess::kOwnerOnly) {
        if (auto restricted = restrict_tree_file(engine.root(), path); !restricted) {
          return std::unexpected(CodecError::backend(
              fmt::format("chmod {}: {}", (engine.root() / path).string(), restricted.error())));
        }
      }
      // The row is needed although nothing was written: without it unwritten_old_paths could take
      // the path for one that could not be opened and report it as left in place.
      tree.rows.push_back(WrittenRow{path, entry.visibility});
      continue;
    }
    auto content = read_plaintext(engine, entry.address, now);
    if (!content) return std::unexpected(std::move(content.error()));
    if (content->kind == Content::Kind::kWithheld) ++tree.withheld;
    // Withheld content was counted just above; any other kind without bytes is passed over
    // uncounted.
    if (content->kind != Content::Kind::kBytes) continue;
    if (auto written =
            write_tree_file(engine.root(), path, content->bytes, entry_file_access(engine, entry));
        !written) {
      return std::unexpected(CodecError::backend(std::move(written.error())));
    }
    tree.rows.push_back(WrittenRow{path, entry.visibility});
  }
  return tree;
}

std::vector<std::string> unwritten_old_paths(const Engine& engine, const Oid& version,
                                             std::span<const WrittenRow> rows,
                                             std::span<const std::string> old_paths) {
  std::vector<std::string> unwritten;
  const ChangeNode* node = engine.graph_node(version);
  if (node == nullptr || old_paths.empty()) return unwritten;
  const ManifestMap& entries = node->manifest.entries();
  PathSet written;
  // Rows from write_readable_tree arrive in the manifest's order, which suits the end hint. A
  // wrong hint would cost time, not correctness.
  for (const WrittenRow& row : rows) written.insert(written.end(), row.path);
  for (const std::string& path : old_paths) {
    // A path gone from the version is not listed here, so the transition can still remove its
    // file.
    if (!entries.contains(path) || !in_view(engine, path) || written.contains(path)) continue;
    unwritten.push_back(path);
  }
  // `old_paths` may arrive in any order, so path order is restored here.
  std::ranges::sort(unwritten, [](const std::string& a, const std::string& b) {
    return codec::compare_paths(a, b) < 0;
  });
  return unwritten;
}

codec::CodecResult<WrittenTree> materialize_version(const Engine& engine,
                                                    const std::optional<Oid>& previous,
                                                    const Oid& version, std::string_view grantee,
                                                    std::uint64_t now,
                                                    const PathSet& already_written) {
  std::vector<std::string> old_paths;
  if (previous) {
    old_paths = readable_manifest_paths(engine, *previous, grantee, now);
    if (auto cleared = clear_way_for_version(engine, version, old_paths, grantee, now); !cleared) {
      return std::unexpected(CodecError::backend(std::move(cleared.error())));
    }
  }
  auto written = write_readable_tree(engine, version, grantee, now, already_written);
  // A failed write returns before any old file is handed over for removal. Without a previous
  // version there is nothing to remove, and `left_in_place` stays empty.
  if (!written || !previous) return written;
  written->left_in_place = unwritten_old_paths(engine, version, written->rows, old_paths);
  if (!written->left_in_place.empty()) {
    const PathSet kept(written->left_in_place.begin(), written->left_in_place.end());
    // Kept paths must leave `old_paths`, or the applier would see them as dropped by the new
    // version. Say the old tree showed a, b and c, and the version holds a readable, b withheld
    // and no c: the rows are {a}, b is kept, and the applier gets {a, c}, so c alone is missing
    // from the rows.
    std::erase_if(old_paths, [&](const std::string& path) { return kept.contains(path); });
  }
  if (auto applied = apply_tree_to_disk(engine.root(), written->rows, old_paths); !applied) {
    return std::unexpected(CodecError::backend(std::move(applied.error())));
  }
  return written;
}

codec::CodecResult<ReadTree> manifest_status_rows(const Engine& engine, const Oid& version,
                                                  std::string_view grantee, std::uint64_t now) {
  auto entries = held_entries(engine, version);
  if (!entries) return std::unexpected(std::move(entries.error()));
  ReadTree tree;
  for (const auto& [path, entry] : **entries) {
    if (grant_expired(engine, entry.address, grantee, now)) {
      ++tree.withheld;
      continue;
    }
    auto content = read_plaintext(engine, entry.address, now);
    if (!content) return std::unexpected(std::move(content.error()));
    // Anything without bytes counts as withheld here, burned content included, so this total can
    // be higher than the one write_readable_tree gives for the same version.
    if (content->kind == Content::Kind::kBytes) {
      tree.rows.emplace_back(path, std::move(content->bytes));
    } else {
      ++tree.withheld;
    }
  }
  return tree;
}

}  // namespace varn::core
