/*
 * Exercises the position services against stores in temporary directories and against engines
 * whose root does not exist. The store tests share a fixture with two versions in a line and a
 * second position over the same store, so a test can tell what belongs to the store from what
 * belongs to a position. Several tests damage or omit the store on purpose: a call that still
 * succeeds, or fails with the expected error, then proves which reads were not made.
 */
#include "varn-core/engine/position_services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/testing/persisted_store.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

// A store with one version recorded by a writer, and a lane position over it.
struct ServicesStore {
  // The order of these members matters: the lane's layout is built from the two directories, so
  // both must be declared before it.
  testing::PersistedStore store;
  testing::TempDir lane_dir;
  StoreLayout lane{store.tmp / ".varn", lane_dir / ".varn", {}};
  codec::Oid first, version;

  ServicesStore() {
    // The lane's position directory is made up front so that a test can save the lane's own heads.
    std::filesystem::create_directories(lane.position_dir);
    Engine writer = store.load();
    first = add_version_default(writer, {{}, "first", {}}).value();
    // The second version has the first as its parent, so the store's own position has one head,
    // while a lane can be set back to the first.
    version = add_version_default(writer, {{first}, "second", {}}).value();
    auto persisted = persist_engine_checked(writer, store.layout);
    // A fatal ASSERT cannot be used in a constructor, so a failed persist is reported with EXPECT
    // and the test goes on.
    EXPECT_TRUE(persisted.has_value()) << codec::codec_error_display(persisted.error());
  }
};

TEST(LoadPositionsFrom, OneEnginePerPositionOverOneStore) {
  EXPECT_TRUE(load_positions_from({}).value().empty());

  ServicesStore s;
  // The lane's head is put one version behind, so the two engines must differ although they share
  // one graph.
  ASSERT_TRUE(save_heads(s.lane, {s.first}));
  const std::vector<PositionToLoad> positions = {{s.store.layout, s.store.tmp.path()},
                                                 {s.lane, s.lane_dir.path()}};
  auto engines = load_positions_from(positions);
  ASSERT_TRUE(engines.has_value()) << codec::codec_error_display(engines.error());
  ASSERT_EQ(engines->size(), 2u);
  EXPECT_EQ((*engines)[0].root(), s.store.tmp.path());
  EXPECT_EQ((*engines)[0].graph_heads(), std::vector<codec::Oid>{s.version});
  EXPECT_EQ((*engines)[1].root(), s.lane_dir.path());
  EXPECT_EQ((*engines)[1].graph_heads(), std::vector<codec::Oid>{s.first});
}

TEST(LoadPositionsFrom, AListOverTwoStoresIsRefusedBeforeAnythingIsRead) {
  ServicesStore s;
  testing::TempDir other;
  // The second lane's store does not even exist: the refusal comes before any read.
  const StoreLayout elsewhere{other / "store/.varn", other / "lane/.varn", {}};
  // The odd store stands last, so the check must reach the end of the list. The first two differ
  // only in their position directory, which is allowed.
  const std::vector<PositionToLoad> positions = {{s.lane, s.lane_dir.path()},
                                                 {s.store.layout, s.store.tmp.path()},
                                                 {elsewhere, other / "lane"}};
  auto refused = load_positions_from(positions);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), codec::CodecErrorKind::Backend);
  EXPECT_EQ(refused.error().backend_message(),
            "load_positions_from: " + elsewhere.store_dir.string() +
                " is over a different store than " + s.lane.store_dir.string());
}

TEST(AdoptLaneVersions, HeldImportedOrAbsent) {
  ServicesStore s;
  // This engine starts without the version, so the first call has to import it.
  Engine stale = engine_for_new_store(s.store.tmp.path(), "me");
  EXPECT_EQ(adopt_lane_versions(stale, s.store.layout, s.version).value(), true);
  EXPECT_NE(stale.graph_node(s.version), nullptr);
  codec::Oid unknown{};
  unknown[0] = 0x99;
  EXPECT_EQ(adopt_lane_versions(stale, s.store.layout, unknown).value(), false);

  // A version already held is answered without reading the other store at all.
  testing::write_bytes(s.store.tmp / ".varn/graph", "damaged");
  EXPECT_EQ(adopt_lane_versions(stale, s.store.layout, s.version).value(), true);
  // With the graph file damaged, a version not held gives an error and not false: false is kept
  // for a graph that was read and lacks the version.
  EXPECT_FALSE(adopt_lane_versions(stale, s.store.layout, unknown).has_value());
}

TEST(ReadObjectWithVisibility, TheVisibilityComesEvenWhenTheContentDoesNotOpen) {
  Engine engine = engine_for_new_store("/nonexistent-services-root", "me");
  const auto embargoed = codec::Visibility::embargoed(500);
  const codec::Oid address = seal_and_store(engine, codec::as_bytes("later"), embargoed).value();

  // The time 499 is the last one before the embargo ends at 500. The outer result must succeed and
  // only the content inside it may fail.
  auto early = read_object_with_visibility(ReadView{engine, 499}, address, "me");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->visibility, embargoed);
  ASSERT_FALSE(early->content.has_value());
  EXPECT_EQ(early->content.error().kind(), codec::CodecErrorKind::Embargoed);

  // Read at 500 exactly the content opens, so the embargo's end is inclusive.
  auto due = read_object_with_visibility(flush_escrow(engine, 500), address, "me");
  ASSERT_TRUE(due.has_value());
  ASSERT_TRUE(due->content.has_value());
  EXPECT_EQ(codec::as_text(*due->content), "later");

  codec::Oid absent{};
  absent[0] = 1;
  // An address with no stored object has no visibility to report, so here the call itself fails.
  EXPECT_FALSE(read_object_with_visibility(ReadView{engine, 500}, absent, "me").has_value());
}

TEST(NeverMaterialized, TheSetIsReplacedWhole) {
  Engine engine = engine_for_new_store("/nonexistent-services-root", "me");
  set_never_materialized(engine, {"a.txt", "dir/b.txt"});
  EXPECT_TRUE(is_never_materialized(engine, "dir/b.txt"));
  // A parent directory of a listed path does not count as listed.
  EXPECT_FALSE(is_never_materialized(engine, "dir"));
  set_never_materialized(engine, {"c.txt"});
  EXPECT_FALSE(is_never_materialized(engine, "a.txt"));
  EXPECT_TRUE(is_never_materialized(engine, "c.txt"));
}

}  // namespace
}  // namespace varn::core
