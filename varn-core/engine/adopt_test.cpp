/*
 * Exercises adoption against real stores on disk: one engine writes and persists, another that
 * loaded earlier or sits in a lane takes the result in. The Adoption fixture serves the import
 * tests; the key test builds its own store with readable and unreadable objects. The last two
 * tests work on engines in memory only. Many checks look at what must stay unchanged, such as the
 * map after a refusal or a key already held.
 */
#include "varn-core/engine/adopt.hpp"

#include <gtest/gtest.h>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/persisted_store.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using testing::oid;
using testing::PersistedStore;

// A store into which another position recorded a line v1 <- v2 naming one object, after `stale`
// was loaded.
struct Adoption {
  PersistedStore store;
  // Loaded by its initializer, before the constructor body writes anything, so it starts with an
  // empty graph. It must stay declared after store, which it loads from.
  Engine stale = store.load();
  Oid v1, v2, side, address;

  Adoption() {
    Engine writer = store.load();
    address = seal_and_store(writer, codec::as_bytes("adopted"), Visibility::internal()).value();
    ManifestMap tree;
    tree.emplace("f", ManifestEntry{address, {}});
    v1 = add_version_default(writer, {{}, "v1", tree}).value();
    v2 = add_version_default(writer, {{v1}, "v2", tree}).value();
    // A sibling of v2: importing v2 must leave it behind, and importing it later must not need v1
    // again.
    side = add_version_default(writer, {{v1}, "side", {}}).value();
    auto persisted = persist_engine_checked(writer, store.layout);
    EXPECT_TRUE(persisted.has_value());
  }
};

TEST(ImportVersions, MovesWhatTheHeadReachesAncestorsFirst) {
  Adoption a;
  auto lane = load_lane_graph(a.store.layout);
  ASSERT_TRUE(lane.has_value());
  ASSERT_EQ(lane->nodes.size(), 3u);

  // A head the map lacks takes nothing in, not even on the first call. (The object another
  // engine filed in this store is known by its name already: loose objects are not listed.)
  EXPECT_EQ(import_versions(a.stale, a.store.layout, *lane, oid(0x99)), false);
  EXPECT_FALSE(lane->merged);
  EXPECT_TRUE(a.stale.graph_ids_topo().empty());

  EXPECT_EQ(import_versions(a.stale, a.store.layout, *lane, a.v2), true);
  EXPECT_EQ(a.stale.graph_ids_topo(), (std::vector<Oid>{a.v1, a.v2}));
  // Three nodes were loaded and v1 and v2 moved, so side is the one left.
  EXPECT_EQ(lane->nodes.size(), 1u);
  EXPECT_TRUE(lane->merged);
  EXPECT_TRUE(a.stale.object_known(a.address));
  // Reading the text back shows that the key arrived along with the object.
  auto plain = read_content_opt(a.stale, a.address, "me", 0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(codec::as_text(*plain), "adopted");

  // Another head of the same map moves only what is missing and takes nothing in again.
  EXPECT_EQ(import_versions(a.stale, a.store.layout, *lane, a.side), true);
  EXPECT_TRUE(lane->nodes.empty());
  // Still 1 after two successful imports: the second found merged set and skipped the objects and
  // keys.
  EXPECT_EQ(lane->merges, 1u);
}

TEST(ImportVersions, RefusesANodeWhoseIdDoesNotMatchItsContent) {
  Adoption a;
  auto lane = load_lane_graph(a.store.layout).value();
  // The message is part of what the id is computed from, so v1 no longer matches its id. The
  // import asks for v2, which shows that a bad ancestor refuses the whole line and that the error
  // names the ancestor.
  lane.nodes.at(a.v1).message = "rewritten";
  auto refused = import_versions(a.stale, a.store.layout, lane, a.v2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), codec::CodecError::bad_change_signature(a.v1));
  EXPECT_TRUE(a.stale.change_graph().nodes.empty());
  // All three nodes are still in the map, so the refusal came before any move.
  EXPECT_EQ(lane.nodes.size(), 3u);
  EXPECT_FALSE(lane.merged);
}

TEST(ImportVersions, AHeldKeyIsNotReplacedByThePositionFiles) {
  Adoption a;
  // A random key differs from the one the writer persisted for this address, so the final
  // comparison can tell which of them was kept.
  const auto mine = codec::crypto::ContentKey::random();
  a.stale.keyring.emplace(a.address, mine);
  auto lane = load_lane_graph(a.store.layout).value();
  ASSERT_TRUE(import_versions(a.stale, a.store.layout, lane, a.v2).value());
  EXPECT_TRUE(a.stale.keyring.at(a.address) == mine);
}

TEST(TakeStoreKeys, OnlyInALaneAndOnlyWhatThisIdentityMayRead) {
  PersistedStore store;
  Oid open, others, escrowed, unreadable_escrow;
  {
    Engine primary = store.load();
    open = seal_and_store(primary, codec::as_bytes("o"), Visibility::internal()).value();
    escrowed = seal_and_store(primary, codec::as_bytes("e"), Visibility::embargoed(900)).value();
    auto sealed = codec::seal_object(codec::as_bytes("b"), Visibility::restricted({"bob"}));
    others = sealed->address;
    store_sealed_object(primary, others, sealed->object, std::nullopt, false);
    // Puts the key of an object for bob into the store's keyring by hand. The key is there to be
    // taken, so only the check on what this identity may read keeps it out of the lane.
    primary.keyring.emplace(others, sealed->key);
    auto hidden = codec::seal_object(codec::as_bytes("h"), Visibility::restricted({"bob"}));
    unreadable_escrow = hidden->address;
    store_sealed_object(primary, unreadable_escrow, hidden->object, std::nullopt, false);
    // The same setup for escrow: the entry exists in the file, but its object is readable by bob
    // alone.
    primary.escrow.emplace(unreadable_escrow, std::pair{hidden->key, 5});
    ASSERT_TRUE(persist_engine_checked(primary, store.layout).has_value());
  }
  Engine on_primary = store.load();
  const std::size_t held = on_primary.keyring.size();
  EXPECT_EQ(take_store_keys(on_primary, store.layout).value(), 0u);
  EXPECT_EQ(on_primary.keyring.size(), held);

  // Shares the store directory but has a position directory of its own, which is what makes it a
  // lane.
  StoreLayout lane{store.layout.store_dir, store.tmp / "lane/.varn", {}};
  fs::create_directories(lane.position_dir);
  Engine engine = store.load(lane);
  // An outdated entry with time 1, there to be overwritten: the store's entry says 900.
  engine.escrow.emplace(escrowed, std::pair{codec::crypto::ContentKey::random(), 1});
  // One key for open plus one escrow entry for escrowed; the two objects restricted to bob add
  // nothing.
  EXPECT_EQ(take_store_keys(engine, lane).value(), 2u);
  EXPECT_TRUE(engine.keyring.contains(open));
  EXPECT_FALSE(engine.keyring.contains(others));
  EXPECT_EQ(engine.escrow.at(escrowed).second, 900u);
  EXPECT_FALSE(engine.escrow.contains(unreadable_escrow));
}

TEST(GraphForFile, WorkingNodesStayOutAndStoredNodesWin) {
  Engine engine = engine_for_new_store("/r", "me");
  ChangeNode engine_working = testing::node(oid(1), {}, "working");
  // An author key without a signature makes this a working node; stored_working below gets the
  // same treatment for the other source.
  engine_working.author_key = codec::PublicKey{};
  engine.insert_version(std::move(engine_working));
  engine.insert_version(testing::node(oid(2), {}, "engine's"));
  engine.insert_version(testing::node(oid(4), {oid(2)}));

  ChangeNode stored_working = testing::node(oid(3), {}, "stored working");
  stored_working.author_key = codec::PublicKey{};
  // Id 2 is held by both sides with different messages, so the message in the result tells which
  // one was kept. Id 5 is known to the file alone and must survive the rewrite.
  std::vector<ChangeNode> stored = {testing::node(oid(2), {}, "stored"), std::move(stored_working),
                                    testing::node(oid(5))};
  const ChangeGraph graph = graph_for_file(engine, std::move(stored));
  std::set<Oid> ids;
  for (const auto& [id, _] : graph.nodes) ids.insert(id);
  EXPECT_EQ(ids, (std::set<Oid>{oid(2), oid(4), oid(5)}));
  EXPECT_EQ(graph.nodes.at(oid(2)).message, "stored");
}

TEST(EngineRecords, ConflictsMaterializedAndUnreadablePaths) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.conflicts["a"] = ConflictRecord{std::nullopt, oid(1), oid(2)};
  ConflictMap incoming;
  incoming["a"] = ConflictRecord{oid(3), oid(4), oid(5)};
  incoming["b"] = ConflictRecord{std::nullopt, oid(6), oid(7)};
  add_conflicts(engine, incoming);
  // Equality with incoming holds because the engine's one earlier path, a, is also in incoming and
  // was replaced; b was added.
  EXPECT_EQ(engine.conflicts, incoming);

  MaterializedRecord record;
  record["x"] = {};
  replace_materialized_record(engine, record);
  EXPECT_EQ(engine.materialized, record);

  const Oid mine = seal_and_store(engine, codec::as_bytes("m"), Visibility::internal()).value();
  auto sealed = codec::seal_object(codec::as_bytes("b"), Visibility::restricted({"bob"}));
  // Files the object without adding its key to the keyring.
  store_sealed_object(engine, sealed->address, sealed->object, std::nullopt, false);
  ManifestMap tree;
  tree.emplace("mine", ManifestEntry{mine, {}});
  tree.emplace("bobs", ManifestEntry{sealed->address, Visibility::restricted({"bob"})});
  // Names an object that was never stored; it is listed as unreadable just like the one restricted
  // to bob.
  tree.emplace("gone", ManifestEntry{oid(9), {}});
  const Oid version = add_version_default(engine, {{}, "v", tree}).value();
  EXPECT_EQ(unreadable_paths(engine, version), (std::vector<std::string>{"bobs", "gone"}));
  EXPECT_TRUE(unreadable_paths(engine, oid(0x42)).empty());
}

}  // namespace
}  // namespace varn::core
