#pragma once
// Row builders that other verbs borrow: each turns a collection another part of the program owns
// into the rows its caller prints or classifies, keeping the order it is given.

#include "varn-cli/workspace/tree_comparison.hpp"
#include "varn-codec/rename_pairs.hpp"

namespace varn::cli {

// For every move of the map (target on the new side to source on the old side), whether its
// content changed as well: a source the old side lacks, or a target the new side lacks, counts
// as changed. Opens at most the two objects of each pair.
MoveMap mark_rename_changes(codec::LiveRenames renames, const Workspace& workspace,
                            SideSpec::Tag old_tag, SideSpec::Tag new_tag, const TreeSide& old_side,
                            const TreeSide& new_side);

}  // namespace varn::cli
