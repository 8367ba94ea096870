/*
 * Works out which versions another side lacks from the ids it lists. HaveClosure sorts that list
 * if needed, keeps the ids the graph holds and walks their ancestors; versions_outside then walks
 * from the engine's heads and stops where that closure begins. The binary searches and the set
 * union rely on strictly ascending ids. Both head walks keep their own stack instead of recursing,
 * so a long line of parents does not deepen the call stack.
 */
#include "varn-core/sync/closure.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "varn-core/graph/graph_queries.hpp"

namespace varn::core {

using codec::Oid;

bool is_sendable(const ChangeNode& node) {
  return !node.author_key.has_value() || node.signature.has_value();
}

namespace {

// An equal pair counts as a break too, so 1, 2, 2 fails and gets sorted; an empty or single-id
// list passes.
bool strictly_ascending(std::span<const Oid> ids) {
  return std::ranges::adjacent_find(ids, std::ranges::greater_equal{}) == ids.end();
}

// The listed ids the graph holds. A list longer than the graph is searched once per held
// version, a shorter one looks each id up: either way the work is the smaller side's.
std::vector<Oid> held_among(const ChangeGraph& graph, std::span<const Oid> listed) {
  check_graph_guard(graph);
  std::vector<Oid> out;
  if (listed.size() > graph.nodes.size()) {
    for (const auto& [id, _] : graph.nodes) {
      if (std::ranges::binary_search(listed, id)) out.push_back(id);
    }
  } else {
    for (const Oid& id : listed) {
      if (graph.nodes.contains(id)) out.push_back(id);
    }
  }
  return out;
}

}  // namespace

void sort_unique_ids(std::vector<Oid>& ids) {
  if (strictly_ascending(ids)) return;
  std::ranges::sort(ids);
  const auto repeats = std::ranges::unique(ids);
  ids.erase(repeats.begin(), repeats.end());
}

AscendingIds::AscendingIds(std::span<const Oid> ids) : given_(ids) {
  if (strictly_ascending(ids)) return;
  sorted_.assign(ids.begin(), ids.end());
  sort_unique_ids(sorted_);
  // ids() picks its span by this flag; a stored span over sorted_ would still point at the old
  // vector after the object is copied.
  copied_ = true;
}

bool AscendingIds::contains(const Oid& id) const {
  return std::ranges::binary_search(ids(), id);
}

// listed_ must stay declared before reached_, whose initialiser reads the ascending ids that
// held_among searches.
HaveClosure::HaveClosure(const Engine& engine, std::span<const Oid> have)
    : listed_(have),
      reached_(graph_ancestors_of_set(engine.change_graph(),
                                      held_among(engine.change_graph(), listed_.ids()))) {}

std::vector<Oid> HaveClosure::members() const {
  std::vector<Oid> out;
  std::ranges::set_union(reached_, listed_.ids(), std::back_inserter(out));
  return out;
}

std::set<Oid> ancestor_closure(const Engine& engine, std::span<const Oid> ids) {
  std::set<Oid> closure = graph_ancestors_of_set(engine.change_graph(), ids);
  closure.insert(ids.begin(), ids.end());
  return closure;
}

std::vector<Oid> ancestor_set(const Engine& engine, std::span<const Oid> ids) {
  return HaveClosure(engine, ids).members();
}

bool graph_contains(const Engine& engine, const Oid& id) {
  return engine.graph_node(id) != nullptr;
}

std::vector<const ChangeNode*> versions_outside(const Engine& engine,
                                                const std::set<Oid>& closure) {
  std::vector<const ChangeNode*> out;
  std::set<Oid> entered;
  // Each frame is a version whose parents are being entered, and the next parent to enter.
  std::vector<std::pair<const ChangeNode*, std::size_t>> stack;
  auto enter = [&](const Oid& id) {
    // Marked on entry, so a parent shared by two versions is emitted once.
    if (closure.contains(id) || !entered.insert(id).second) return;
    const ChangeNode* node = engine.graph_node(id);
    if (node != nullptr) stack.emplace_back(node, 0);
  };
  for (const Oid& head : engine.graph_heads()) {
    enter(head);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < node->parents.size()) {
        // next moves on before enter runs, as the emplace_back there may reallocate the stack and
        // leave node and next dangling.
        const Oid parent = node->parents[next++];
        enter(parent);
        continue;
      }
      out.push_back(node);
      stack.pop_back();
    }
  }
  return out;
}

void walk_newest_first(const Engine& engine, const std::function<bool(const ChangeNode&)>& visit) {
  std::set<Oid> entered;
  std::vector<Oid> stack;
  const std::vector<Oid> heads = engine.graph_heads();
  // Reversed, so the first head is visited first.
  stack.assign(heads.rbegin(), heads.rend());
  while (!stack.empty()) {
    const Oid id = stack.back();
    stack.pop_back();
    // An id can be stacked once per child, so repeats are dropped when popped.
    if (!entered.insert(id).second) continue;
    const ChangeNode* node = engine.graph_node(id);
    if (node == nullptr) continue;
    if (!visit(*node)) return;
    // With 1 <- 2 <- 3, 4 on 1 and heads 3, 4, the visits run 3, 2, 1, 4: a version may come
    // before another of its children.
    stack.insert(stack.end(), node->parents.rbegin(), node->parents.rend());
  }
}

}  // namespace varn::core
