/*
 * Reduces a parent list by comparing each commit with the others through libgit2's ancestry query,
 * and probes a commit's tree by loading it.
 */
#include "varn-work/git/commit_parents.hpp"

#include <cstddef>

namespace varn::work {

std::vector<core::GitCommit> independent_git_parents(git_repository* repository,
                                                     std::vector<core::GitCommit> parents) {
  if (parents.empty()) return parents;
  const core::GitLibrary& git = core::git_library_or_exit();
  std::vector<git_oid> ids;
  ids.reserve(parents.size());
  // Ids are copied up front because the loop below moves handles out of `parents` while later
  // rounds still compare against every id.
  for (const core::GitCommit& parent : parents) ids.push_back(*git.commit_id(parent.get()));

  std::vector<core::GitCommit> kept;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    bool drop = false;
    for (std::size_t j = 0; j < i && !drop; ++j) drop = git.oid_equal(&ids[i], &ids[j]) != 0;
    // Already dropped parents still count here: in a chain a, c, b, where c is the tip, both a and
    // b fall to c.
    for (std::size_t j = 0; j < parents.size() && !drop; ++j) {
      if (git.oid_equal(&ids[i], &ids[j]) != 0) continue;
      // 1: the other parent descends from this one; 0 no; negative: failed, not an ancestor.
      drop = git.graph_descendant_of(repository, &ids[j], &ids[i]) == 1;
    }
    if (!drop) kept.push_back(std::move(parents[i]));
  }
  return kept;
}

bool commit_tree_loads(core::GitCommit commit) {
  const core::GitLibrary& git = core::git_library_or_exit();
  git_tree* tree = nullptr;
  const bool loads = git.commit_tree(&tree, commit.get()) == 0;
  const core::GitTree held(tree);
  return loads;
}

}  // namespace varn::work
