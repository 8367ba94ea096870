/*
 * Filters and projections over change nodes and ids, each looping over its input and copying
 * matching ids into a new container. Other graph queries feed these helpers topological lists and
 * ancestor sets, so the order of a returned list is the order of its input. Where that input is an
 * ordered map, the ids come out ascending.
 */
#include "varn-core/graph/collection_queries.hpp"

#include "varn-codec/manifest.hpp"

namespace varn::core {

using codec::Oid;

std::vector<Oid> manifest_addresses(std::span<const ChangeNode> nodes) {
  std::vector<Oid> out;
  for (const ChangeNode& node : nodes) {
    // Repeats stay in the list: manifests holding addresses 1 and 2, then 1 again, give {1, 2, 1}.
    codec::ManifestAddressWalk walk(node.manifest);
    while (auto address = walk.next()) out.push_back(*address);
  }
  return out;
}

std::vector<Oid> missing_manifest_addresses(std::span<const ChangeNode> nodes,
                                            const std::set<Oid>& held) {
  std::vector<Oid> out;
  for (const ChangeNode& node : nodes) {
    codec::ManifestAddressWalk walk(node.manifest);
    while (auto address = walk.next()) {
      // An absent address is listed once per entry that names it, not once overall.
      if (!held.contains(*address)) out.push_back(*address);
    }
  }
  return out;
}

std::vector<Oid> heads_not_parents(const NodeMap& nodes, const std::set<Oid>& named) {
  std::vector<Oid> out;
  for (const auto& [id, _] : nodes) {
    if (!named.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<Oid> authored_unsigned_versions(const ChangeGraph& graph) {
  check_graph_guard(graph);
  std::vector<Oid> out;
  for (const auto& [id, node] : graph.nodes) {
    if (is_authored_unsigned(node)) out.push_back(id);
  }
  return out;
}

std::vector<Oid> abandon_candidates(std::span<const ChangeNode* const> topo,
                                    const std::set<Oid>& target, const std::set<Oid>& kept) {
  std::vector<Oid> out;
  for (const ChangeNode* node : topo) {
    // Looping over `topo` instead of `target` puts ancestors ahead of descendants and skips target
    // ids that have no node in the list.
    if (target.contains(node->version_id) && !kept.contains(node->version_id)) {
      out.push_back(node->version_id);
    }
  }
  return out;
}

std::vector<Oid> known_versions(const ChangeGraph& graph, std::span<const Oid> ids) {
  std::vector<Oid> out;
  for (const Oid& id : ids) {
    // With an empty `ids` list the guard check does not run at all.
    check_graph_guard(graph);
    if (graph.nodes.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<Oid> node_ids(std::span<const ChangeNode* const> nodes) {
  std::vector<Oid> out;
  out.reserve(nodes.size());
  for (const ChangeNode* node : nodes) out.push_back(node->version_id);
  return out;
}

std::set<Oid> union_ids_in_set(const std::set<Oid>& a, const std::set<Oid>& b,
                               const std::set<Oid>& c) {
  std::set<Oid> out;
  // The result is the part of a and b together that c holds: a = {1, 2}, b = {2, 3}, c = {2, 4}
  // gives {2}, the set absorbing the repeat.
  for (const Oid& id : a) {
    if (c.contains(id)) out.insert(id);
  }
  for (const Oid& id : b) {
    if (c.contains(id)) out.insert(id);
  }
  return out;
}

}  // namespace varn::core
