/*
 * Checks the graph and collection queries on small hand-built histories. Ids are made from single
 * numbers, so expected orders can be read straight off, and manifest addresses such as 0x12 show
 * which version an entry came from. Each test builds its graph through `graph_of` and compares
 * whole lists or sets, which pins order as well as membership. Several ids are deliberately left
 * without a node to exercise shallow histories.
 */
#include "varn-core/graph/graph_queries.hpp"

#include <gtest/gtest.h>

#include "varn-core/graph/collection_queries.hpp"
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

// Inserts in the given order, and the tests list held parents before their children. No test sets
// `heads` itself, so the head-based queries rely on `graph_insert_version` to maintain them.
ChangeGraph graph_of(std::vector<ChangeNode> nodes) {
  ChangeGraph g;
  for (ChangeNode& n : nodes) graph_insert_version(g, std::move(n));
  return g;
}

TEST(GraphQueries, TopologicalOrder) {
  // A linear history lists root first whatever the ids.
  ChangeGraph linear = graph_of({node(oid(9)), node(oid(5), {oid(9)}), node(oid(1), {oid(5)})});
  // The ids descend from root to tip, so a plain walk of the map would give 1, 5, 9 and fail here.
  EXPECT_EQ(graph_ids_topo(linear), ids({9, 5, 1}));

  // Siblings after their parent in id order.
  ChangeGraph siblings = graph_of({node(oid(1)), node(oid(4), {oid(1)}), node(oid(3), {oid(1)})});
  EXPECT_EQ(graph_ids_topo(siblings), ids({1, 3, 4}));

  // A merge whose parents' lines no earlier walk reached: first parent's line, second's, itself.
  ChangeGraph merge = graph_of({node(oid(6)), node(oid(7), {oid(6)}), node(oid(4)),
                                node(oid(5), {oid(4)}), node(oid(1), {oid(7), oid(5)})});
  // Node 1 has the lowest id, so the first walk starts at the merge and must produce both parent
  // lines by itself; the later starts add nothing.
  EXPECT_EQ(graph_ids_topo(merge), ids({6, 7, 4, 5, 1}));

  // A node whose parent is absent is still listed, and the parent is on the frontier.
  ChangeGraph shallow = graph_of({node(oid(2), {oid(8)})});
  EXPECT_EQ(graph_ids_topo(shallow), ids({2}));
  EXPECT_EQ(graph_absent_parents(shallow), (std::set<Oid>{oid(8)}));
  // The only parent, 8, is absent and has no generation, so node 2 counts as a root. In the linear
  // graph 9, 5 and 1 get 0, 1 and 2.
  EXPECT_EQ(graph_generations(shallow).at(oid(2)), 0u);
  EXPECT_EQ(graph_generations(linear).at(oid(1)), 2u);
}

TEST(GraphQueries, CurrentEntryFromTheHeadsElseTheNewestHolder) {
  // "gone" was dropped by the head; two sibling heads both hold "f", the later in order decides.
  ChangeGraph g = graph_of({node(oid(1), {}, "", {{"f", oid(0x11)}, {"gone", oid(0x21)}}),
                            node(oid(2), {oid(1)}, "", {{"f", oid(0x12)}}),
                            node(oid(3), {oid(1)}, "", {{"f", oid(0x13)}})});
  const std::vector<const ChangeNode*> topo = graph_topo_order(g);
  for (const std::string path : {"f", "gone", "never"}) {
    const auto held = graph_current_entry(g, topo, path);
    // Both overloads must agree for a path in the heads, one only in history, and one in no
    // version.
    EXPECT_EQ(graph_current_entry(g, path), held) << path;
  }
  EXPECT_EQ(graph_current_entry(g, "f")->address, oid(0x13));
  // Neither head 2 nor head 3 holds the path, so the backward scan passes 3 and 2 and finds it in
  // 1.
  EXPECT_EQ(graph_current_entry(g, "gone")->address, oid(0x21));
  EXPECT_FALSE(graph_current_entry(g, "never"));
  EXPECT_EQ(path_visibility_map(g, topo), path_visibility_map(g));
  // The visibility map covers the heads alone; the fallback to history belongs to
  // `graph_current_entry`.
  EXPECT_FALSE(path_visibility_map(g).contains("gone"));
}

TEST(GraphQueries, AncestryAndMergeBase) {
  // Node 4 names parent 9, which has no node, so ancestry has to cope with a gap beside a normal
  // line.
  ChangeGraph g = graph_of(
      {node(oid(1), {}, "", {{"f", oid(0x11)}}), node(oid(2), {oid(1)}, "", {{"f", oid(0x12)}}),
       node(oid(3), {oid(1)}, "", {{"f", oid(0x13)}}), node(oid(4), {oid(2), oid(9)})});
  EXPECT_TRUE(graph_is_ancestor(g, oid(1), oid(4)));
  EXPECT_FALSE(graph_is_ancestor(g, oid(3), oid(4)));
  // The absent parent 9 is a member, while 3 is not, being only a sibling of 2.
  EXPECT_EQ(graph_ancestors(g, oid(4)), (std::set<Oid>{oid(1), oid(2), oid(4), oid(9)}));
  EXPECT_EQ(graph_ancestors(g, oid(0x77)), (std::set<Oid>{oid(0x77)}));
  const std::vector<Oid> listed = ids({3, 0x55});
  // 0x55 is unknown and dropped before the walk, unlike 0x77 above, which was returned as its own
  // ancestor.
  EXPECT_EQ(graph_ancestors_of_set(g, listed), (std::set<Oid>{oid(1), oid(3)}));
  EXPECT_TRUE(graph_ancestors_of_set(g, {}).empty());

  // The ancestors of 3 are {3, 1}. The search from 2 fails on 2 itself, then meets 1, whose "f" is
  // 0x11.
  auto base = graph_merge_base(g, oid(3), oid(2));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->at("f").address, oid(0x11));
  // Here 2 is already an ancestor of 4, so the search stops at its first step with the manifest of
  // 2.
  auto ancestor = graph_merge_base(g, oid(4), oid(2));
  ASSERT_TRUE(ancestor);
  EXPECT_EQ(ancestor->at("f").address, oid(0x12));
  ChangeGraph apart = graph_of({node(oid(1)), node(oid(2))});
  // Two roots with no common ancestor empty the queue and give no base.
  EXPECT_FALSE(graph_merge_base(apart, oid(1), oid(2)));
}

TEST(GraphQueries, PathViewsAndReaping) {
  ChangeGraph g = graph_of({node(oid(1), {}, "", {{"old", oid(0x10)}, {"f", oid(0x11)}}),
                            node(oid(2), {oid(1)}, "", {{"f", oid(0x12)}}),
                            node(oid(3), {oid(1)}, "", {{"f", oid(0x13)}})});
  EXPECT_EQ(path_visibility_map(g).at("f").address, oid(0x13));
  EXPECT_EQ(graph_current_entry(g, "old")->address, oid(0x10));
  EXPECT_FALSE(graph_current_entry(g, "never"));

  auto reap = relay_reap_candidates(g, oid(3));
  ASSERT_TRUE(reap);
  // Head 3 reaches {1, 3} and head 2 keeps {1, 2}, so only 3 can go and one version, 1, stays.
  EXPECT_EQ(reap->first, ids({3}));
  EXPECT_EQ(reap->second, 1u);
  // Version 1 has children and is not a head, so there is no answer rather than an empty list.
  EXPECT_FALSE(relay_reap_candidates(g, oid(1)));
  ChangeGraph only = graph_of({node(oid(1)), node(oid(2), {oid(1)})});
  // With no other head nothing is kept, and the whole history is listed with the root first.
  EXPECT_EQ(relay_reap_candidates(only, oid(2))->first, ids({1, 2}));
}

TEST(GraphQueries, IncomingOrderAndSyncFilters) {
  ChangeGraph local = graph_of({node(oid(1))});
  NodeMap incoming;
  incoming.emplace(oid(1), node(oid(1)));
  incoming.emplace(oid(2), node(oid(2), {oid(1)}));
  incoming.emplace(oid(3), node(oid(3), {oid(2)}));
  const std::vector<Oid> starts = ids({3});
  // From 3 the walk goes to 2 and then 1, where it stops because the local graph holds 1, although
  // `incoming` has it as well.
  EXPECT_EQ(node_ids(graph_topo_order_from(incoming, starts, local)), ids({2, 3}));

  ChangeNode unsigned_node = node(oid(4));
  // Node 4 now has an author key but no signature, so the sync filter drops it; node 5 is left as
  // the fixture made it and passes.
  unsigned_node.author_key = codec::PublicKey{};
  const ChangeNode plain = node(oid(5));
  const ChangeNode* list[] = {&unsigned_node, &plain};
  EXPECT_EQ(node_ids(collect_nodes_filtered(list, {})), ids({5}));
  // Only 5 is excluded by id, which leaves the unsigned node 4 as the one copy.
  EXPECT_EQ(clone_nodes_not_in(list, {oid(5)}).size(), 1u);
}

TEST(CollectionQueries, ManifestAddressesAndSeeds) {
  const std::vector<ChangeNode> nodes{node(oid(1), {}, "", {{"b", oid(0x2)}, {"a", oid(0x1)}}),
                                      node(oid(2), {}, "", {{"a", oid(0x1)}})};
  // The first manifest is written with "b" before "a", yet address 1 comes first because the walk
  // follows path order. The second node's 1 is kept as a repeat.
  EXPECT_EQ(manifest_addresses(nodes), (std::vector<Oid>{oid(1), oid(2), oid(1)}));
  EXPECT_EQ(missing_manifest_addresses(nodes, {oid(1)}), (std::vector<Oid>{oid(2)}));
  const std::vector<Oid> seeds = ids({3, 1});
  auto seeded = seed_id_lists<int>(seeds);
  ASSERT_EQ(seeded.size(), 2u);
  // Seeds keep the order given, 3 before 1, and are not sorted by id.
  EXPECT_EQ(seeded[0].first, oid(3));
  EXPECT_TRUE(seeded[1].second.empty());
}

}  // namespace
}  // namespace varn::core
