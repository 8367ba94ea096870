#pragma once
// The revset parser and the expression tree it builds.
//
// The tree is held flat: every node sits in one vector after all of its children, and names
// them by index. Building, walking, copying and dropping a tree are loops over that vector, so a
// text nested a hundred thousand levels deep costs memory and never the call stack.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varn-revset/lexer.hpp"

namespace varn::revset {

enum class NodeKind : std::uint8_t {
  kWorking,       // @
  kHead,          // HEAD
  kHeadSteps,     // HEAD~<n>
  kIdPrefix,      // a hex word, as typed
  kAll,           // all()
  kVisible,       // visible()
  kAncestors,     // ancestors(x)
  kDescendants,   // descendants(x)
  kAuthor,        // author(k)
  kDescription,   // description(p)
  kRange,         // x..y; x.. holds a head node on the right
  kUnion,         // x | y
  kIntersection,  // x & y
  kDifference,    // x ~ y
  kComplement,    // ~x
};

// How many children a node of the kind has: 0, 1 or 2.
int node_arity(NodeKind kind);

struct RevsetNode {
  NodeKind kind = NodeKind::kWorking;
  std::uint32_t steps = 0;  // kHeadSteps
  std::string text;         // kIdPrefix, kAuthor, kDescription
  std::uint32_t left = 0;   // the first child's index (nodes with children)
  std::uint32_t right = 0;  // the second child's index (nodes with two children)
  bool operator==(const RevsetNode&) const = default;
};

// A parsed revset. It is built bottom-up, the way it is written in postfix: each push takes the
// trees completed last as the new node's children (none, the last one, or the last two, left
// first), so a node always follows its children and the last node is the root.
class RevsetExpr {
 public:
  RevsetExpr() = default;
  // A lone head node, and a lone head-steps node.
  static RevsetExpr head();
  static RevsetExpr head_steps(std::uint32_t n);

  // Appends a node over the last completed trees; too few of them is a broken invariant.
  void push(NodeKind kind, std::uint32_t steps = 0, std::string text = {});

  const std::vector<RevsetNode>& nodes() const { return nodes_; }
  // Exactly one tree is complete: the expression has a root.
  bool complete() const { return open_.size() == 1; }
  // The root's index (the last node); only for a complete expression.
  std::uint32_t root() const;

  bool operator==(const RevsetExpr& other) const { return nodes_ == other.nodes_; }

 private:
  std::vector<RevsetNode> nodes_;
  std::vector<std::uint32_t> open_;  // roots of the trees no node has taken as a child yet
};

std::expected<RevsetExpr, RevsetError> parse_revset(std::string_view text);

// The step counts the tree mentions, ascending and each once: 0 for a head node, n for a
// head-steps node.
std::vector<std::uint32_t> revset_head_counts(const RevsetExpr& expr);

}  // namespace varn::revset
