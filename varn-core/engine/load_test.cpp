#include "varn-core/engine/load.hpp"

#include <gtest/gtest.h>

#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/working_change_file.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using testing::node;
using testing::oid;
using testing::TempDir;
using testing::write_bytes;

const std::string kEmptyRecord("\x0e\0\0\0\0\0", 6);

std::string graph_bytes(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> refs;
  for (const ChangeNode& n : nodes) refs.push_back(&n);
  const Bytes bytes = encode_graph_file(refs);
  return std::string(bytes.begin(), bytes.end());
}

ChangeNode working_node(Oid id, std::vector<Oid> parents, std::string message = "") {
  ChangeNode n = node(id, std::move(parents), std::move(message));
  n.author_key = codec::PublicKey{};
  return n;
}

// A primary store: identity, keyring and a graph of a line 1 <- 2 and a side node 3 <- 1.
struct Store {
  TempDir tmp;
  StoreLayout layout = StoreLayout::primary(tmp / ".varn");
  Store() {
    write_bytes(tmp / ".varn/identity", "me");
    write_bytes(tmp / ".varn/keyring", kEmptyRecord);
    write_bytes(tmp / ".varn/graph", graph_bytes({node(oid(1)), node(oid(2), {oid(1)}, "stored"),
                                                  node(oid(3), {oid(1)})}));
  }
};

TEST(LoadEngineState, DeclaredPartsAreLoadedAndTheOthersWithheld) {
  Store store;
  auto full = load_engine_state(store.layout, store.tmp.path(), true, true);
  ASSERT_TRUE(full.has_value()) << codec::codec_error_display(full.error());
  EXPECT_EQ(full->identity_text(), "me");
  EXPECT_EQ(full->graph_heads(), (std::vector<Oid>{oid(2), oid(3)}));
  // Without a heads file the baseline records no heads, which differs from an empty list.
  ASSERT_TRUE(full->baseline().has_value());
  EXPECT_EQ(full->baseline()->heads_as_read, std::nullopt);
  EXPECT_EQ(full->baseline()->heads_path, store.tmp / ".varn/heads");

  // A verb declaring neither part does not read the graph file at all.
  write_bytes(store.tmp / ".varn/graph", "damaged");
  auto none = load_engine_state(store.layout, store.tmp.path(), false, false);
  ASSERT_TRUE(none.has_value()) << codec::codec_error_display(none.error());
  EXPECT_TRUE(none->graph_withheld());
  EXPECT_TRUE(none->objects().withheld());
  EXPECT_FALSE(none->baseline().has_value());
  EXPECT_DEATH(none->graph_heads(), "A withheld graph is not an empty one");
  EXPECT_FALSE(load_engine_state(store.layout, store.tmp.path(), true, false).has_value());
}

TEST(LoadEngineState, HeadsFileAndWorkingNodesShapeTheGraph) {
  Store store;
  // The heads file decides the starts: 3 is not reached, so it is not in the graph.
  ASSERT_TRUE(save_heads(store.layout, {oid(2)}));
  // A working node with a stored node's id replaces it.
  const std::string working = graph_bytes({working_node(oid(2), {oid(1)}, "working")});
  write_bytes(store.tmp / ".varn/working-change", working);
  auto engine = load_engine_state(store.layout, store.tmp.path(), true, false);
  ASSERT_TRUE(engine.has_value()) << codec::codec_error_display(engine.error());
  EXPECT_EQ(engine->graph_ids_topo(), (std::vector<Oid>{oid(1), oid(2)}));
  EXPECT_EQ(engine->graph_description(oid(2)), "working");
  EXPECT_EQ(engine->baseline()->heads_as_read, std::vector<Oid>{oid(2)});
  EXPECT_EQ(engine->baseline()->working_ids, std::vector<Oid>{oid(2)});

  // A working-change file of zero bytes is present and fails with the decoder's own text, named.
  write_bytes(store.tmp / ".varn/working-change", "");
  auto failed = load_engine_state(store.layout, store.tmp.path(), true, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      codec::codec_error_display(failed.error()),
      "backend error: " + (store.tmp / ".varn/working-change").string() + ": bundle truncated");
}

TEST(LoadEngineState, RequiredAndForgivingFiles) {
  Store store;
  // A damaged resolved file loads as no records.
  write_bytes(store.tmp / ".varn/resolved", "junk");
  EXPECT_TRUE(load_engine_state(store.layout, store.tmp.path(), false, false).has_value());

  // The primary's keyring is required; a lane's is not.
  TempDir lane;
  const StoreLayout lane_layout{store.tmp / ".varn", lane / ".varn", {}};
  std::filesystem::create_directories(lane / ".varn");
  auto in_lane = load_engine_state(lane_layout, lane.path(), true, true);
  ASSERT_TRUE(in_lane.has_value()) << codec::codec_error_display(in_lane.error());
  EXPECT_TRUE(in_lane->keyring.empty());

  std::filesystem::remove(store.tmp / ".varn/keyring");
  EXPECT_FALSE(load_engine_state(store.layout, store.tmp.path(), false, false).has_value());

  // Without a graph file a verb that declared the graph cannot load.
  write_bytes(store.tmp / ".varn/keyring", kEmptyRecord);
  std::filesystem::remove(store.tmp / ".varn/graph");
  EXPECT_FALSE(load_engine_state(store.layout, store.tmp.path(), true, false).has_value());
  EXPECT_TRUE(load_engine_state(store.layout, store.tmp.path(), false, true).has_value());
}

TEST(LoadViewParts, OnePositionsFailureLeavesTheOthers) {
  Store store;
  std::vector<PositionToLoad> positions;
  TempDir lanes;
  for (const char* name : {"a", "b", "c"}) {
    std::filesystem::create_directories(lanes / name / ".varn");
    positions.push_back(
        {StoreLayout{store.tmp / ".varn", lanes / name / ".varn", {}}, lanes / name});
  }
  write_bytes(lanes / "b/.varn/working-change", "x");
  auto rows = load_view_identity(positions);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[1].has_value());
  auto nodes = decode_graph_file(codec::as_bytes(graph_bytes({node(oid(1))})));
  auto scan = scan_objects_dir(store.tmp / ".varn/objects");
  auto engines = load_view_parts(positions, std::move(rows), *nodes, *scan);
  ASSERT_EQ(engines.size(), 3u);
  EXPECT_TRUE(engines[0].has_value());
  EXPECT_FALSE(engines[1].has_value());
  ASSERT_TRUE(engines[2].has_value());
  EXPECT_EQ(engines[2]->graph_heads(), std::vector<Oid>{oid(1)});
}

// A damaged custody or audit file names itself: "bundle truncated" alone leaves the user to guess
// which of the files under `.varn/` it came from.
TEST(LoadEngineState, ADamagedFileOfTheEngineIsNamed) {
  for (const char* name :
       {"keyring", "escrow", "manifest", "deposits", "purges", "attestations", "burn"}) {
    SCOPED_TRACE(name);
    Store store;
    write_bytes(store.tmp / ".varn" / name, "\x0e\0\x05");
    auto loaded = load_engine_state(store.layout, store.tmp.path(), false, false);
    ASSERT_FALSE(loaded.has_value());
    const std::string file = (store.tmp / ".varn" / name).string();
    // The deposit record's damage says how to mend it, as its wrong version does; the statement
    // lane says where its bytes end, too.
    const std::string_view n(name);
    EXPECT_EQ(loaded.error().backend_message(),
              n == "deposits"
                  ? file + " is damaged: bundle truncated — restore the file from a backup"
              : n == "attestations"
                  ? file +
                        " is damaged: it ends inside its format header — restore the file "
                        "from a backup"
                  : file + ": bundle truncated");
  }
}

}  // namespace
}  // namespace varn::core
