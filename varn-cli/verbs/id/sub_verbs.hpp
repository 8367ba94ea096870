#pragma once
// The `id` sub-verbs, each run on an opened handle.

#include <string>

#include "varn-cli/verbs/verbs.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli::verbs {

VerbResult id_export(Workspace& workspace, const std::string& file);
VerbResult id_import(Workspace& workspace, const std::string& file);
VerbResult id_recover(Workspace& workspace);
VerbResult id_phrase(Workspace& workspace);
VerbResult id_rotate(Workspace& workspace, const std::string& dir);

}  // namespace varn::cli::verbs
