/*
 * Checks the closure functions against small hand-built graphs whose ids are single numbers, so
 * expected results can be written as short lists. A table of have lists is run through both
 * closure functions and through versions_outside on one shared history. Two further tests cover
 * the parent-before-child order around merges and the rule for which versions may be sent.
 */
#include "varn-core/sync/closure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using testing::node;
using testing::oid;

// Each number is narrowed to a byte, so values past 255 would wrap and collide with smaller ones.
std::vector<Oid> closure_ids(std::initializer_list<int> firsts) {
  std::vector<Oid> out;
  for (int f : firsts) out.push_back(oid(static_cast<std::uint8_t>(f)));
  return out;
}

std::vector<Oid> outside_ids(const Engine& engine, std::span<const Oid> have) {
  std::vector<Oid> out;
  const HaveClosure closure(engine, have);
  // Passing reached() leaves out listed ids the graph does not hold; the unknown-id cases show the
  // answer is the same without them.
  for (const ChangeNode* n : versions_outside(engine, closure.reached())) {
    out.push_back(n->version_id);
  }
  return out;
}

// 1 <- 2 <- 3 is a line, 4 branches from 1 (diverged), and 6 <- 7 is a second root's line
// (disjoint). Heads: 3, 4, 7.
Engine small_history() {
  Engine engine = engine_for_new_store("/r", "me");
  engine.insert_version(node(oid(1)));
  engine.insert_version(node(oid(2), {oid(1)}));
  engine.insert_version(node(oid(3), {oid(2)}));
  engine.insert_version(node(oid(4), {oid(1)}));
  engine.insert_version(node(oid(6)));
  engine.insert_version(node(oid(7), {oid(6)}));
  return engine;
}

TEST(Negotiation, WhatTheOtherSideLacksOnSmallGraphs) {
  const Engine engine = small_history();
  // Both lists are compared element by element, so order matters: closure is ascending, while
  // outside follows the heads 3, 4, 7. For have 2, head 3 stops at 2, head 4 stops at 1, and head
  // 7 gives 6 and then 7.
  struct Case {
    std::string name;
    std::vector<Oid> have;
    std::vector<Oid> closure;
    std::vector<Oid> outside;  // ancestors first
  };
  // The graph holds six versions, so a list takes the graph-side search only if it still has more
  // than six ids once repeats are gone: the ten-id case shrinks to eight, and the last case has
  // seven.
  const std::vector<Case> cases = {
      {"empty have list", {}, {}, closure_ids({1, 2, 3, 4, 6, 7})},
      {"a head", closure_ids({3}), closure_ids({1, 2, 3}), closure_ids({4, 6, 7})},
      {"an ancestor", closure_ids({2}), closure_ids({1, 2}), closure_ids({3, 4, 6, 7})},
      {"diverged", closure_ids({4}), closure_ids({1, 4}), closure_ids({2, 3, 6, 7})},
      {"disjoint", closure_ids({7}), closure_ids({6, 7}), closure_ids({1, 2, 3, 4})},
      {"unknown id kept", closure_ids({9}), closure_ids({9}), closure_ids({1, 2, 3, 4, 6, 7})},
      {"unknown beside known", closure_ids({9, 2}), closure_ids({1, 2, 9}),
       closure_ids({3, 4, 6, 7})},
      {"every head", closure_ids({3, 4, 7}), closure_ids({1, 2, 3, 4, 6, 7}), {}},
      // Longer than the graph: the graph's versions are looked up in the list instead.
      {"long, unordered and repeated", closure_ids({15, 9, 2, 14, 9, 13, 12, 11, 10, 2}),
       closure_ids({1, 2, 9, 10, 11, 12, 13, 14, 15}), closure_ids({3, 4, 6, 7})},
      {"long and all unknown", closure_ids({15, 14, 13, 12, 11, 10, 9}),
       closure_ids({9, 10, 11, 12, 13, 14, 15}), closure_ids({1, 2, 3, 4, 6, 7})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ancestor_set(engine, c.have), c.closure) << c.name;
    const std::set<Oid> whole = ancestor_closure(engine, c.have);
    // ancestor_closure takes the list as given, without the sorting HaveClosure does, and must
    // still agree with ancestor_set.
    EXPECT_EQ(std::vector<Oid>(whole.begin(), whole.end()), c.closure) << c.name;
    EXPECT_EQ(outside_ids(engine, c.have), c.outside) << c.name;
  }
}

TEST(Negotiation, VersionsOutsideComeAfterTheirParents) {
  // A merge (5 of 3 and 4) whose second parent's line the first head never reached.
  Engine engine = small_history();
  engine.insert_version(node(oid(5), {oid(3), oid(4)}));
  engine.insert_version(node(oid(8), {oid(5), oid(7)}));
  const std::vector<Oid> order = outside_ids(engine, {});
  // The walk from 8 goes down through 5 and 3 to 1, giving 1, 2, 3, then 4 before 5, then 6, 7 and
  // 8. Version 1 is met again under 4 but not repeated.
  ASSERT_EQ(order.size(), 8u);
  for (const Oid& id : order) {
    const auto at = std::find(order.begin(), order.end(), id);
    for (const Oid& parent : engine.graph_parents(id)) {
      // A parent missing from the list would be found at end(), which is not before the child, so
      // this fails for that too.
      EXPECT_LT(std::find(order.begin(), order.end(), parent), at);
    }
  }
  EXPECT_TRUE(graph_contains(engine, oid(5)));
  EXPECT_FALSE(graph_contains(engine, oid(9)));
}

TEST(Negotiation, OnlyTheUnsignedWorkingVersionIsNotSendable) {
  ChangeNode unauthored = node(oid(1));
  ChangeNode working = node(oid(2));
  working.author_key = codec::PublicKey{};
  // Copied after the key is set, so the two differ only in the signature. is_sendable looks at
  // whether the fields are set, not at their contents, so default values are enough.
  ChangeNode signed_version = working;
  signed_version.signature = codec::Signature{};
  EXPECT_TRUE(is_sendable(unauthored));
  EXPECT_FALSE(is_sendable(working));
  EXPECT_TRUE(is_sendable(signed_version));
}

}  // namespace
}  // namespace varn::core
