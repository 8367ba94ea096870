#pragma once
// Private scratch directories that hold decrypted content for a child process to read (a merge
// tool's sides, a pipeline's version tree). Each is created afresh, owner-only, never through a
// link, and named after the process that made it, so a later run (or `varn gc`) can tell the
// directories of runs killed outright from those of runs still going and take the former away.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "varn-core/engine/sweep.hpp"

namespace varn::work {

// The shape of a run's directory name: the prefix, then `fields` decimal numbers split by "-",
// the first being the process id of the run that made it.
struct ScratchNaming {
  std::string_view prefix;
  std::size_t fields = 2;
};

// The process id a directory name carries, for a name of exactly the naming's shape.
std::optional<pid_t> scratch_dir_owner(std::string_view name, const ScratchNaming& naming);

// Whether the run that named its directory for `pid` has ended. A process id taken again by
// another process keeps the directory until that one ends too.
bool scratch_run_ended(pid_t pid);

// The bytes of the regular files below the directory.
std::uint64_t scratch_dir_bytes(const std::filesystem::path& dir);

// Removes the directory and everything below it, giving back first any permission a child took
// from the directories in it (never through a link). A directory already gone is no failure.
std::error_code remove_scratch_dir(const std::filesystem::path& dir);

// Creates the leaf `make_name()` names inside `parent` with mode 0700, never through a link; a
// name already taken (by anything, a planted link included) moves on to the next name. The error
// is the path that failed and the system's error.
struct ScratchCreateError {
  std::filesystem::path path;
  std::error_code error;
};
std::expected<std::filesystem::path, ScratchCreateError> create_scratch_leaf(
    const std::filesystem::path& parent, const std::function<std::string()>& make_name);

// The run directories under `root` whose run has ended: counted with the bytes of their files
// and, unless dry run, removed. A run still going keeps its directory, and anything not named the
// way a run names its directory, or not owned by this user, is left alone. A failed removal names
// the directory.
std::expected<core::SweepResult, std::string> sweep_ended_scratch(const std::filesystem::path& root,
                                                                  const ScratchNaming& naming,
                                                                  bool dry_run);

}  // namespace varn::work
