#include "varn-core/engine/burn_targets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/working_change_file.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/persisted_store.hpp"

namespace varn::core {
namespace {

using BurnEntries = std::vector<std::pair<std::string, codec::Oid>>;
using BurnVersionsMap = std::map<codec::Oid, std::vector<codec::Oid>>;
using BurnSharedMap = std::map<codec::Oid, std::vector<std::string>>;

codec::Oid burn_oid(int first) {
  return testing::oid(static_cast<std::uint8_t>(first));
}

// The same nodes with their manifests deferred over encoded bytes, as a graph file gives them.
std::vector<ChangeNode> burn_deferred(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> pointers;
  for (const ChangeNode& n : nodes) pointers.push_back(&n);
  auto shared = std::make_shared<const codec::Bytes>(encode_graph_file(pointers));
  return decode_graph_file(*shared, shared).value();
}

TEST(PathTargets, ExactPathAddressesTheirVersionsAndWhoElseHoldsThem) {
  const codec::Oid x = burn_oid(1), y = burn_oid(2), z = burn_oid(3), w = burn_oid(4);
  struct Case {
    const char* name;
    std::vector<BurnEntries> versions;  // version i has id burn_oid(0x10 + i)
    std::string path;
    BurnVersionsMap targets;
    BurnSharedMap shared;
  };
  const codec::Oid v0 = burn_oid(0x10), v1 = burn_oid(0x11), v2 = burn_oid(0x12);
  const std::vector<Case> cases = {
      {"one content kept by three versions",
       {{{"a.txt", x}}, {{"a.txt", x}}, {{"a.txt", x}}},
       "a.txt",
       {{x, {v0, v1, v2}}},
       {}},
      {"a later copy shares an earlier content; the path's newer content is its own",
       {{{"a.txt", x}, {"b.txt", y}}, {{"a.txt", z}, {"b.txt", x}}},
       "a.txt",
       {{x, {v0}}, {z, {v1}}},
       {{x, {"b.txt"}}}},
      {"other paths are listed once each, in path order",
       {{{"a", x}, {"a-b", x}, {"a/b", x}}, {{"a", x}, {"a-b", x}, {"c", x}}},
       "a",
       {{x, {v0, v1}}},
       {{x, {"a/b", "a-b", "c"}}}},
      {"only the exact path: neither a prefix nor a longer name",
       {{{"a.txt.bak", x}, {"dir/a.txt", y}, {"a.txt/inner", z}}},
       "a.txt",
       {},
       {}},
      {"sharing with a path that is not a target's is not reported",
       {{{"a.txt", x}, {"b.txt", w}, {"c.txt", w}}},
       "a.txt",
       {{x, {v0}}},
       {}},
      {"a backslash in the asked path is a separator",
       {{{"dir/a.txt", x}}},
       "dir\\a.txt",
       {{x, {v0}}},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<ChangeNode> nodes;
    for (std::size_t i = 0; i < c.versions.size(); ++i) {
      nodes.push_back(testing::node(
          burn_oid(static_cast<int>(0x10 + i)),
          i == 0 ? std::vector<codec::Oid>{} : std::vector<codec::Oid>{burn_oid(0x10 + i - 1)}, "",
          c.versions[i]));
    }
    // Walked decoded and walked from stored bytes, the answer is the same.
    for (const auto& walked : {nodes, burn_deferred(nodes)}) {
      std::vector<const ChangeNode*> pointers;
      for (const ChangeNode& n : walked) pointers.push_back(&n);
      const PathTargets got = path_targets_in(pointers, c.path);
      EXPECT_EQ(got.versions, c.targets) << c.name;
      // The one-pass walk answers what the per-path lookup of every version answers.
      EXPECT_EQ(got.versions, versions_by_address_for_path(pointers, c.path)) << c.name;
      EXPECT_EQ(got.shared_with, c.shared) << c.name;
    }
  }
}

TEST(PathTargets, AVersionMetTwiceIsWalkedOnce) {
  const ChangeNode v =
      testing::node(burn_oid(9), {}, "", {{"a.txt", burn_oid(1)}, {"b.txt", burn_oid(1)}});
  const std::vector<const ChangeNode*> twice = {&v, &v};
  const PathTargets got = path_targets_in(twice, "a.txt");
  EXPECT_EQ(got.versions, (BurnVersionsMap{{burn_oid(1), {burn_oid(9)}}}));
  EXPECT_EQ(got.shared_with, (BurnSharedMap{{burn_oid(1), {"b.txt"}}}));
}

// The graph file, a lane's working change, versions only the engine holds so far and working
// versions kept only in operation snapshots all count.
TEST(BurnTargets, TheGraphFileEveryLanesWorkingChangeAndTheEnginesGraph) {
  testing::PersistedStore store;
  Engine engine = store.load();
  codec::ManifestMap first;
  first.emplace("a.txt", codec::ManifestEntry{burn_oid(1), {}});
  first.emplace("copy.txt", codec::ManifestEntry{burn_oid(1), {}});
  const codec::Oid saved = add_version_default(engine, {{}, "saved", first}).value();
  ASSERT_TRUE(persist_engine_checked(engine, store.layout).has_value());

  codec::ManifestMap second;
  second.emplace("a.txt", codec::ManifestEntry{burn_oid(2), {}});
  const codec::Oid unsaved = add_version_default(engine, {{saved}, "unsaved", second}).value();

  // A lane's working change recording a third content, which the primary's engine never loads.
  const std::filesystem::path lane_root = store.tmp / "lane";
  ASSERT_TRUE(write_lane_entry(store.layout, "lane-00ab12", lane_root, std::nullopt, false, 1));
  const StoreLayout lane{store.layout.store_dir, lane_root / ".varn", store.layout.custody};
  std::filesystem::create_directories(lane.position_dir);
  const ChangeNode lane_work =
      testing::node(burn_oid(0x77), {saved}, "lane", {{"a.txt", burn_oid(3)}});
  const std::vector<const ChangeNode*> lane_nodes = {&lane_work};
  ASSERT_TRUE(save_working_change(lane, encode_graph_file(lane_nodes)));

  // An operation record's snapshot keeps a working version no graph holds any more.
  const ChangeNode replaced =
      testing::node(burn_oid(0x78), {saved}, "replaced", {{"a.txt", burn_oid(4)}});
  const std::vector<const ChangeNode*> replaced_nodes = {&replaced};
  OpRecord snapshot;
  snapshot.view[1] = encode_graph_file(replaced_nodes);
  OpRecord damaged;
  damaged.view[1] = codec::Bytes{14, 0, 9};
  const std::vector<OpRecord> ops = {snapshot, damaged};

  auto got = burn_targets(engine, store.layout, ops, "a.txt");
  ASSERT_TRUE(got.has_value()) << codec::codec_error_display(got.error());
  // The saved version is in the graph file and in the engine: listed once.
  EXPECT_EQ(got->versions, (BurnVersionsMap{{burn_oid(1), {saved}},
                                            {burn_oid(2), {unsaved}},
                                            {burn_oid(3), {burn_oid(0x77)}},
                                            {burn_oid(4), {burn_oid(0x78)}}}));
  EXPECT_EQ(got->shared_with, (BurnSharedMap{{burn_oid(1), {"copy.txt"}}}));
  BurnVersionsMap without_snapshot = got->versions;
  without_snapshot.erase(burn_oid(4));
  EXPECT_EQ(grant_targets(engine, store.layout, "a.txt").value(), without_snapshot);

  // A lane working change that does not decode is the codec error, not an empty answer.
  ASSERT_TRUE(save_working_change(lane, codec::Bytes{14, 0, 1}));
  EXPECT_FALSE(burn_targets(engine, store.layout, ops, "a.txt").has_value());
  EXPECT_FALSE(grant_targets(engine, store.layout, "a.txt").has_value());
}

}  // namespace
}  // namespace varn::core
