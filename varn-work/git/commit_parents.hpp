#pragma once
// A projected commit's git parents reduced to the independent ones, and whether a commit's tree
// can be read.

#include <vector>

#include "varn-core/git_handles.hpp"

namespace varn::work {

// The parents in order, less a parent whose id repeats an earlier one and a parent that is an
// ancestor of another parent of the list (a failed ancestry query counts as not an ancestor).
// The dropped handles are released.
std::vector<core::GitCommit> independent_git_parents(git_repository* repository,
                                                     std::vector<core::GitCommit> parents);

// Whether libgit2 can load the commit's tree; the commit is released either way.
bool commit_tree_loads(core::GitCommit commit);

}  // namespace varn::work
