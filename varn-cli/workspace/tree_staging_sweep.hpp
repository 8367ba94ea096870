#pragma once
// The staging files the working tree's writer leaves when it is killed between writing a file's
// new bytes and renaming them over the file: found by their exact name shape and removed once the
// process that named them is gone.

#include <expected>
#include <string>

#include "varn-core/engine/sweep.hpp"

namespace varn::cli {

struct Workspace;

// Regular files of the tree writer's staging shape (`is_tree_staging_name`) whose writer no longer
// runs and whose path no change records: counted with their sizes and, unless dry run, removed.
// Links, other kinds of entry, files of a writer that still runs and recorded paths are left as
// they are. A walk failure is the walk's text; a failed removal names the path.
std::expected<core::SweepResult, std::string> sweep_tree_staging_files(const Workspace& workspace,
                                                                       bool dry_run);

}  // namespace varn::cli
