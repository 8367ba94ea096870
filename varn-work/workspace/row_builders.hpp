#pragma once
// Row builders that other verbs borrow: each turns a collection another part of the program owns
// into the rows its caller prints or classifies, keeping the order it is given.

#include <cstdint>
#include <optional>
#include <vector>

#include "varn-codec/rename_pairs.hpp"
#include "varn-work/workspace/history_listing.hpp"
#include "varn-work/workspace/tree_comparison.hpp"

namespace varn::work {

// For every move of the map (target on the new side to source on the old side), whether its
// content changed as well: a source the old side lacks, or a target the new side lacks, counts
// as changed. Opens at most the two objects of each pair.
MoveMap mark_rename_changes(codec::LiveRenames renames, const Workspace& workspace,
                            SideSpec::Tag old_tag, SideSpec::Tag new_tag, const TreeSide& old_side,
                            const TreeSide& new_side);

// The rows of a listing in the order `log` ships them: the single list, then (sectioned) the rows
// no live head reaches, each head's section and the shared history. Each list is capped by itself
// at the limit, newest first, so a fork is never hidden by one head spending a global budget. The
// pointers stay valid while the listing lives; the working footer is not a row.
std::vector<const LogRow*> collect_listing_rows(const HistoryListing& listing,
                                                std::optional<std::uint64_t> limit);

}  // namespace varn::work
