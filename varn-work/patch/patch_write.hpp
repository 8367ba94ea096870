#pragma once
// Carrying out a patch plan: either every planned write, merge, deletion and rename lands in the
// working tree, or none does. A patch comes from a stranger and its run ends in a capture that may
// still refuse, so the writer remembers what each path it touches held before and can put the
// tree back exactly: a tree holding half a patch is one no change records and no patch describes.
//
// The other road out of a plan: when any row is a conflict, nothing is written to the tree and
// the conflicts are recorded in the position with a stop record, for `conflicts`, `resolve` and
// `apply-patch --continue`/`--abort`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/patch/patch_model.hpp"

namespace varn::work {

struct Workspace;

// What one path of the working tree held when the plan was made: the bytes the planner read
// there, or none when nothing was there. The planner hands one for every row's path and for every
// rename's old path; a path it did not hand is read by the writer before its first write.
struct TreeFileBefore {
  std::string path;
  std::optional<std::string> bytes;
  // The tree already holds what the plan makes of the path (a run of the same patch, killed,
  // wrote it): the writer takes no step there, and a failure puts `bytes` back all the same.
  bool applied = false;
};

// Enough to undo a run of the writer: each path it changed with what it held before (its bytes
// and permission bits) and what the run left there, and the directories it had to create,
// deepest first. A path is put back only while it still holds what the run left: anything else
// there came after the run, and is not the run's to overwrite.
struct TreeUndo {
  struct File {
    std::string path;
    std::optional<std::string> bytes;            // none: nothing was there
    std::optional<std::filesystem::perms> mode;  // a regular file's bits before the run
    std::optional<std::string> left;             // what the run left there; none: nothing
  };
  std::vector<File> files;
  std::vector<std::string> created_dirs;
};

struct WrittenPlan {
  // The paths of the rows written (each write, merge and deletion), in row order; the applied
  // report counts them.
  std::vector<std::string> written;
  // Kept for the caller whose next step (the capture) may still refuse.
  TreeUndo undo;
};

// One step of the writer on the tree, offered to a fault hook just before it is taken.
struct PatchWriteStep {
  enum class Kind : std::uint8_t { kWrite, kRemove, kRename };
  Kind kind = Kind::kWrite;
  std::string_view path;   // the repository path written or removed (the old path of a rename)
  std::size_t number = 0;  // 1 for the run's first step
};
// Answers a system error text to make the step fail with it, or none to let it run; it may also
// change the tree, as another process could between planning and writing.
using PatchWriteFault = std::function<std::optional<std::string>(const PatchWriteStep&)>;

// Who may read the file the writer leaves at a path: the access of its tier.
using PatchFileAccess = std::function<core::TreeFileAccess(std::string_view path)>;

// The ending every error of the writer carries once the tree is back as it was found.
inline constexpr std::string_view kTreePutBack = "; the working tree was put back as it was";

// Writes every row into the working tree: first each write, merge and deletion in row order,
// then each rename's old path (renamed to its new spelling when the two are one file here, kept
// when another row writes it, removed otherwise). Every component of a path is checked for a
// symbolic link again just before it is written, renamed or removed. Refuses before writing
// anything when a row is a conflict or a refusal. On a failure every touched path is put back
// and the error ends with `kTreePutBack` (or says what could not be put back); code `error`.
// Each file is written with the access `access` gives its path.
std::expected<WrittenPlan, CliError> write_planned_rows(const std::filesystem::path& root,
                                                        std::span<const PlannedRow> rows,
                                                        std::span<const TreeFileBefore> before,
                                                        const PatchFileAccess& access,
                                                        const PatchWriteFault& fault = {});

// Undoes a writer's run after a later step failed with `cause` (say, the capture refused): puts
// every path the run changed back and removes the directories the run created, and returns the
// cause with `kTreePutBack` appended, or with what could not be put back. A path that no longer
// holds what the run left there is left as it is, and the error names it.
CliError put_tree_back(const std::filesystem::path& root, const TreeUndo& undo, CliError cause);

// Stops a run whose plan holds conflicts, writing nothing to the working tree: each Conflict
// row's ours is what the version read by default records for the path (refused before anything
// is stored when it records nothing), its theirs is stored sealed under the tier the working
// tree's `.varnattributes` gives the path, the conflicts join the position's, and the stop is
// recorded for "apply-patch" with the patch file as typed and the operation to return to.
std::expected<void, CliError> record_patch_stop(Workspace& workspace,
                                                std::span<const PlannedRow> rows,
                                                std::string_view patch_file,
                                                std::uint32_t op_number);

}  // namespace varn::work
