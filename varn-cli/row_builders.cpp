#include "varn-cli/row_builders.hpp"

#include <utility>

namespace varn::cli {

MoveMap mark_rename_changes(codec::LiveRenames renames, const Workspace& workspace,
                            SideSpec::Tag old_tag, SideSpec::Tag new_tag, const TreeSide& old_side,
                            const TreeSide& new_side) {
  MoveMap moves;
  for (auto& [target, source] : renames) {
    // No reader: a move's sameness is not a path confirmed unchanged at one version.
    const bool same =
        path_unchanged(workspace, old_tag, new_tag, old_side, new_side, source, target, nullptr);
    moves.emplace(target, MovedFrom{std::move(source), !same});
  }
  return moves;
}

}  // namespace varn::cli
