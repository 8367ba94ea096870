#pragma once
// Read-only walks over the change graph. Every walk uses an explicit stack or queue, so history
// depth is bounded only by memory, and checks the graph guard before it reads a node.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-core/graph/change_graph.hpp"

namespace varn::core {

// Every node once, after all of its held parents: walks start from every id in ascending order,
// and within a walk the first parent's line comes first. Timestamps order nothing.
std::vector<const ChangeNode*> graph_topo_order(const ChangeGraph& graph);
std::vector<codec::Oid> graph_ids_topo(const ChangeGraph& graph);
// The listed nodes in the order graph_topo_order gives a graph holding them alone.
std::vector<const ChangeNode*> nodes_topo_order(std::span<const ChangeNode* const> nodes);
// 0 for a node none of whose parents has a generation, else one more than its highest parent.
std::map<codec::Oid, std::uint64_t> graph_generations(const ChangeGraph& graph);
// True when the ancestor equals the descendant or is reached from it through parents, each
// version followed once. `parents_of(id, out)` appends the parents of a held version to `out` and
// nothing for one not held; the in-memory graph and the engine's indexed one both walk this way.
template <class ParentsOf>
bool reaches_through_parents(const codec::Oid& descendant, const codec::Oid& ancestor,
                             ParentsOf&& parents_of) {
  std::vector<codec::Oid> stack{descendant};
  std::set<codec::Oid> visited;
  while (!stack.empty()) {
    const codec::Oid id = stack.back();
    stack.pop_back();
    if (id == ancestor) return true;
    if (visited.insert(id).second) parents_of(id, stack);
  }
  return false;
}
// True when the ancestor equals the descendant or is reached from it through parents.
bool graph_is_ancestor(const ChangeGraph& graph, const codec::Oid& ancestor,
                       const codec::Oid& descendant);
// The id and every id reached from it; ids the graph lacks are members but not followed.
std::set<codec::Oid> graph_ancestors(const ChangeGraph& graph, const codec::Oid& id);
// The listed ids the graph holds and every id reached from them.
std::set<codec::Oid> graph_ancestors_of_set(const ChangeGraph& graph,
                                            std::span<const codec::Oid> ids);
// Ids some node names as a parent that the graph does not hold: a shallow history's frontier.
std::set<codec::Oid> graph_absent_parents(const ChangeGraph& graph);
// The decoded manifest of the held version nearest to b (breadth first, earlier parents first)
// that is a or an ancestor of a.
std::optional<codec::ManifestMap> graph_merge_base(const ChangeGraph& graph, const codec::Oid& a,
                                                   const codec::Oid& b);
// Incoming versions the local graph lacks, each after its own incoming parents.
std::vector<const ChangeNode*> graph_topo_order_from(const NodeMap& incoming,
                                                     std::span<const codec::Oid> start_ids,
                                                     const ChangeGraph& local);
// Path to entry over the heads' manifests; the head later in topological order decides.
codec::ManifestMap path_visibility_map(const ChangeGraph& graph);
// The path's entry as the repository sees it: from the heads, else from the newest version
// that holds it.
std::optional<codec::ManifestEntry> graph_current_entry(const ChangeGraph& graph,
                                                        std::string_view path);
// The same two over the graph's topological order that the caller already holds (the engine
// keeps one while the graph is unchanged), so neither walks the graph again.
codec::ManifestMap path_visibility_map(const ChangeGraph& graph,
                                       std::span<const ChangeNode* const> topo);
std::optional<codec::ManifestEntry> graph_current_entry(const ChangeGraph& graph,
                                                        std::span<const ChangeNode* const> topo,
                                                        std::string_view path);
// For a head: the versions only it reaches (ancestors first) and how many of its
// ancestors-or-self stay.
std::optional<std::pair<std::vector<codec::Oid>, std::uint64_t>> relay_reap_candidates(
    const ChangeGraph& graph, const codec::Oid& head);
// The listed nodes that are signed or unauthored and whose id the set lacks.
std::vector<const ChangeNode*> collect_nodes_filtered(std::span<const ChangeNode* const> nodes,
                                                      const std::set<codec::Oid>& have);
// Copies of the listed nodes whose id the set lacks.
std::vector<ChangeNode> clone_nodes_not_in(std::span<const ChangeNode* const> nodes,
                                           const std::set<codec::Oid>& have);

}  // namespace varn::core
