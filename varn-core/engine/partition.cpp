/*
 * Works out which versions of the change graph are live and which changes have split. One pass
 * collects the superseded versions, and only after it can liveness be asked; the history-wide
 * context starts from that result and adds its lists by change.
 */
#include "varn-core/engine/partition.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace varn::core {

using codec::ChangeId;
using codec::Oid;

Liveness version_liveness(const Engine& engine, const std::set<Oid>& abandoned) {
  Liveness liveness;
  liveness.abandoned = abandoned;
  std::vector<std::pair<ChangeId, Oid>> versions;
  // A predecessor of another change is not superseded: only a rewrite of the same change is.
  engine.graph_for_each_version([&](const Oid& id, const std::optional<ChangeId>& change,
                                    std::span<const Oid> predecessors) {
    if (!change) return;
    versions.emplace_back(*change, id);
    for (const Oid& predecessor : predecessors) {
      if (engine.graph_holds(predecessor) && engine.graph_change_id(predecessor) == change) {
        liveness.superseded.insert(predecessor);
      }
    }
  });
  // Waits for the full pass, since a version visited early may be superseded by one visited later.
  // An abandoned version still supersedes its predecessors.
  std::erase_if(versions, [&](const auto& version) { return !liveness.is_live(version.second); });
  // Sorting puts versions of one change side by side. If v2 and v3 both rewrite v1, v1 is dropped,
  // v2 and v3 become neighbours and the change is divergent.
  std::ranges::sort(versions);
  for (std::size_t i = 1; i < versions.size(); ++i) {
    if (versions[i].first == versions[i - 1].first) liveness.divergent.insert(versions[i].first);
  }
  return liveness;
}

PartitionContext head_partition_context(const Engine& engine, const std::set<Oid>& abandoned,
                                        std::span<const Oid> held_out) {
  PartitionContext context;
  static_cast<Liveness&>(context) = version_liveness(engine, abandoned);
  context.held_out.insert(held_out.begin(), held_out.end());
  // Topological order is what puts ancestors first in each live list.
  for (const ChangeNode* node : engine.graph_topo_order()) {
    context.known.insert(node->version_id);
    if (!node->change_id) continue;
    context.change_of.emplace(node->version_id, *node->change_id);
    if (context.is_live(node->version_id)) {
      context.live_versions[*node->change_id].push_back(node->version_id);
    }
  }
  return context;
}

}  // namespace varn::core
