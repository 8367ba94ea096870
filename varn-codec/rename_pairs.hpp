#pragma once
// Rename pairs: which paths of a change are renames of paths of its parent. Paths compare as
// paths (component by component), so "a//b" and "a/b" are the same path.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/path_order.hpp"

namespace varn::codec {

struct RenamePair {
  std::string from;
  std::string to;
  bool operator==(const RenamePair&) const = default;
};

using PathSet = std::set<std::string, PathLess>;
// New path to old path.
using LiveRenames = std::map<std::string, std::string, PathLess>;

// Sorted by (from, to) in path order, with no-op pairs dropped and each source and each target
// kept at most once (the smallest target wins a shared source).
std::vector<RenamePair> normalize_rename_pairs(const std::vector<RenamePair>& pairs);
// Folds newer pairs into a running list as they come: a pair that continues an earlier one (its
// source is that pair's target) re-targets the first such pair, x->a then a->b leaving x->b; any
// other pair is appended. Nothing is sorted or dropped.
std::vector<RenamePair> path_map_with_overrides(std::vector<RenamePair> running,
                                                const std::vector<RenamePair>& newer);
// The earlier renames followed by newer ones, folded and then normalized.
std::vector<RenamePair> compose_rename_pairs(const std::vector<RenamePair>& earlier,
                                             const std::vector<RenamePair>& newer);
// The renames that still hold between two trees: the source existed and is gone, the target
// exists.
LiveRenames live_renames(const std::vector<RenamePair>& pairs, const PathSet& old_tree,
                         const PathSet& new_tree);

}  // namespace varn::codec
