#include "varn-core/graph/change_graph.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using testing::node;
using testing::oid;

std::vector<Oid> ids(std::initializer_list<int> firsts) {
  std::vector<Oid> out;
  for (int f : firsts) out.push_back(oid(static_cast<std::uint8_t>(f)));
  return out;
}

TEST(ChangeGraph, InsertionKeepsTheHeadList) {
  ChangeGraph g;
  graph_insert_version(g, node(oid(1)));
  graph_insert_version(g, node(oid(2), {oid(1)}));
  EXPECT_EQ(g.heads, ids({2}));
  // A version already held changes nothing, even with other fields.
  graph_insert_version(g, node(oid(2), {}, "different"));
  EXPECT_EQ(g.nodes.at(oid(2)).parents, ids({1}));
  // Parents absent from the graph: a new head.
  graph_insert_version(g, node(oid(5), {oid(9)}));
  EXPECT_EQ(g.heads, ids({2, 5}));
  // A parent inserted after its child does not become a head.
  graph_insert_version(g, node(oid(9)));
  EXPECT_EQ(g.heads, ids({2, 5}));
}

TEST(ChangeGraph, HeadRemovalRestoresOnlyUnbuiltParents) {
  ChangeGraph g;
  graph_insert_version(g, node(oid(1)));
  graph_insert_version(g, node(oid(2)));
  graph_insert_version(g, node(oid(3), {oid(1), oid(2)}));
  graph_insert_version(g, node(oid(4), {oid(2)}));
  EXPECT_EQ(g.heads, ids({3, 4}));
  graph_remove_head(g, oid(3));
  EXPECT_FALSE(g.nodes.contains(oid(3)));
  EXPECT_EQ(g.heads, ids({4, 1}));
  // Not a head, or a head whose node is not held: nothing changes.
  graph_remove_head(g, oid(2));
  g.heads.push_back(oid(8));
  graph_remove_head(g, oid(8));
  EXPECT_EQ(g.heads, ids({4, 1, 8}));
  drop_head_entry(g, oid(4));
  EXPECT_EQ(g.heads, ids({1, 8}));
  EXPECT_TRUE(g.nodes.contains(oid(4)));
}

TEST(ChangeGraph, TipsAndConstructionFromNodes) {
  NodeMap nodes;
  nodes.emplace(oid(1), node(oid(1)));
  nodes.emplace(oid(2), node(oid(2), {oid(1)}));
  ChangeNode rewritten = node(oid(3), {oid(1)});
  rewritten.predecessors = {oid(2)};
  nodes.emplace(oid(3), rewritten);
  nodes.emplace(oid(4), node(oid(4)));
  EXPECT_EQ(graph_tips(nodes), ids({3, 4}));

  // Only what the starts reach enters the graph; a missing start yields nothing.
  const std::vector<Oid> starts = ids({3, 7});
  ChangeGraph g = graph_from_nodes(nodes, starts);
  EXPECT_EQ(g.heads, ids({3}));
  EXPECT_EQ(g.nodes.size(), 2u);
  EXPECT_FALSE(g.nodes.contains(oid(2)));  // only a predecessor

  const std::vector<Oid> two = ids({2, 3});
  ChangeGraph both = graph_from_nodes(nodes, two);
  EXPECT_EQ(both.heads, ids({2, 3}));
}

TEST(ChangeGraph, VersionsOfAChange) {
  codec::ChangeId id;
  id[0] = 1;
  ChangeIndex index{{id, ids({1, 2})}};
  EXPECT_EQ(versions_of_change(index, id), ids({1, 2}));
  EXPECT_TRUE(versions_of_change(index, codec::ChangeId{}).empty());
}

TEST(ChangeGraphDeathTest, WithheldGraphStopsReads) {
  ChangeGraph g;
  g.withheld = 1;
  EXPECT_DEATH((void)graph_heads(g), "without `graph`");
}

}  // namespace
}  // namespace varn::core
