/*
 * Checks both halves of the position view: what is read from a position's files, and which
 * versions and heads the assembled graph ends up with. The loading test writes real files through
 * the save functions, then overwrites them with bad bytes to see each error. The assembling tests
 * use no files and pass ViewParts built by hand.
 */
#include "varn-core/store/position_view.hpp"

#include <gtest/gtest.h>

#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/working_change_file.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/lane_position.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::LanePosition;
using testing::node;
using testing::oid;
using testing::TempDir;
using testing::write_bytes;

// Keeps the map's iteration order, which the last test relies on when it expects id 1 before id 2.
std::vector<codec::Oid> ids_of(const ChangeGraph& graph) {
  std::vector<codec::Oid> out;
  for (const auto& [id, n] : graph.nodes) out.push_back(id);
  return out;
}

TEST(PositionView, HeadsAndWorkingVersionsAreRead) {
  LanePosition pos;
  auto empty = load_view_heads(pos.layout);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->heads, std::nullopt);
  EXPECT_TRUE(empty->working_versions.empty());

  ChangeNode working = node(oid(9), {oid(1)}, "wip");
  working.author_key = codec::PublicKey{};
  const ChangeNode* list[] = {&working};
  ASSERT_TRUE(save_working_change(pos.layout, encode_graph_file(list)));
  // The same id is saved twice to show that loading does not remove duplicates.
  ASSERT_TRUE(save_heads(pos.layout, {oid(9), oid(9)}));
  auto parts = load_view_heads(pos.layout);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->heads, (std::vector{oid(9), oid(9)}));
  ASSERT_EQ(parts->working_versions.size(), 1u);
  EXPECT_EQ(parts->working_versions[0].message, "wip");

  // The decoder's message is expected behind the path of the file it came from.
  write_bytes(pos.layout.position_dir / "working-change", "\x0e");
  auto undecodable = load_view_heads(pos.layout);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().backend_message(),
            (pos.layout.position_dir / "working-change").string() + ": bundle truncated");

  // One byte more than a single 32-byte id. The broken `working-change` from the step above is
  // still in place, so getting the `heads` error also shows that `heads` is read first.
  write_bytes(pos.layout.position_dir / "heads", std::string(33, 'x'));
  auto malformed = load_view_heads(pos.layout);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().backend_message().starts_with(
      "malformed .varn/heads: 33 bytes is not a whole number of 32-byte ids"));
}

TEST(PositionView, TheRecordsCopyWinsAndHeadsAreDerivedWhenAbsent) {
  const std::vector<ChangeNode> store = {node(oid(1)), node(oid(2), {oid(1)}, "store copy")};
  ViewParts parts;
  parts.working_versions.push_back(node(oid(2), {oid(1)}, "record copy"));
  const ChangeGraph graph = assemble_node_store(std::move(parts), store);
  EXPECT_EQ(graph.heads, std::vector{oid(2)});
  EXPECT_EQ(graph.nodes.at(oid(2)).message, "record copy");
  // The store's versions are copied, not taken.
  EXPECT_EQ(store[1].message, "store copy");

  // A, B (parent A), C (parent A, predecessor B): C alone is a head.
  ChangeNode c = node(oid(3), {oid(1)});
  c.predecessors = {oid(2)};
  const std::vector<ChangeNode> abc = {node(oid(1)), node(oid(2), {oid(1)}), clone_change_node(c)};
  EXPECT_EQ(assemble_node_store({}, abc).heads, std::vector{oid(3)});
  // Without the predecessor link nothing names version 2 any more, so 2 and 3 are both heads,
  // while 1 is still the parent of both.
  c.predecessors.clear();
  const std::vector<ChangeNode> abc2 = {node(oid(1)), node(oid(2), {oid(1)}), clone_change_node(c)};
  EXPECT_EQ(assemble_node_store({}, abc2).heads, (std::vector{oid(2), oid(3)}));
}

TEST(PositionView, AGivenHeadListLimitsTheGraphToWhatItReaches) {
  // Version 3 has no link to version 2, so a graph reached from head 2 holds 2 and its parent 1
  // and leaves 3 out.
  const std::vector<ChangeNode> store = {node(oid(1)), node(oid(2), {oid(1)}), node(oid(3))};
  ViewParts parts;
  parts.heads = std::vector{oid(2)};
  const ChangeGraph graph = assemble_node_store(std::move(parts), store);
  EXPECT_EQ(graph.heads, std::vector{oid(2)});
  EXPECT_EQ(ids_of(graph), (std::vector{oid(1), oid(2)}));
}

}  // namespace
}  // namespace varn::core
