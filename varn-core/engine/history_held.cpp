#include "varn-core/engine/history_held.hpp"

#include "varn-core/graph/graph_queries.hpp"

namespace varn::core {

bool history_fully_held(const Engine& engine, const codec::Oid& version) {
  for (const codec::Oid& id : graph_ancestors(engine.change_graph(), version)) {
    const ChangeNode* node = engine.graph_node(id);
    if (node == nullptr) continue;
    for (const auto& [path, entry] : node->manifest.entries()) {
      if (!engine.object_known(entry.address) || engine.burn.contains(entry.address)) return false;
    }
  }
  return true;
}

}  // namespace varn::core
