/*
 * Checks the whole-graph walks on small tables of versions and the import between two positions on
 * a persisted store. The tables name versions and addresses by single bytes, and `walk_engine`
 * turns each table into an engine whose answers are compared with the expected tree, order or
 * ranks. The import tests use one engine loaded before another wrote its versions, so that
 * everything it later holds must have come through the import. Their steps share one cache and
 * depend on their order.
 */
#include "varn-core/engine/graph_walks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/persisted_store.hpp"

namespace varn::core {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using testing::oid;

// The three states the frontier walk meets: the first and last stop it, while `kProvisional` is
// passed through to the parents.
enum class WalkSigning : std::uint8_t { kSigned, kProvisional, kUnauthored };

// One row of a test table. Parents may name an id that no row defines, which is how a parent the
// graph does not hold is set up.
struct WalkVersion {
  std::uint8_t id;
  std::vector<std::uint8_t> parents;
  WalkSigning signing;
  std::vector<std::pair<std::string, std::uint8_t>> entries;  // path -> address byte
};

// Inserts the rows in table order into a new engine. Each description is "d" followed by the id,
// so version 9 gets "d9", which the description test relies on.
Engine walk_engine(const std::vector<WalkVersion>& versions) {
  Engine engine = engine_for_new_store("/nonexistent", "me");
  for (const WalkVersion& v : versions) {
    std::vector<Oid> parents;
    for (std::uint8_t p : v.parents) parents.push_back(oid(p));
    std::vector<std::pair<std::string, Oid>> entries;
    for (const auto& [path, address] : v.entries) entries.emplace_back(path, oid(0xa0, address));
    ChangeNode node = testing::node(oid(v.id), parents, "d" + std::to_string(v.id), entries);
    // The signing state is spread over two fields: no key means never authored, a key alone means
    // provisional, and a key with a signature means signed. The values are defaults because just
    // their presence matters here.
    if (v.signing != WalkSigning::kUnauthored) node.author_key = codec::PublicKey{};
    if (v.signing == WalkSigning::kSigned) node.signature = codec::Signature{};
    engine.insert_version(std::move(node));
  }
  return engine;
}

TEST(SignedFrontierTree, PassesProvisionalVersionsAndStopsAtTheFirstOthers) {
  using enum WalkSigning;
  struct Case {
    const char* name;
    std::vector<WalkVersion> versions;
    std::map<std::string, std::uint8_t> tree;  // path -> address byte
  };
  // In the case with two signed parents, head 3 is provisional and pushes 1 and 2, which both join
  // the frontier. Merging 1 and then 2 sets "a" to 1 and then to 2, while "only-old" stays because
  // 2 does not record it.
  const std::vector<Case> cases = {
      {"a signed head is the frontier",
       {{1, {}, kSigned, {{"a", 1}}}, {2, {1}, kSigned, {{"a", 2}}}},
       {{"a", 2}}},
      {"a provisional head gives way to its signed parent",
       {{1, {}, kSigned, {{"a", 1}, {"b", 1}}}, {2, {1}, kProvisional, {{"a", 9}, {"w", 9}}}},
       {{"a", 1}, {"b", 1}}},
      {"a chain of provisional versions is walked through",
       {{1, {}, kSigned, {{"a", 1}}},
        {2, {1}, kProvisional, {{"a", 2}}},
        {3, {2}, kProvisional, {{"a", 3}}}},
       {{"a", 1}}},
      // Both parents are signed; the later one in ancestry decides the path both record.
      {"the later signed parent's entry wins",
       {{1, {}, kSigned, {{"a", 1}, {"only-old", 1}}},
        {2, {1}, kSigned, {{"a", 2}}},
        {3, {1, 2}, kProvisional, {{"a", 3}}}},
       {{"a", 2}, {"only-old", 1}}},
      {"a version never authored stops the walk too",
       {{1, {}, kSigned, {{"old", 1}}}, {2, {1}, kUnauthored, {{"u", 2}}}},
       {{"u", 2}}},
      {"a parent the graph does not hold is skipped", {{5, {4}, kProvisional, {{"a", 5}}}}, {}},
      {"two heads both contribute",
       {{1, {}, kSigned, {{"a", 1}}}, {2, {}, kSigned, {{"b", 2}}}},
       {{"a", 1}, {"b", 2}}},
  };
  for (const Case& c : cases) {
    const Engine engine = walk_engine(c.versions);
    ManifestMap expected;
    for (const auto& [path, address] : c.tree) {
      // Built with the same 0xa0 call as in `walk_engine`, so a case needs to give just the
      // address byte.
      expected.emplace(path, ManifestEntry{oid(0xa0, address), {}});
    }
    EXPECT_EQ(signed_frontier_tree(engine), expected) << c.name;
  }
  // With no versions there are no heads, so the frontier stays empty and the walk returns before
  // merging.
  EXPECT_TRUE(signed_frontier_tree(walk_engine({})).empty());
}

// A recursive walk would nest one call for each version here, 50,000 deep, before it reached the
// signed root.
TEST(SignedFrontierTree, ALongProvisionalChainNeedsNoRecursion) {
  Engine engine = engine_for_new_store("/nonexistent", "me");
  ChangeNode root = testing::node(oid(0, 0), {}, "root", {{"f", oid(0xa0, 1)}});
  root.author_key = codec::PublicKey{};
  root.signature = codec::Signature{};
  engine.insert_version(std::move(root));
  Oid previous = oid(0, 0);
  for (std::uint32_t i = 1; i <= 50'000; ++i) {
    Oid id;
    // The counter is spread over three bytes because a single byte would repeat after 256
    // versions. For 50,000, which is 0xC350, the bytes are 0x00, 0xC3 and 0x50.
    id[0] = 1;
    id[1] = static_cast<std::uint8_t>(i >> 16);
    id[2] = static_cast<std::uint8_t>(i >> 8);
    id[3] = static_cast<std::uint8_t>(i);
    ChangeNode node = testing::node(id, {previous}, "wip");
    // A key without a signature keeps this link provisional; a signature on one of them would end
    // the walk early.
    node.author_key = codec::PublicKey{};
    engine.insert_version(std::move(node));
    previous = id;
  }
  const ManifestMap tree = signed_frontier_tree(engine);
  // Checked with ASSERT because `at` below throws when the path is missing.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.at("f").address, oid(0xa0, 1));
}

TEST(GraphDescriptionsTopo, AncestorsFirstWithTheirDescriptions) {
  // The child has the smaller id: the order follows ancestry, not ids.
  const Engine engine = walk_engine({{9, {}, WalkSigning::kSigned, {}},
                                     {3, {9}, WalkSigning::kSigned, {}},
                                     {4, {3}, WalkSigning::kProvisional, {}}});
  EXPECT_EQ(graph_descriptions_topo(engine), (std::vector<std::pair<Oid, std::string>>{
                                                 {oid(9), "d9"}, {oid(3), "d3"}, {oid(4), "d4"}}));
  EXPECT_TRUE(graph_descriptions_topo(walk_engine({})).empty());
}

TEST(GraphVersionRanks, OneMoreThanTheHighestHeldParent) {
  struct Case {
    const char* name;
    std::vector<WalkVersion> versions;
    std::map<std::uint8_t, std::uint64_t> ranks;
  };
  // In the merge case 9 has rank 0, 8 and 6 have 1, and 7 has 2, so 5 takes 2 + 1 = 3. In the last
  // case 3 is not held: 4 stays at 0, and 5 counts from 4 alone.
  const std::vector<Case> cases = {
      {"no versions", {}, {}},
      {"roots are 0, a chain counts up",
       {{1, {}, WalkSigning::kSigned, {}},
        {2, {1}, WalkSigning::kSigned, {}},
        {3, {2}, WalkSigning::kSigned, {}}},
       {{1, 0}, {2, 1}, {3, 2}}},
      // The merge takes the longer side; the child has a smaller id than its parents.
      {"a merge follows its highest parent",
       {{9, {}, WalkSigning::kSigned, {}},
        {8, {9}, WalkSigning::kSigned, {}},
        {7, {8}, WalkSigning::kSigned, {}},
        {6, {9}, WalkSigning::kSigned, {}},
        {5, {6, 7}, WalkSigning::kSigned, {}}},
       {{9, 0}, {8, 1}, {7, 2}, {6, 1}, {5, 3}}},
      {"a parent the graph does not hold counts as none",
       {{4, {3}, WalkSigning::kSigned, {}}, {5, {4, 3}, WalkSigning::kSigned, {}}},
       {{4, 0}, {5, 1}}},
  };
  for (const Case& c : cases) {
    std::map<Oid, std::uint64_t> expected;
    for (const auto& [id, rank] : c.ranks) expected.emplace(oid(id), rank);
    EXPECT_EQ(graph_version_ranks(walk_engine(c.versions)), expected) << c.name;
  }
}

// A store into which another position recorded v1 <- v2 and v1 <- side after `behind` was
// loaded, all naming one object.
struct LaneImportStore {
  testing::PersistedStore store;
  // Loaded by its initializer, before the constructor body writes anything, so it knows none of
  // the versions below. It must stay declared after `store`, which it is loaded from.
  Engine behind = store.load();
  Oid v1, v2, side, address;

  LaneImportStore() {
    Engine writer = store.load();
    address = seal_and_store(writer, codec::as_bytes("carried"), Visibility::internal()).value();
    ManifestMap tree;
    tree.emplace("f", ManifestEntry{address, {}});
    v1 = add_version_default(writer, {{}, "v1", tree}).value();
    v2 = add_version_default(writer, {{v1}, "v2", tree}).value();
    // A sibling of `v2`, so importing `v2` does not bring it along and it is left for a later
    // import from the cache.
    side = add_version_default(writer, {{v1}, "side", tree}).value();
    // EXPECT rather than ASSERT, since the fatal gtest macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(persist_engine_checked(writer, store.layout).has_value());
  }
};

TEST(ImportLaneVersions, HeldCachedAndLoaded) {
  LaneImportStore s;
  PositionNodeCache cache;

  // Not held and not cached: the other position's nodes are loaded, then the version imported.
  auto first = import_lane_versions(s.behind, s.store.layout, cache, s.v2);
  ASSERT_TRUE(first.has_value()) << codec::codec_error_display(first.error());
  EXPECT_FALSE(*first);
  EXPECT_TRUE(cache.filled);
  // The ancestor `v1` came along with `v2`, but `side` did not, as it is not part of that
  // ancestry.
  EXPECT_EQ(s.behind.graph_ids_topo(), (std::vector<Oid>{s.v1, s.v2}));
  EXPECT_TRUE(read_content_opt(s.behind, s.address, "me", 0).has_value());

  // Held now: reported present, and nothing is read.
  EXPECT_EQ(import_lane_versions(s.behind, s.store.layout, cache, s.v2), true);

  // The cache still holds the other head: it is taken from there, even with the files damaged.
  std::ofstream(s.store.layout.store_dir / "graph", std::ios::trunc) << "damaged";
  // The temporary stream closes at the end of its own statement, so the file is already damaged
  // when this import runs.
  EXPECT_EQ(import_lane_versions(s.behind, s.store.layout, cache, s.side), false);
  EXPECT_TRUE(s.behind.graph_node(s.side) != nullptr);

  // A version the cache lacks makes it reload, and the damaged file's error comes back.
  auto unknown = import_lane_versions(s.behind, s.store.layout, cache, oid(0x77));
  EXPECT_FALSE(unknown.has_value());
}

TEST(ImportLaneVersions, AVersionNeitherSideHoldsImportsNothing) {
  LaneImportStore s;
  PositionNodeCache cache;
  // A result holding an error compares unequal to `false`, so this also requires that the call
  // succeeded.
  EXPECT_EQ(import_lane_versions(s.behind, s.store.layout, cache, oid(0x77)), false);
  // The reload took place and marked the cache filled, although the version was not among the
  // nodes it found.
  EXPECT_TRUE(cache.filled);
  EXPECT_TRUE(s.behind.change_graph().nodes.empty());
}

}  // namespace
}  // namespace varn::core
