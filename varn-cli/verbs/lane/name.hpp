#pragma once
// Naming a lane from inside it.

#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// Writes the lane's `name`: refused in the primary, for a name the dock rules refuse, and for one
// another lane already uses as its id or name.
VerbResult lane_name(const Workspace& workspace, std::string_view name);

}  // namespace varn::cli::verbs
