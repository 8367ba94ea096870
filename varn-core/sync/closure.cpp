#include "varn-core/sync/closure.hpp"

#include <cstddef>
#include <utility>

#include "varn-core/graph/graph_queries.hpp"

namespace varn::core {

using codec::Oid;

bool is_sendable(const ChangeNode& node) {
  return !node.author_key.has_value() || node.signature.has_value();
}

std::set<Oid> ancestor_closure(const Engine& engine, std::span<const Oid> ids) {
  std::set<Oid> closure = graph_ancestors_of_set(engine.change_graph(), ids);
  closure.insert(ids.begin(), ids.end());
  return closure;
}

std::vector<Oid> ancestor_set(const Engine& engine, std::span<const Oid> ids) {
  const std::set<Oid> closure = ancestor_closure(engine, ids);
  return std::vector<Oid>(closure.begin(), closure.end());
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
    if (closure.contains(id) || !entered.insert(id).second) return;
    const ChangeNode* node = engine.graph_node(id);
    if (node != nullptr) stack.emplace_back(node, 0);
  };
  for (const Oid& head : engine.graph_heads()) {
    enter(head);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < node->parents.size()) {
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
    if (!entered.insert(id).second) continue;
    const ChangeNode* node = engine.graph_node(id);
    if (node == nullptr) continue;
    if (!visit(*node)) return;
    stack.insert(stack.end(), node->parents.rbegin(), node->parents.rend());
  }
}

}  // namespace varn::core
