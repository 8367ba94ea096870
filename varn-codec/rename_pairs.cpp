/*
 * Reduces lists of path renames to a canonical form, chains successive lists together and checks
 * them against two trees. Folding runs first and may leave no-ops or duplicates; normalizing then
 * clears them, so x->a followed by a->x composes to nothing.
 */
#include "varn-codec/rename_pairs.hpp"

#include <algorithm>

namespace varn::codec {

std::vector<RenamePair> normalize_rename_pairs(const std::vector<RenamePair>& pairs) {
  std::vector<RenamePair> sorted = pairs;
  // The sort is stable so that pairs differing only in spelling, such as "dir/x" and "dir//x",
  // stay in input order and the first spelling survives the unique step.
  std::stable_sort(sorted.begin(), sorted.end(), [](const RenamePair& a, const RenamePair& b) {
    int c = compare_paths(a.from, b.from);
    return c != 0 ? c < 0 : compare_paths(a.to, b.to) < 0;
  });
  auto same = [](const RenamePair& a, const RenamePair& b) {
    return paths_equal(a.from, b.from) && paths_equal(a.to, b.to);
  };
  sorted.erase(std::unique(sorted.begin(), sorted.end(), same), sorted.end());

  std::vector<RenamePair> kept;
  PathSet sources, targets;
  for (auto& pair : sorted) {
    // Skipped before any claim is made, so a->a does not block a later a->b.
    if (paths_equal(pair.from, pair.to)) continue;
    // A source stays claimed even when its pair is then dropped for a taken target.
    if (!sources.insert(pair.from).second) continue;
    if (!targets.insert(pair.to).second) continue;
    kept.push_back(std::move(pair));
  }
  return kept;
}

std::vector<RenamePair> path_map_with_overrides(std::vector<RenamePair> running,
                                                const std::vector<RenamePair>& newer) {
  for (const auto& [a, b] : newer) {
    // The search sees targets already rewritten by this loop, so x->a followed by a->b and b->c
    // ends as x->c.
    auto it = std::find_if(running.begin(), running.end(),
                           [&](const RenamePair& p) { return paths_equal(p.to, a); });
    if (it != running.end())
      it->to = b;
    else
      running.push_back({a, b});
  }
  return running;
}

std::vector<RenamePair> compose_rename_pairs(const std::vector<RenamePair>& earlier,
                                             const std::vector<RenamePair>& newer) {
  return normalize_rename_pairs(path_map_with_overrides(earlier, newer));
}

LiveRenames live_renames(const std::vector<RenamePair>& pairs, const PathSet& old_tree,
                         const PathSet& new_tree) {
  LiveRenames out;
  for (auto& pair : normalize_rename_pairs(pairs)) {
    if (old_tree.contains(pair.from) && new_tree.contains(pair.to) && !new_tree.contains(pair.from))
      out.insert_or_assign(std::move(pair.to), std::move(pair.from));
  }
  return out;
}

}  // namespace varn::codec
