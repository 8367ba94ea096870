#pragma once
// `varn restore [--source <selector>] <path>... [-p] [--dry-run] [--delete-absent]`: named
// working-tree files returned to recorded content, whole or hunk by hunk. Nothing is recorded,
// and the run decides all or nothing before its first write: one refused path and nothing at all
// is written.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/history/hunkpick.hpp"
#include "varn-work/position/path_policy.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct RestoreFlags {
  std::optional<std::string> source;  // the selector text
  bool dry_run = false;
  bool delete_absent = false;
};

// The body: the report text, or the refusal. With a picker the planned paths are offered hunk by
// hunk and the chosen hunks are the ones discarded.
std::expected<std::string, CliError> restore_paths(Workspace& workspace,
                                                   std::span<const std::string> paths,
                                                   const RestoreFlags& flags,
                                                   const std::optional<HunkQuestion>& picker);

// Makes the write of this one path fail as a full disk would, for the tests of a run that stops
// part-way (everything a run can see coming is refused before its first write); none restores
// normal writing.
void fail_restore_write_for_testing(std::optional<std::string> path);

}  // namespace varn::cli
