/*
 * Builds rows from collections it is handed: one function pairs each rename with whether its
 * content changed too, the other flattens a history listing into a single list of pointers.
 */
#include "varn-work/workspace/row_builders.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace varn::work {

MoveMap mark_rename_changes(codec::LiveRenames renames, const Workspace& workspace,
                            SideSpec::Tag old_tag, SideSpec::Tag new_tag, const TreeSide& old_side,
                            const TreeSide& new_side) {
  MoveMap moves;
  for (auto& [target, source] : renames) {
    // No reader: a move's sameness is not a path confirmed unchanged at one version.
    const bool same =
        path_unchanged(workspace, old_tag, new_tag, old_side, new_side, source, target, nullptr);
    // The source is moved out only after path_unchanged has read it, and out of this function's
    // own copy of the renames.
    moves.emplace(target, MovedFrom{std::move(source), !same});
  }
  return moves;
}

std::vector<const LogRow*> collect_listing_rows(const HistoryListing& listing,
                                                std::optional<std::uint64_t> limit) {
  std::vector<const LogRow*> out;
  const auto take = [&](const std::vector<LogRow>& list) {
    std::size_t n = list.size();
    // Compared in 64 bits before narrowing, so a huge limit is not cut short. Limit 2 takes 2 rows
    // of 5, and the 1 row of a single-row list.
    if (limit) n = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, n));
    for (std::size_t i = 0; i < n; ++i) out.push_back(&list[i]);
  };
  take(listing.rows);
  if (listing.sectioned()) {
    take(listing.orphans);
    for (const std::vector<LogRow>& section : listing.sections) take(section);
    take(listing.shared);
  }
  return out;
}

}  // namespace varn::work
