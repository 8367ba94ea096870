#include "varn-core/worktree/transition.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <system_error>

#include "varn-codec/repo_path.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

TransitionResult apply_transition(const fs::path& root, const PathSet& new_paths,
                                  std::span<const std::string> old_paths,
                                  const SameFileTest& same_file) {
  for (const std::string& old : old_paths) {
    if (auto valid = codec::validate_repo_path(old); !valid) {
      return std::unexpected(std::string(valid.error().backend_message()));
    }
  }
  // Case-folded key -> the new paths under it, in new-tree order; built on first need.
  std::optional<std::map<std::string, std::vector<const std::string*>>> by_fold;
  std::vector<std::string> removed;
  for (const std::string& old : old_paths) {
    if (new_paths.contains(old)) continue;
    if (!by_fold) {
      by_fold.emplace();
      for (const std::string& path : new_paths) (*by_fold)[case_fold_key(path)].push_back(&path);
    }
    const std::string* target = nullptr;
    if (auto group = by_fold->find(case_fold_key(old)); group != by_fold->end()) {
      for (const std::string* candidate : group->second) {
        if (same_file(root, old, *candidate)) {
          target = candidate;
          break;
        }
      }
    }
    const auto old_file = path_in_tree(root, old);
    if (!old_file) continue;  // reached through a link: what is there is not the tree's file
    if (target != nullptr) {
      // The new spelling was just written onto this very file: keep it, under the new name.
      const auto target_file = path_in_tree(root, *target);
      if (!target_file) continue;
      std::error_code ec;
      fs::rename(*old_file, *target_file, ec);
      if (ec) {
        return std::unexpected(fmt::format("rename {} to {}: {}", old_file->string(),
                                           target_file->string(), ec.message()));
      }
      continue;
    }
    std::error_code ec;
    const bool gone = fs::remove(*old_file, ec);
    if (ec && !is_not_found_error(ec)) {
      return std::unexpected(fmt::format("remove {}: {}", old_file->string(), ec.message()));
    }
    if (!gone || ec) continue;
    removed.push_back(old);
    prune_empty_parents(root, *old_file);
  }
  return removed;
}

PathSet paths_of(std::span<const WrittenRow> rows) {
  PathSet paths;
  for (const WrittenRow& row : rows) paths.insert(row.path);
  return paths;
}

}  // namespace

TransitionResult apply_tree_to_disk(const fs::path& root, std::span<const WrittenRow> new_rows,
                                    std::span<const std::string> old_paths,
                                    const SameFileTest& same_file) {
  return apply_transition(root, paths_of(new_rows), old_paths, same_file);
}

TransitionResult rewrite_path_map(const fs::path& root, std::span<const WrittenRow> target_entries,
                                  std::span<const std::string> old_paths,
                                  const SameFileTest& same_file) {
  return apply_transition(root, paths_of(target_entries), old_paths, same_file);
}

TransitionResult rewrite_path_map(const fs::path& root, std::span<const std::string> written_paths,
                                  std::span<const std::string> old_paths,
                                  const SameFileTest& same_file) {
  return apply_transition(root, PathSet(written_paths.begin(), written_paths.end()), old_paths,
                          same_file);
}

}  // namespace varn::core
