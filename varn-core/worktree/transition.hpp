#pragma once
// The second half of moving the working tree between two recorded trees: once the new tree's
// files are written, the paths the old tree had put on disk and the new one no longer holds are
// taken off disk, and the directories that leaves empty are pruned. Where the file system ignores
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
// symbolic link is left alone; one already gone is not listed.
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

}  // namespace varn::core
