#pragma once
// `varn resolve --tool`: the three sides of a conflict are laid out as plain files in a private
// scratch directory, the user's three-way merge program runs through the shell with the files
// named in its environment, and what it writes to the output file becomes the resolution.
//
// The scratch directories live under the store (`.varn/resolve-scratch/`, owner-only like the rest
// of it), never in the shared temporary directory: a run killed outright cannot clean up after
// itself, and what it leaves is decrypted content. The next run and `varn gc` take away what runs
// that have ended left behind.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/resolve/resolution.hpp"
#include "varn-core/engine/sweep.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/policy/spawn.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct MergeToolOutcome {
  WrittenResolution resolution;
  // Said ahead of the result when ours and theirs were sealed at different tiers.
  std::optional<std::string> note;
};

// The command a tool text stands for: a preset word's command, else the text itself.
std::string merge_tool_command(std::string_view tool);

// Each placeholder ($BASE, $LOCAL, $REMOTE, $MERGED) becomes a double-quoted reference to the
// environment variable that holds its file's path, so the shell substitutes the path as one word
// and never parses it.
std::string expand_merge_tool_placeholders(std::string_view command);

// The directory under a store that holds the scratch directories of merge tool runs.
std::filesystem::path merge_tool_scratch_root(const std::filesystem::path& store_dir);

// The scratch directories under the store whose run has ended (its process no longer exists):
// counted with the bytes of their files and, unless dry run, removed. A run still going keeps
// its directory, and anything not named the way a run names its directory is left alone. A
// failed removal names the directory.
std::expected<core::SweepResult, std::string> sweep_merge_tool_scratch(
    const std::filesystem::path& store_dir, bool dry_run);

// Runs the tool on the path's conflict and records what it wrote as the resolution. Nothing of
// the conflict changes on any failure, and the scratch directory is gone on every way out but a
// kill that leaves no way out at all; ended runs' directories are swept first.
std::expected<MergeToolOutcome, CliError> run_merge_tool(const Spawner& spawner,
                                                         Workspace& workspace,
                                                         std::string_view path,
                                                         std::string_view tool,
                                                         const Allowances& allowances);

}  // namespace varn::cli
