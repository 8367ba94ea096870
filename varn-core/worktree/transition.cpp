#include "varn-core/worktree/transition.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "varn-codec/repo_path.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

// Whether the set holds a path below `dir`: in path order they follow it at once.
bool holds_below(const PathSet& paths, std::string_view dir) {
  const auto next = paths.upper_bound(dir);
  return next != paths.end() && next->size() > dir.size() && next->starts_with(dir) &&
         (*next)[dir.size()] == '/';
}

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
    // Cleared before the new tree was written, and now a directory of it.
    if (holds_below(new_paths, old)) continue;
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
    if (target != nullptr) {
      // The new spelling was just written onto this very file: keep it, under the new name.
      auto renamed = rename_tree_file(root, old, *target);
      if (!renamed) {
        return std::unexpected(fmt::format("rename {} to {}: {}", (root / old).string(),
                                           (root / *target).string(), renamed.error()));
      }
      continue;
    }
    auto gone = remove_tree_file(root, old);
    if (!gone) {
      return std::unexpected(fmt::format("remove {}: {}", (root / old).string(), gone.error()));
    }
    // A path already gone is not listed; one reached through a link is not the tree's file.
    if (*gone != TreeRemoval::kRemoved) continue;
    removed.push_back(old);
    prune_empty_parents(root, old);
  }
  return removed;
}

// What stands in the way of writing one new path, found on disk before anything is written.
struct Obstacles {
  PathSet old_files;   // old tree files to remove
  PathSet dirs;        // directories to take away once emptied, where new files go
  std::string in_way;  // the first thing the old tree does not account for; empty when none
};

// Whether the old tree accounts for the path and the new one does not hold it: the only paths
// clearing may remove.
bool removable(const PathSet& old_paths, const PathSet& new_paths, const std::string& path) {
  return old_paths.contains(path) && !new_paths.contains(path);
}

// Everything below a directory that stands where a new file goes: the old tree's files are
// taken, with the directories; the first other entry is what is in the way.
void collect_below(const fs::path& root, const std::string& dir, const PathSet& old_paths,
                   const PathSet& new_paths, Obstacles& found) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root / dir, fs::directory_options::none, ec);
  if (ec) {
    found.in_way = dir;
    return;
  }
  found.dirs.insert(dir);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      found.in_way = dir;
      return;
    }
    const std::string path = dir + "/" + it->path().lexically_relative(root / dir).generic_string();
    std::error_code status_error;
    if (new_paths.contains(path)) continue;  // the writer judges what the new tree holds
    if (it->is_directory(status_error) && !it->is_symlink(status_error)) {
      found.dirs.insert(path);
    } else if (removable(old_paths, new_paths, path)) {
      found.old_files.insert(path);
    } else {
      found.in_way = path;
      return;
    }
  }
}

// Directories above new paths, as the disk shows them before anything is removed: many new
// paths share each one, so each is looked at once.
struct WayCache {
  PathSet directories;  // real directories
  PathSet absent;       // nothing there, so nothing below either
};

// What stands on the way of one new path: each directory above it must be a real directory
// (or absent), and the path itself must not be a directory.
Obstacles obstacles_of(const fs::path& root, const std::string& path, const PathSet& old_paths,
                       const PathSet& new_paths, WayCache& cache) {
  Obstacles found;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    const bool last = end == std::string::npos;
    const std::string prefix = path.substr(0, last ? path.size() : end);
    start = end + 1;
    if (!last && cache.directories.contains(prefix)) continue;
    if (cache.absent.contains(prefix)) return found;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root / prefix, ec);
    if (ec || !fs::exists(status)) {
      if (!last) cache.absent.insert(prefix);
      return found;
    }
    const bool directory = fs::is_directory(status);
    if (last) {
      if (directory) collect_below(root, prefix, old_paths, new_paths, found);
      return found;
    }
    if (directory) {
      cache.directories.insert(prefix);
      continue;
    }
    // One the new tree holds as well is not the old tree's to clear; the writer judges it.
    if (new_paths.contains(prefix)) return found;
    if (removable(old_paths, new_paths, prefix)) {
      found.old_files.insert(prefix);
    } else {
      found.in_way = prefix;
    }
    return found;
  }
}

PathSet paths_of(std::span<const WrittenRow> rows) {
  PathSet paths;
  for (const WrittenRow& row : rows) paths.insert(row.path);
  return paths;
}

}  // namespace

std::expected<void, std::string> clear_way_for_tree(const fs::path& root,
                                                    std::span<const std::string> new_paths,
                                                    std::span<const std::string> old_paths,
                                                    const WillWrite& will_write) {
  const PathSet olds(old_paths.begin(), old_paths.end());
  const PathSet news(new_paths.begin(), new_paths.end());
  PathSet old_files;
  PathSet dirs;
  WayCache cache;
  // Everything is looked at before anything is removed, so a refusal leaves the disk as it was.
  for (const std::string& path : new_paths) {
    if (!codec::validate_repo_path(path)) continue;  // the writer refuses it in its own words
    Obstacles found = obstacles_of(root, path, olds, news, cache);
    if (!found.in_way.empty()) {
      if (!will_write(path)) continue;
      return std::unexpected(fmt::format(
          "cannot write {}: {} stands in its way, and the tree being replaced does not record "
          "it — move it aside, then re-run",
          path, found.in_way));
    }
    old_files.merge(found.old_files);
    dirs.merge(found.dirs);
  }
  for (const std::string& file : old_files) {
    auto gone = remove_tree_file(root, file);
    if (!gone) {
      return std::unexpected(fmt::format("remove {}: {}", (root / file).string(), gone.error()));
    }
    if (*gone == TreeRemoval::kRemoved) prune_empty_parents(root, file);
  }
  // Deepest first, so each directory is empty by the time it is reached.
  for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) prune_empty_dir(root, *dir);
  return {};
}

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
