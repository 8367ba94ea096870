#include "varn-core/engine/history_held.hpp"

#include <optional>
#include <unordered_set>

#include "varn-codec/manifest.hpp"
#include "varn-core/graph/graph_queries.hpp"

namespace varn::core {

bool history_fully_held(const Engine& engine, const codec::Oid& version) {
  // Version after version of a long history names the same addresses: each is asked about once,
  // and a stored manifest is walked in its bytes rather than decoded and kept.
  std::unordered_set<codec::Oid> checked;
  for (const codec::Oid& id : graph_ancestors(engine.change_graph(), version)) {
    const ChangeNode* node = engine.graph_node(id);
    if (node == nullptr) continue;
    codec::ManifestAddressWalk walk(node->manifest);
    while (std::optional<codec::Oid> address = walk.next()) {
      if (!checked.insert(*address).second) continue;
      if (!engine.object_known(*address) || engine.burn.contains(*address)) return false;
    }
  }
  return true;
}

}  // namespace varn::core
