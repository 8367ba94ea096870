/*
 * Checks the helpers that filter ids and turn graph nodes into rows, on small hand-built inputs.
 * Filters over a list keep the list's order, while the union filter gives back a sorted set. The
 * row tests pass local nodes as pointers in topological order, ancestors first, and expect the
 * report rows in reverse. The last test builds a real graph and shows when a lookup in it ends the
 * process.
 */
#include "varn-core/graph/node_collections.hpp"

#include <gtest/gtest.h>

#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using testing::node;
using testing::oid;

// Copies the referenced ids into plain values so a result can be compared with a list of expected
// ids. What the references point at must still be alive at this call.
std::vector<Oid> ids_of(const std::vector<std::reference_wrapper<const Oid>>& refs) {
  return {refs.begin(), refs.end()};
}

TEST(IdFilters, EmptySetsAndListOrder) {
  const std::vector<Oid> ids = {oid(3), oid(1), oid(2)};
  EXPECT_TRUE(ids_in_set(ids, {}).empty());
  EXPECT_EQ(ids_not_in_set(ids, {}), ids);
  // The set is written as 2, 3 but the result is 3, 2: the list decides the order.
  EXPECT_EQ(ids_in_set(ids, {oid(2), oid(3)}), (std::vector<Oid>{oid(3), oid(2)}));
  EXPECT_EQ(ids_not_in_set(ids, {oid(3)}), (std::vector<Oid>{oid(1), oid(2)}));
  const Oid held = oid(1);
  EXPECT_EQ(ids_not_in_ref_set(ids, OidRefSet{std::cref(held)}),
            (std::vector<Oid>{oid(3), oid(2)}));
  // 5, 1 joined with 1, 4 gives 1, 4, 5. The set lacks 5 and neither list holds 9, which leaves 1
  // and 4, with 1 appearing once.
  EXPECT_EQ(union_ids_in_set({oid(5), oid(1)}, {oid(1), oid(4)}, {oid(1), oid(4), oid(9)}),
            (std::set<Oid>{oid(1), oid(4)}));
}

TEST(GraphRows, DivergenceHeadsReportAndPartitions) {
  std::map<codec::ChangeId, std::vector<Oid>> versions_of;
  codec::ChangeId single, split;
  single.bytes[0] = 1;
  split.bytes[0] = 2;
  versions_of[single] = {oid(1)};
  versions_of[split] = {oid(2), oid(3)};
  EXPECT_EQ(divergent_change_ids(versions_of), std::vector<codec::ChangeId>{split});

  // Ancestors first in, newest first out; a version no head reaches has no positions.
  ChangeNode base = node(oid(1), {}, "base"), tip = node(oid(2), {oid(1)}, "tip"),
             loose = node(oid(3), {}, "loose");
  tip.predecessors = {oid(7), oid(8)};
  const std::vector<const ChangeNode*> topo = {&base, &loose, &tip};
  const std::map<Oid, std::vector<std::size_t>> positions = {{oid(1), {0}}, {oid(2), {0}}};
  const auto rows = heads_report_rows(topo, positions);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, oid(2));
  EXPECT_EQ(rows[0].message, "tip");
  EXPECT_EQ(rows[1].id, oid(3));
  EXPECT_TRUE(rows[1].head_positions.empty());
  EXPECT_EQ(rows[2].head_positions, std::vector<std::size_t>{0});

  EXPECT_EQ(ids_of(predecessor_ids(topo)), (std::vector<Oid>{oid(7), oid(8)}));
  const auto none = partition_version_ids(topo, {});
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(ids_of(none.second), (std::vector<Oid>{oid(1), oid(3), oid(2)}));
  // Asked for as 2, 1, the ids come out as 1, 2, the order of the nodes.
  const auto split_ids = partition_version_ids(topo, {oid(2), oid(1)});
  EXPECT_EQ(ids_of(split_ids.first), (std::vector<Oid>{oid(1), oid(2)}));
  EXPECT_EQ(ids_of(split_ids.second), std::vector<Oid>{oid(3)});

  const std::vector<codec::Attestation> attestations = {
      {"a", oid(1), {}, {}}, {"b", oid(2), {}, {}}, {"c", oid(3), {}, {}}};
  const Oid by_ref = oid(3);
  // Starts filled to show that matches are appended after what is there. "a" matches through the
  // value set, "c" through the reference set and "b" through neither, so 1 + 2 = 3 entries result.
  std::vector<codec::Attestation> out = {{"earlier", oid(9), {}, {}}};
  attestations_for_versions(attestations, {oid(1)}, OidRefSet{std::cref(by_ref)}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].body, "a");
  EXPECT_EQ(out[2].body, "c");
}

TEST(GraphRows, HeadRowsCopyEachVersionNewestFirst) {
  EXPECT_TRUE(heads_report_rows({}, {}).empty());
  // A, B, C in a line under three heads that all reach B; C reached by none; messages kept whole.
  ChangeNode a = node(oid(1), {}, "line one\nline two\n"), b = node(oid(2), {oid(1)}, ""),
             c = node(oid(3), {oid(2)}, "c");
  const std::vector<const ChangeNode*> topo = {&a, &b, &c};
  const std::map<Oid, std::vector<std::size_t>> positions = {{oid(1), {0}}, {oid(2), {0, 1, 2}}};
  const auto rows = heads_report_rows(topo, positions);
  ASSERT_EQ(rows.size(), 3u);
  struct Expected {
    Oid id;
    std::string message;
    std::vector<std::size_t> positions;
  };
  const Expected expected[] = {
      {oid(3), "c", {}}, {oid(2), "", {0, 1, 2}}, {oid(1), "line one\nline two\n", {0}}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, expected[i].id) << i;
    EXPECT_EQ(rows[i].message, expected[i].message) << i;
    EXPECT_EQ(rows[i].head_positions, expected[i].positions) << i;
  }
}

// An empty list asks nothing of the graph, so a verb without `graph` may pass one; any lookup
// in such a verb stops the program.
TEST(KnownVersionsDeathTest, TheGuardIsCheckedPerLookup) {
  ChangeGraph graph;
  graph_insert_version(graph, node(oid(1)));
  EXPECT_EQ(known_versions(graph, std::vector<Oid>{oid(2), oid(1)}), std::vector<Oid>{oid(1)});
  graph.withheld = 1;
  EXPECT_TRUE(known_versions(graph, {}).empty());
  // The macro runs the call in a child process, so its abort does not end the test run. The graph
  // holds this id, so the stop comes from `withheld` and not from a missing version.
  EXPECT_DEATH((void)known_versions(graph, std::vector<Oid>{oid(1)}), "without `graph`");
}

}  // namespace
}  // namespace varn::core
