#pragma once
// One-pass queries over a collection of nodes or ids: each keeps what its test keeps and returns
// a fresh list in walk order; none sorts.

#include <set>
#include <span>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/graph/change_graph.hpp"

namespace varn::core {

// Every content address of every node's manifest: node by node, path order within a node.
std::vector<codec::Oid> manifest_addresses(std::span<const ChangeNode> nodes);
// The addresses of manifest entries that the held set lacks, in the same order.
std::vector<codec::Oid> missing_manifest_addresses(std::span<const ChangeNode> nodes,
                                                   const std::set<codec::Oid>& held);
// (id, empty list) for every id, in list order.
template <class T>
std::vector<std::pair<codec::Oid, std::vector<T>>> seed_id_lists(std::span<const codec::Oid> ids) {
  std::vector<std::pair<codec::Oid, std::vector<T>>> out;
  out.reserve(ids.size());
  for (const codec::Oid& id : ids) out.emplace_back(id, std::vector<T>{});
  return out;
}

// The map's ids not in the set, ascending.
std::vector<codec::Oid> heads_not_parents(const NodeMap& nodes, const std::set<codec::Oid>& named);
// Ids of authored nodes without a signature, ascending.
std::vector<codec::Oid> authored_unsigned_versions(const ChangeGraph& graph);
// Nodes (in the given topological order) whose id is in the target set and not in the kept set.
std::vector<codec::Oid> abandon_candidates(std::span<const ChangeNode* const> topo,
                                           const std::set<codec::Oid>& target,
                                           const std::set<codec::Oid>& kept);
// The listed ids the graph holds, in list order; the graph guard is checked before each lookup.
std::vector<codec::Oid> known_versions(const ChangeGraph& graph, std::span<const codec::Oid> ids);
// The ids of the referenced nodes, in list order.
std::vector<codec::Oid> node_ids(std::span<const ChangeNode* const> nodes);
// Each id of the union of a and b, once, that c holds; ascending.
std::set<codec::Oid> union_ids_in_set(const std::set<codec::Oid>& a, const std::set<codec::Oid>& b,
                                      const std::set<codec::Oid>& c);

}  // namespace varn::core
