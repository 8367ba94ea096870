#pragma once
// `varn resolve --tool`: the three sides of a conflict are laid out as plain files in a private
// scratch directory, the user's three-way merge program runs through the shell with the files
// named in its environment, and what it writes to the output file becomes the resolution.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/allowances.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/resolve/resolution.hpp"
#include "varn-cli/spawn.hpp"

namespace varn::cli {

struct Workspace;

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

// Runs the tool on the path's conflict and records what it wrote as the resolution. Nothing of
// the conflict changes on any failure, and the scratch directory is gone on every way out.
std::expected<MergeToolOutcome, CliError> run_merge_tool(const Spawner& spawner,
                                                         Workspace& workspace,
                                                         std::string_view path,
                                                         std::string_view tool,
                                                         const Allowances& allowances);

}  // namespace varn::cli
