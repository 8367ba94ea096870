#pragma once
// The staging files the working tree's writer leaves when it is killed between writing a file's
// new bytes and renaming them over the file: found by their exact name shape and removed once the
// process that named them is gone.

#include <expected>
#include <string>

#include "varn-core/engine/sweep.hpp"

namespace varn::work {

struct Workspace;

// Regular files of the tree writer's staging shape (`is_tree_staging_name`), a day old, whose
// writer no longer runs, whose path no change records and whose target (the name beside it that
// the writer was writing, or a name too long for its own staging form when the file bears the
// writer's fallback name) is a path some recorded version holds: counted with their sizes and,
// unless dry run, removed, each named on standard error as it goes (or would go). Links, other
// kinds of entry, files of a writer that still runs, recorded paths and files whose target no
// version holds (a user's own file may have the shape) are left as they are. A walk failure is
// the walk's text; a failed removal names the path.
std::expected<core::SweepResult, std::string> sweep_tree_staging_files(const Workspace& workspace,
                                                                       bool dry_run);

}  // namespace varn::work
