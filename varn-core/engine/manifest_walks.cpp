#include "varn-core/engine/manifest_walks.hpp"

#include <fmt/format.h>

#include <system_error>

#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/worktree/tree_paths.hpp"

namespace varn::core {

using codec::CodecError;
using codec::ManifestMap;
using codec::Oid;

namespace {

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
  const ManifestMap* base_entries = &empty;
  if (base) {
    const ChangeNode* node = engine.graph_node(*base);
    if (node == nullptr) return std::nullopt;
    base_entries = &node->manifest.entries();
  }
  return three_way_changed_paths(engine, second->manifest.entries(), first->manifest.entries(),
                                 *base_entries, now);
}

codec::CodecResult<std::vector<std::string>> remove_outside_view(const Engine& engine,
                                                                 const Oid& version) {
  std::vector<std::string> removed;
  for (std::string& path : outside_view_paths_on_disk(engine, version, engine.root())) {
    // Only the tree's own directories are walked: a path reached through a link is left alone.
    const auto file = path_in_tree(engine.root(), path);
    if (!file) continue;
    std::error_code ec;
    const bool gone = std::filesystem::remove(*file, ec);
    if (ec && !is_not_found_error(ec)) {
      return std::unexpected(
          CodecError::backend(fmt::format("remove {}: {}", file->string(), ec.message())));
    }
    if (!gone || ec) continue;
    prune_empty_parents(engine.root(), *file);
    removed.push_back(std::move(path));
  }
  return removed;
}

codec::CodecResult<WrittenTree> write_readable_tree(const Engine& engine, const Oid& version,
                                                    std::string_view grantee, std::uint64_t now,
                                                    const PathSet& already_written) {
  auto entries = held_entries(engine, version);
  if (!entries) return std::unexpected(std::move(entries.error()));
  WrittenTree tree;
  for (const auto& [path, entry] : **entries) {
    if (!in_view(engine, path)) continue;
    if (grant_expired(engine, entry.address, grantee, now)) {
      ++tree.withheld;
      continue;
    }
    if (already_written.contains(path)) {
      tree.rows.push_back(WrittenRow{path, entry.visibility});
      continue;
    }
    auto content = read_plaintext(engine, entry.address, now);
    if (!content) return std::unexpected(std::move(content.error()));
    if (content->kind == Content::Kind::kWithheld) ++tree.withheld;
    if (content->kind != Content::Kind::kBytes) continue;
    if (auto written = write_tree_file(engine.root(), path, content->bytes); !written) {
      return std::unexpected(CodecError::backend(std::move(written.error())));
    }
    tree.rows.push_back(WrittenRow{path, entry.visibility});
  }
  return tree;
}

codec::CodecResult<WrittenTree> materialize_version(const Engine& engine,
                                                    const std::optional<Oid>& previous,
                                                    const Oid& version, std::string_view grantee,
                                                    std::uint64_t now) {
  auto written = write_readable_tree(engine, version, grantee, now, {});
  if (!written || !previous) return written;
  const std::vector<std::string> old_paths =
      readable_manifest_paths(engine, *previous, grantee, now);
  if (auto applied = apply_tree_to_disk(engine.root(), written->rows, old_paths); !applied) {
    return std::unexpected(CodecError::backend(std::move(applied.error())));
  }
  return written;
}

codec::CodecResult<ReadTree> read_readable_tree(const Engine& engine, const Oid& version,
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
    if (content->kind == Content::Kind::kBytes) {
      tree.rows.emplace_back(path, std::move(content->bytes));
    } else {
      ++tree.withheld;
    }
  }
  return tree;
}

}  // namespace varn::core
