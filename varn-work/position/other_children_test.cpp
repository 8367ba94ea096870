#include "varn-work/position/other_children.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::vid;

TEST(OtherChildrenOf, KeepsEveryKnownChildButTheExcludedOneInListOrder) {
  testing::HistoryGraph graph;
  const Oid root = graph.node(vid(0x01), {});
  const Oid parent = graph.node(vid(0x02), {.parents = {root}});
  const Oid side = graph.node(vid(0x03), {.parents = {root}});
  const Oid moved = graph.node(vid(0x10), {.parents = {parent}});
  const Oid sibling = graph.node(vid(0x11), {.parents = {parent}});
  const Oid second_parent_merge = graph.node(vid(0x12), {.parents = {side, parent}});
  const Oid grandchild = graph.node(vid(0x13), {.parents = {sibling}});
  const Oid dropped = graph.node(vid(0x14), {.parents = {parent}});
  graph.abandon({dropped});
  auto context = live_version_filter(graph.handle);
  ASSERT_TRUE(context.has_value()) << context.error().message;
  // Recorded after the context: the context never heard of it.
  const Oid late = graph.node(vid(0x15), {.parents = {parent}});
  Oid unknown = vid(0xee);

  const std::vector<Oid> listed{
      root, parent, side, second_parent_merge, moved, sibling, grandchild, dropped, late, unknown};
  // An abandoned child is still a version the graph held, so it counts.
  EXPECT_EQ(other_children_of(graph.handle, listed, moved, parent, *context),
            (std::vector<Oid>{second_parent_merge, sibling, dropped}));
  // The excluded id goes even though it is a child; excluding something else keeps it.
  EXPECT_EQ(other_children_of(graph.handle, listed, root, parent, *context),
            (std::vector<Oid>{second_parent_merge, moved, sibling, dropped}));
  // A merge is kept under its first parent as well; the grandchild under its own parent only.
  EXPECT_EQ(other_children_of(graph.handle, listed, moved, side, *context),
            std::vector<Oid>{second_parent_merge});
  EXPECT_EQ(other_children_of(graph.handle, listed, moved, sibling, *context),
            std::vector<Oid>{grandchild});
  // Only ids of the list are answered.
  EXPECT_EQ(
      other_children_of(graph.handle, std::vector<Oid>{grandchild, moved}, moved, parent, *context),
      std::vector<Oid>{});
  EXPECT_TRUE(other_children_of(graph.handle, {}, moved, parent, *context).empty());
}

}  // namespace
}  // namespace varn::work
