#pragma once
// graph/ holds the change graph, its node collections and the queries over them, in memory. It
// includes nothing of varn-core: store/ and everything above build on it.
//
// The change graph: every held version of every change by version id, and the heads, the
// versions no other version builds on. Insertion, head removal and construction from a node set
// keep two invariants: no head is a parent of a held node, and every held node that no held node
// names as a parent is a head.

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/ids.hpp"

namespace varn::core {

using codec::ChangeNode;
using NodeMap = std::map<codec::Oid, ChangeNode>;

struct ChangeGraph {
  // In the order they became heads; no id twice.
  std::vector<codec::Oid> heads;
  NodeMap nodes;
  // 1 when the verb did not declare `graph`: every read stops the program.
  std::uint8_t withheld = 0;
};

inline constexpr std::string_view kGraphGuardMessage =
    "this verb declared `RepoNeed` without `graph` in `COMMANDS` (crates/varn-cli/src/main) and "
    "then read history. A withheld graph is not an empty one: add `graph` to the verb's row "
    "(#1536).";

// Stops the program when the graph is withheld.
void check_graph_guard(const ChangeGraph& graph);

// Whether an authored version still waits for its signature.
inline bool is_authored_unsigned(const ChangeNode& node) {
  return node.author_key.has_value() && !node.signature.has_value();
}

// The first node stored under an id stays; a new node replaces its parents as heads and becomes
// a head itself unless a held node already names it as a parent.
void graph_insert_version(ChangeGraph& graph, ChangeNode node);
// Removes a held head and makes each of its held parents that no remaining node builds on a head
// again, appended at the end.
void graph_remove_head(ChangeGraph& graph, const codec::Oid& id);
// Takes every occurrence of the id out of the head list; the node stays.
void drop_head_entry(ChangeGraph& graph, const codec::Oid& id);
std::vector<codec::Oid> graph_heads(const ChangeGraph& graph);
// Ids of the map that no node names as a parent or predecessor, ascending.
std::vector<codec::Oid> graph_tips(const NodeMap& nodes);
// The nodes reachable from the start ids through parents, inserted ancestors first; nodes the
// walk does not reach are discarded.
ChangeGraph graph_from_nodes(NodeMap nodes, std::span<const codec::Oid> start_ids);
// An independent copy of all fields (a deferred manifest shares its bytes).
ChangeNode clone_change_node(const ChangeNode& node);

// Change id to the ids of its live versions in topological order.
using ChangeIndex = std::map<codec::ChangeId, std::vector<codec::Oid>>;
std::vector<codec::Oid> versions_of_change(const ChangeIndex& index, const codec::ChangeId& id);

}  // namespace varn::core
