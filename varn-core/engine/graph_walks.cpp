/*
 * Answers questions about the whole change graph and brings in versions from another position. The
 * tree walk goes from the heads down to the first versions not awaiting a signature and merges
 * their manifests in topological order; descriptions and ranks are single passes over that same
 * order. Importing assembles the other position's nodes from its files into a cache the caller
 * keeps, then feeds the engine from it.
 */
#include "varn-core/engine/graph_walks.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/store/position_view.hpp"
#include "varn-core/store/state_files.hpp"

namespace varn::core {

using codec::CodecResult;
using codec::Oid;

codec::ManifestMap signed_frontier_tree(const Engine& engine) {
  // A stack rather than recursion: a chain of provisional versions is bounded only by memory.
  std::set<Oid> frontier;
  std::set<Oid> seen;
  std::vector<Oid> stack = engine.graph_heads();
  while (!stack.empty()) {
    // A copy, because `pop_back` destroys the element a reference would name.
    const Oid id = stack.back();
    stack.pop_back();
    // Two children can both push a shared parent before it is visited, so duplicates are dropped
    // here as well as at the push.
    if (!seen.insert(id).second) continue;
    const ChangeNode* node = engine.graph_node(id);
    if (node == nullptr) continue;
    if (!is_authored_unsigned(*node)) {
      frontier.insert(id);
      continue;
    }
    for (const Oid& parent : node->parents) {
      if (!seen.contains(parent)) stack.push_back(parent);
    }
  }
  codec::ManifestMap tree;
  if (frontier.empty()) return tree;
  for (const ChangeNode* node : engine.graph_topo_order()) {
    if (!frontier.contains(node->version_id)) continue;
    for (const auto& [path, entry] : node->manifest.entries()) tree.insert_or_assign(path, entry);
  }
  return tree;
}

std::vector<std::pair<Oid, std::string>> graph_descriptions_topo(const Engine& engine) {
  const auto& topo = engine.graph_topo_order();
  std::vector<std::pair<Oid, std::string>> out;
  out.reserve(topo.size());
  for (const ChangeNode* node : topo) out.emplace_back(node->version_id, node->message);
  return out;
}

std::map<Oid, std::uint64_t> graph_version_ranks(const Engine& engine) {
  std::map<Oid, std::uint64_t> ranks;
  for (const ChangeNode* node : engine.graph_topo_order()) {
    std::uint64_t rank = 0;
    for (const Oid& parent : node->parents) {
      // A parent without an entry is not held and leaves the rank alone. Held parents of ranks 1
      // and 2 give 3.
      if (const auto found = ranks.find(parent); found != ranks.end()) {
        rank = std::max(rank, found->second + 1);
      }
    }
    ranks.emplace(node->version_id, rank);
  }
  return ranks;
}

CodecResult<NodeMap> merge_entry_maps(const StoreLayout& position) {
  auto parts = load_view_heads(position);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto stored = load_graph_shared(position);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return assemble_node_store(std::move(*parts), *stored).nodes;
}

CodecResult<bool> import_lane_versions(Engine& engine, const StoreLayout& other,
                                       PositionNodeCache& cache, const Oid& version) {
  if (engine.graph_node(version) != nullptr) return true;
  // The cache is judged by whether it holds this version, not by `filled`, so a filled cache is
  // reloaded when the version is missing. If the reload fails, the old nodes stay.
  if (!cache.graph.nodes.contains(version)) {
    auto nodes = merge_entry_maps(other);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    // What the earlier imports already took in of the store's objects and keys stays taken.
    cache.graph.nodes = std::move(*nodes);
    cache.filled = true;
  }
  auto imported = import_versions(engine, other, cache.graph, version);
  if (!imported) return std::unexpected(std::move(imported.error()));
  return false;
}

}  // namespace varn::core
