/*
 * Keeps the head list in step with the node map while versions are inserted, removed or loaded as
 * a set. Insertion and head removal search the whole map for children of a version, since nodes
 * record only their parents. graph_from_nodes avoids that search by adding ancestors first. Of the
 * functions here, graph_heads is the one that checks the guard before reading.
 */
#include "varn-core/graph/change_graph.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "varn-codec/invariant.hpp"
#include "varn-core/graph/collection_queries.hpp"

namespace varn::core {

using codec::Oid;

namespace {

bool names_as_parent(const NodeMap& nodes, const Oid& id) {
  for (const auto& [_, node] : nodes) {
    if (std::find(node.parents.begin(), node.parents.end(), id) != node.parents.end()) return true;
  }
  return false;
}

void erase_all(std::vector<Oid>& list, const Oid& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

bool contains(const std::vector<Oid>& list, const Oid& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

void check_graph_guard(const ChangeGraph& graph) {
  if (graph.withheld != 0) invariant_broken(kGraphGuardMessage);
}

void graph_insert_version(ChangeGraph& graph, ChangeNode node) {
  if (graph.nodes.contains(node.version_id)) return;
  // Copied because the node is moved into the map before the id is used again.
  const Oid id = node.version_id;
  std::erase_if(graph.heads, [&](const Oid& head) { return contains(node.parents, head); });
  graph.nodes.emplace(id, std::move(node));
  // A child may arrive before its parent: if 5 naming 9 is held, inserting 9 must not make it a
  // head.
  if (names_as_parent(graph.nodes, id)) return;
  if (!contains(graph.heads, id)) graph.heads.push_back(id);
}

void graph_remove_head(ChangeGraph& graph, const Oid& id) {
  if (!contains(graph.heads, id)) return;
  auto held = graph.nodes.find(id);
  if (held == graph.nodes.end()) return;
  // Taken out of the map first, so that its parents stay readable while it no longer counts as
  // their child. With 3 on 1 and 2, and 4 on 2, removing 3 turns heads 3, 4 into 4, 1.
  ChangeNode removed = std::move(held->second);
  graph.nodes.erase(held);
  erase_all(graph.heads, id);
  for (const Oid& parent : removed.parents) {
    if (names_as_parent(graph.nodes, parent)) continue;
    if (!graph.nodes.contains(parent)) continue;
    // Also covers a parent listed twice in the same node.
    if (contains(graph.heads, parent)) continue;
    graph.heads.push_back(parent);
  }
}

void drop_head_entry(ChangeGraph& graph, const Oid& id) {
  erase_all(graph.heads, id);
}

std::vector<Oid> graph_heads(const ChangeGraph& graph) {
  check_graph_guard(graph);
  return graph.heads;
}

std::vector<Oid> graph_tips(const NodeMap& nodes) {
  std::set<Oid> named;
  for (const auto& [_, node] : nodes) {
    named.insert(node.parents.begin(), node.parents.end());
    // Counting predecessors keeps a rewritten version from showing up as a tip.
    named.insert(node.predecessors.begin(), node.predecessors.end());
  }
  return heads_not_parents(nodes, named);
}

ChangeGraph graph_from_nodes(NodeMap nodes, std::span<const Oid> start_ids) {
  // Ancestors first: a node is emitted after its held parents, the first parent's line first.
  std::vector<Oid> order;
  std::set<Oid> visited;
  // An explicit stack, so a long history does not deepen the call stack. The flag marks an id
  // whose parents have been pushed and which is emitted when popped again.
  std::vector<std::pair<Oid, bool>> stack;
  for (const Oid& start : start_ids) {
    stack.emplace_back(start, false);
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        order.push_back(id);
        continue;
      }
      if (!visited.insert(id).second) continue;
      auto held = nodes.find(id);
      if (held == nodes.end()) continue;
      stack.emplace_back(id, true);
      const auto& parents = held->second.parents;
      // Pushed in reverse so that the first parent is popped first.
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) stack.emplace_back(*it, false);
    }
  }
  ChangeGraph graph;
  for (const Oid& id : order) {
    auto held = nodes.find(id);
    if (held == nodes.end() || graph.nodes.contains(id)) continue;
    ChangeNode node = std::move(held->second);
    // Parents come before children in the order, so removing them from the heads here is enough,
    // with no search for children already held.
    std::erase_if(graph.heads, [&](const Oid& head) { return contains(node.parents, head); });
    graph.nodes.emplace(id, std::move(node));
    if (!contains(graph.heads, id)) graph.heads.push_back(id);
  }
  return graph;
}

ChangeNode clone_change_node(const ChangeNode& node) {
  return node;
}

std::vector<Oid> versions_of_change(const ChangeIndex& index, const codec::ChangeId& id) {
  auto found = index.find(id);
  if (found == index.end()) return {};
  return found->second;
}

}  // namespace varn::core
