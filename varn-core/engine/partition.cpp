#include "varn-core/engine/partition.hpp"

#include <vector>

namespace varn::core {

using codec::ChangeId;
using codec::Oid;

PartitionContext head_partition_context(const Engine& engine, const std::set<Oid>& abandoned,
                                        std::span<const Oid> held_out) {
  PartitionContext context;
  context.abandoned = abandoned;
  context.held_out.insert(held_out.begin(), held_out.end());
  const auto& topo = engine.graph_topo_order();
  for (const ChangeNode* node : topo) {
    context.known.insert(node->version_id);
    if (node->change_id) context.change_of.emplace(node->version_id, *node->change_id);
  }
  // A predecessor of another change is not superseded: only a rewrite of the same change is.
  for (const ChangeNode* node : topo) {
    if (!node->change_id) continue;
    for (const Oid& predecessor : node->predecessors) {
      const auto of = context.change_of.find(predecessor);
      if (of != context.change_of.end() && of->second == *node->change_id) {
        context.superseded.insert(predecessor);
      }
    }
  }
  for (const ChangeNode* node : topo) {
    if (!node->change_id || !context.is_live(node->version_id)) continue;
    std::vector<Oid>& live = context.live_versions[*node->change_id];
    live.push_back(node->version_id);
    if (live.size() == 2) context.divergent.insert(*node->change_id);
  }
  return context;
}

}  // namespace varn::core
