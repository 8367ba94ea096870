#include "varn-work/history/move.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::cid;
using testing::vid;

TEST(CollectLine, TakesTheLiveDescendantsAncestorsFirst) {
  testing::HistoryGraph graph;
  const Oid base = graph.node(vid(0x01), {});
  const Oid side = graph.node(vid(0x03), {.parents = {base}});
  const Oid root = graph.node(vid(0x50), {.parents = {base}, .message = "root"});
  const Oid child = graph.node(vid(0x10), {.parents = {root}});
  // Smaller ids than their parents: the line follows the graph's order, not the ids'.
  const Oid grandchild = graph.node(vid(0x02), {.parents = {child}, .message = "grandchild"});
  const Oid merge = graph.node(vid(0x30), {.parents = {side, grandchild}});
  // Abandoned, and a version reached only through it.
  const Oid dropped = graph.node(vid(0x20), {.parents = {root}});
  const Oid under_dropped = graph.node(vid(0x04), {.parents = {dropped}});
  // A change recorded twice: only the superseding version travels.
  const Oid old_version = graph.node(vid(0x40), {.parents = {root}, .change = cid(0x07)});
  const Oid new_version = graph.node(
      vid(0x41), {.parents = {root}, .change = cid(0x07), .predecessors = {old_version}});
  const Oid unrelated = graph.node(vid(0x60), {.parents = {side}});
  graph.abandon({dropped});
  graph.working(grandchild);

  auto line = collect_line(graph.handle, root);
  ASSERT_TRUE(line.has_value()) << line.error().message;
  std::vector<Oid> got;
  for (const MoveNode& node : *line) got.push_back(node.version);

  const std::set<Oid> travels{child, grandchild, merge, new_version};
  std::vector<Oid> want{root};
  for (const Oid& id : graph.handle.engine.graph_ids_topo()) {
    if (travels.contains(id)) want.push_back(id);
  }
  EXPECT_EQ(got, want);
  for (const Oid& left : {dropped, under_dropped, old_version, unrelated, side, base}) {
    EXPECT_EQ(std::ranges::count(got, left), 0);
  }
  // Each node is the version as recorded, and knows whether it is the working change.
  EXPECT_EQ(line->front().parents, std::vector<Oid>{base});
  EXPECT_EQ(line->front().message, "root");
  EXPECT_FALSE(line->front().working);
  const auto held = std::ranges::find(*line, grandchild, &MoveNode::version);
  ASSERT_NE(held, line->end());
  EXPECT_EQ(held->message, "grandchild");
  EXPECT_EQ(held->parents, std::vector<Oid>{child});
  EXPECT_TRUE(held->working);

  // A root with no live descendant is a line of one.
  auto alone = collect_line(graph.handle, unrelated);
  ASSERT_TRUE(alone.has_value());
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ(alone->front().version, unrelated);
}

TEST(MoveNode, AVersionTheGraphDoesNotHoldHasEmptyFields) {
  testing::HistoryGraph graph;
  graph.node(vid(0x01), {});
  const MoveNode node = move_node(graph.handle, vid(0xee));
  EXPECT_EQ(node.version, vid(0xee));
  EXPECT_TRUE(node.parents.empty());
  EXPECT_TRUE(node.message.empty());
  EXPECT_TRUE(node.manifest.empty());
  EXPECT_FALSE(node.working);
}

}  // namespace
}  // namespace varn::work
