#pragma once
// Verbs that rewrite what the whole store holds run from the primary only: a lane owns nothing
// but its own position.

#include <optional>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// The refusal for `verb` (written as the user typed it, in backticks) when the handle is a lane.
std::optional<CliError> refuse_in_lane(const Workspace& workspace, std::string_view verb);

}  // namespace varn::cli::verbs
