/*
 * Answers ordering, ancestry and path questions about a change graph by walking parent links. Two
 * private walks carry most of it: `topo_walk` emits parents before children, and `ancestor_walk`
 * gathers everything reachable from a set of ids. The path and reaping queries build on those
 * results and on the graph's `heads`. Parents that the graph does not hold are expected, and each
 * walk simply stops at them. Returned node pointers refer to the caller's graph, map or list, so
 * they last only as long as those nodes do.
 */
#include "varn-core/graph/graph_queries.hpp"

#include <algorithm>
#include <deque>

#include "varn-codec/path_order.hpp"
#include "varn-core/graph/collection_queries.hpp"

namespace varn::core {

using codec::Oid;

namespace {

// The stack discipline of every ordered walk: (id, clear) asks to visit, (id, set) to emit once
// the parents are done. `hold` answers the node for an id, or null.
template <class Hold, class Emit>
void topo_walk(const Oid& start, std::set<Oid>& visited, Hold&& hold, Emit&& emit) {
  // For node 1 with parents 7 and 5, the stack becomes (1, set), (5, clear), (7, clear). The line
  // of 7 is popped and emitted first, then the line of 5, and node 1 last.
  std::vector<std::pair<Oid, bool>> stack{{start, false}};
  while (!stack.empty()) {
    // Copies the pair, because the pop and the later pushes would invalidate a reference into the
    // vector.
    const auto [id, expanded] = stack.back();
    stack.pop_back();
    if (expanded) {
      emit(id);
      continue;
    }
    // An id can be on the stack several times when children share a parent; only its first visit
    // expands it. This also ends the walk if parent links form a loop.
    if (visited.contains(id)) continue;
    visited.insert(id);
    const ChangeNode* node = hold(id);
    // An id without a node stays in `visited` but gets no emit entry, so `emit` runs only for ids
    // that `hold` answered. The callers' `at` lookups depend on that.
    if (node == nullptr) continue;
    // Must be pushed before the parents, so that it lies beneath them and is popped after their
    // whole lines are done.
    stack.emplace_back(id, true);
    // Pushed in reverse because the stack pops the last one first, which makes the first parent's
    // line come out first.
    for (auto it = node->parents.rbegin(); it != node->parents.rend(); ++it) {
      stack.emplace_back(*it, false);
    }
  }
}

// The returned pointer refers into `graph.nodes`; null means the graph lacks the id, which the
// walks treat as the end of a line.
const ChangeNode* held_node(const ChangeGraph& graph, const Oid& id) {
  check_graph_guard(graph);
  auto found = graph.nodes.find(id);
  return found == graph.nodes.end() ? nullptr : &found->second;
}

// Depth first from the stack's ids; each popped id is a member before its node is looked up.
std::set<Oid> ancestor_walk(const ChangeGraph& graph, std::vector<Oid> stack) {
  std::set<Oid> visited;
  while (!stack.empty()) {
    const Oid id = stack.back();
    stack.pop_back();
    // Inserting before the lookup is what makes absent parents members of the result, and it keeps
    // a shared ancestor from being expanded twice.
    if (!visited.insert(id).second) continue;
    if (const ChangeNode* node = held_node(graph, id)) {
      stack.insert(stack.end(), node->parents.begin(), node->parents.end());
    }
  }
  return visited;
}

}  // namespace

std::vector<const ChangeNode*> graph_topo_order(const ChangeGraph& graph) {
  check_graph_guard(graph);
  std::vector<const ChangeNode*> out;
  out.reserve(graph.nodes.size());
  // Shared by all the walks, so a later start that an earlier walk already reached emits nothing
  // and each node appears once.
  std::set<Oid> visited;
  for (const auto& [start, _] : graph.nodes) {
    topo_walk(
        start, visited, [&](const Oid& id) { return held_node(graph, id); },
        [&](const Oid& id) { out.push_back(&graph.nodes.at(id)); });
  }
  return out;
}

std::vector<const ChangeNode*> nodes_topo_order(std::span<const ChangeNode* const> nodes) {
  std::map<Oid, const ChangeNode*> by_id;
  // If two listed nodes have the same id, `emplace` keeps the first pointer and ignores the
  // second.
  for (const ChangeNode* node : nodes) by_id.emplace(node->version_id, node);
  std::vector<const ChangeNode*> out;
  out.reserve(by_id.size());
  std::set<Oid> visited;
  // Parents outside the list count as absent, so order does not carry across a gap. With 1 a child
  // of 3 and 3 a child of 5, listing only 1 and 5 gives 1 before 5.
  const auto hold = [&](const Oid& id) -> const ChangeNode* {
    auto found = by_id.find(id);
    return found == by_id.end() ? nullptr : found->second;
  };
  for (const auto& [start, _] : by_id) {
    topo_walk(start, visited, hold, [&](const Oid& id) { out.push_back(by_id.at(id)); });
  }
  return out;
}

std::vector<Oid> graph_ids_topo(const ChangeGraph& graph) {
  return node_ids(graph_topo_order(graph));
}

std::map<Oid, std::uint64_t> graph_generations(const ChangeGraph& graph) {
  std::map<Oid, std::uint64_t> out;
  // Topological order guarantees that each held parent already has its generation in `out` when
  // its child is reached.
  for (const ChangeNode* node : graph_topo_order(graph)) {
    // Empty means no parent has a generation, which must differ from a highest parent of 0: the
    // first gives 0, the second gives 1.
    std::optional<std::uint64_t> highest;
    for (const Oid& parent : node->parents) {
      if (auto gen = out.find(parent); gen != out.end()) {
        highest = std::max(highest.value_or(0), gen->second);
      }
    }
    out[node->version_id] = highest ? *highest + 1 : 0;
  }
  return out;
}

bool graph_is_ancestor(const ChangeGraph& graph, const Oid& ancestor, const Oid& descendant) {
  // The callback appends straight onto the walk's own stack. Ids are compared before any lookup,
  // so an id counts as its own ancestor even when the graph lacks it.
  return reaches_through_parents(descendant, ancestor, [&](const Oid& id, std::vector<Oid>& out) {
    if (const ChangeNode* node = held_node(graph, id)) {
      out.insert(out.end(), node->parents.begin(), node->parents.end());
    }
  });
}

std::set<Oid> graph_ancestors(const ChangeGraph& graph, const Oid& id) {
  return ancestor_walk(graph, {id});
}

std::set<Oid> graph_ancestors_of_set(const ChangeGraph& graph, std::span<const Oid> ids) {
  // Filtering the starting ids first keeps unknown ones out of the result, whereas
  // `graph_ancestors` returns an unknown id as its own only member. Absent parents met on the way
  // are still included.
  return ancestor_walk(graph, known_versions(graph, ids));
}

std::set<Oid> graph_absent_parents(const ChangeGraph& graph) {
  check_graph_guard(graph);
  std::set<Oid> out;
  for (const auto& [_, node] : graph.nodes) {
    for (const Oid& parent : node.parents) {
      if (!graph.nodes.contains(parent)) out.insert(parent);
    }
  }
  return out;
}

std::optional<codec::ManifestMap> graph_merge_base(const ChangeGraph& graph, const Oid& a,
                                                   const Oid& b) {
  // Includes a itself, so when a is an ancestor of b the answer is a's own manifest.
  const std::set<Oid> of_a = graph_ancestors(graph, a);
  std::deque<Oid> queue{b};
  std::set<Oid> visited;
  while (!queue.empty()) {
    const Oid id = queue.front();
    queue.pop_front();
    if (!visited.insert(id).second) continue;
    const ChangeNode* node = held_node(graph, id);
    // Must come before the membership test: an absent parent can be an ancestor of both sides, but
    // it has no manifest to return.
    if (node == nullptr) continue;
    if (of_a.contains(id)) return node->manifest.entries();
    queue.insert(queue.end(), node->parents.begin(), node->parents.end());
  }
  return std::nullopt;
}

std::vector<const ChangeNode*> graph_topo_order_from(const NodeMap& incoming,
                                                     std::span<const Oid> start_ids,
                                                     const ChangeGraph& local) {
  std::vector<const ChangeNode*> out;
  std::set<Oid> visited;
  for (const Oid& start : start_ids) {
    topo_walk(
        start, visited,
        [&](const Oid& id) -> const ChangeNode* {
          // A version the local graph holds ends the line there, so its ancestors are not looked
          // at through it, even if `incoming` has them too.
          if (held_node(local, id) != nullptr) return nullptr;
          auto found = incoming.find(id);
          return found == incoming.end() ? nullptr : &found->second;
        },
        [&](const Oid& id) { out.push_back(&incoming.at(id)); });
  }
  return out;
}

codec::ManifestMap path_visibility_map(const ChangeGraph& graph) {
  return path_visibility_map(graph, graph_topo_order(graph));
}

codec::ManifestMap path_visibility_map(const ChangeGraph& graph,
                                       std::span<const ChangeNode* const> topo) {
  check_graph_guard(graph);
  codec::ManifestMap out;
  for (const ChangeNode* node : topo) {
    // The manifests are taken in the order of `topo`, not the order of `heads`, because that order
    // decides which head wins a path.
    if (std::find(graph.heads.begin(), graph.heads.end(), node->version_id) == graph.heads.end()) {
      continue;
    }
    // Overwrites on purpose: if heads 2 and 3 both hold "f" and 3 comes later, the entry from 3
    // remains.
    for (const auto& [path, entry] : node->manifest.entries()) out.insert_or_assign(path, entry);
  }
  return out;
}

std::optional<codec::ManifestEntry> graph_current_entry(const ChangeGraph& graph,
                                                        std::string_view path) {
  return graph_current_entry(graph, graph_topo_order(graph), path);
}

std::optional<codec::ManifestEntry> graph_current_entry(const ChangeGraph& graph,
                                                        std::span<const ChangeNode* const> topo,
                                                        std::string_view path) {
  const codec::ManifestMap heads = path_visibility_map(graph, topo);
  if (auto found = heads.find(path); found != heads.end()) return found->second;
  // Newest first, asking each stored manifest without decoding it: only the version that holds
  // the path is decoded, so an old path costs a scan of bytes, not a map per version.
  for (auto it = topo.rbegin(); it != topo.rend(); ++it) {
    if (!(*it)->manifest.lookup(path)) continue;
    const codec::ManifestMap& entries = (*it)->manifest.entries();
    // If the decoded map lacks the path after all, the scan moves on to older versions.
    if (auto found = entries.find(path); found != entries.end()) return found->second;
  }
  return std::nullopt;
}

std::optional<std::pair<std::vector<Oid>, std::uint64_t>> relay_reap_candidates(
    const ChangeGraph& graph, const Oid& head) {
  check_graph_guard(graph);
  if (std::find(graph.heads.begin(), graph.heads.end(), head) == graph.heads.end()) {
    return std::nullopt;
  }
  // Everything some other head still reaches, which must survive when `head` is dropped.
  std::set<Oid> kept;
  for (const Oid& other : graph.heads) {
    if (other == head) continue;
    const std::set<Oid> reached = graph_ancestors(graph, other);
    kept.insert(reached.begin(), reached.end());
  }
  const std::set<Oid> target = graph_ancestors(graph, head);
  std::vector<Oid> reapable = abandon_candidates(graph_topo_order(graph), target, kept);
  // Cannot go below zero, since the reapable ids are distinct members of `target`. Absent
  // ancestors are in `target` but not in the topological list, so they count as kept. This has to
  // be computed before `reapable` is moved from.
  const std::uint64_t kept_count = target.size() - reapable.size();
  return std::pair{std::move(reapable), kept_count};
}

std::vector<const ChangeNode*> collect_nodes_filtered(std::span<const ChangeNode* const> nodes,
                                                      const std::set<Oid>& have) {
  std::vector<const ChangeNode*> out;
  for (const ChangeNode* node : nodes) {
    // Authored nodes that still lack a signature are held back even when `have` does not list
    // them.
    if (!is_authored_unsigned(*node) && !have.contains(node->version_id)) out.push_back(node);
  }
  return out;
}

std::vector<ChangeNode> clone_nodes_not_in(std::span<const ChangeNode* const> nodes,
                                           const std::set<Oid>& have) {
  std::vector<ChangeNode> out;
  for (const ChangeNode* node : nodes) {
    // Unlike `collect_nodes_filtered`, this tests only the id, so authored unsigned nodes are
    // copied too.
    if (!have.contains(node->version_id)) out.push_back(clone_change_node(*node));
  }
  return out;
}

}  // namespace varn::core
