#include "varn-work/position/other_children.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::vector<codec::Oid> other_children_of(const Workspace& workspace,
                                          std::span<const codec::Oid> versions,
                                          const codec::Oid& excluded, const codec::Oid& parent,
                                          const core::PartitionContext& context) {
  std::vector<codec::Oid> kept;
  for (const codec::Oid& version : versions) {
    if (version == excluded || !context.known.contains(version)) continue;
    // A merge that names the parent second is a child as much as one that names it first.
    const std::vector<codec::Oid> parents = workspace.engine.graph_parents(version);
    if (std::ranges::find(parents, parent) != parents.end()) kept.push_back(version);
  }
  return kept;
}

}  // namespace varn::work
