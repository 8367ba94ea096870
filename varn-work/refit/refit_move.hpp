#pragma once
// The refit kinds that re-parent existing changes and bring the working directory along: a move
// re-anchors a change and every live descendant on another parent, a reorder swaps a change with
// its parent and carries the descendants onto the pair. Entered through refit_execute
// (refit.hpp); this header holds the list of rebuilt pairs both report.

#include <map>
#include <span>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::core {
class Engine;
}

namespace varn::work {

// Each version a move or reorder replaced, to the version minted for it.
using RebuiltVersions = std::map<codec::Oid, codec::Oid>;

// One pair per node, in node order: carried unless it is the moved change (`root`). A node the
// map lacks stops the program: the executor rebuilds every node.
void node_version_pairs(std::span<const MoveNode> nodes, const codec::Oid& root,
                        const RebuiltVersions& rebuilt, const core::Engine& engine,
                        std::vector<Rewrite>& pairs);
// One pair per step, in step order: carried unless it is one of the swapped pair.
void step_version_pairs(std::span<const ReorderStep> steps, const codec::Oid& moved,
                        const codec::Oid& parent, const RebuiltVersions& rebuilt,
                        const core::Engine& engine, std::vector<Rewrite>& pairs);

}  // namespace varn::work
