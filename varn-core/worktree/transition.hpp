#pragma once
// Moving the working tree between two recorded trees. Before the new tree's files are written,
// the old tree's files that stand in their way are cleared; once they are written, the paths the
// old tree had put on disk and the new one no longer holds are taken off disk, and the
// directories that leaves empty are pruned. Where the file system ignores
// letter case, an old spelling that names the same file as a new one (`README` to `readme`) is
// renamed to the new spelling instead, so the file keeps the new content under the new name.
//
// Nothing here writes content or touches a path the new tree holds, and nothing is removed or
// renamed through a symbolic link below the root.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/visibility.hpp"
#include "varn-core/worktree/tree_paths.hpp"

namespace varn::core {

// One file a materialization wrote: its repository path and the entry's visibility.
struct WrittenRow {
  std::string path;
  codec::Visibility visibility;
  bool operator==(const WrittenRow&) const = default;
};

// Whether two repository paths name one file under the root; the applier asks it of an old path
// and each new path with the same case-folded key. A test may stand in for the file system.
using SameFileTest =
    std::function<bool(const std::filesystem::path& root, std::string_view a, std::string_view b)>;

// The old paths actually removed, in the order processed, or the failure text ("remove {}: {}"
// or "rename {} to {}: {}"); what was done before a failure stays done. An old path that is not a
// valid repository path is refused before anything is touched; one whose way passes through a
// symbolic link is left alone; one already gone is not listed; one that is now a directory of the
// new tree is left to it. Only files and links are removed: any other directory at an old path is
// a "remove" failure.
using TransitionResult = std::expected<std::vector<std::string>, std::string>;

// From the old tree's paths to the rows a materialization just wrote.
TransitionResult apply_tree_to_disk(const std::filesystem::path& root,
                                    std::span<const WrittenRow> new_rows,
                                    std::span<const std::string> old_paths,
                                    const SameFileTest& same_file = same_file_on_disk);
// The same, from the target tree's entries as a caller's own write step produced them.
TransitionResult rewrite_path_map(const std::filesystem::path& root,
                                  std::span<const WrittenRow> target_entries,
                                  std::span<const std::string> old_paths,
                                  const SameFileTest& same_file = same_file_on_disk);
// The same, from the paths a pick just wrote.
TransitionResult rewrite_path_map(const std::filesystem::path& root,
                                  std::span<const std::string> written_paths,
                                  std::span<const std::string> old_paths,
                                  const SameFileTest& same_file = same_file_on_disk);

// Whether the new tree will write a path; asked only of a path something else stands in the way
// of.
using WillWrite = std::function<bool(std::string_view path)>;

// Before a new tree is written where an old one stands, clears the old tree out of its way: the
// old tree's files that stand where the new tree needs a directory (`a` before `a/b`), and the
// old tree's files below a path where the new tree puts a file (`d/f` before `d`), with the
// directories that leaves empty. Only paths of `old_paths` that the new tree does not hold are
// removed. Anything else in the way of a path the new tree will write (an untracked file, a
// link) is refused, naming both paths, before anything is removed.
std::expected<void, std::string> clear_way_for_tree(const std::filesystem::path& root,
                                                    std::span<const std::string> new_paths,
                                                    std::span<const std::string> old_paths,
                                                    const WillWrite& will_write);

}  // namespace varn::core
