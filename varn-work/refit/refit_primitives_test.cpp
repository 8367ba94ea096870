/*
 * Table-driven checks of the history-edit primitives, from pure map and string helpers up to
 * minting a version in a real graph. The delta rows compare what manifest_delta yields and then
 * feed it through apply_path_delta, so the two functions are held to being each other's
 * counterpart. The clash and short-form rows need no repository. The last test builds a fresh
 * repository per row, runs rewrite_node on a two-version line and reads the result back from the
 * engine's graph.
 */
#include "varn-work/refit/refit_primitives.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

// The number goes into the first byte of the id, so entries made with different numbers hold
// different addresses.
codec::ManifestEntry refit_prim_entry(std::uint8_t address, codec::Visibility visibility = {}) {
  codec::Oid id;
  id[0] = address;
  return codec::ManifestEntry{id, std::move(visibility)};
}

TEST(ManifestDelta, EdgeCasesAndTheRoundTrip) {
  using codec::Visibility;
  const codec::ManifestMap a = {{"a", refit_prim_entry(1)},
                                {"b", refit_prim_entry(2, Visibility::restricted({"x"}))},
                                {"c", refit_prim_entry(3, Visibility::embargoed(10))},
                                {"d", refit_prim_entry(4)}};
  struct Case {
    const char* name;
    codec::ManifestMap from;
    codec::ManifestMap to;
    PathDelta delta;
  };
  // Paths b and c keep their address and change only in visibility, so a delta that compared
  // addresses alone would miss them. Path a stays equal and must not appear in the delta.
  codec::ManifestMap changed = a;
  changed["b"] = refit_prim_entry(2, Visibility::restricted({"x", "y"}));  // a holder added
  changed["c"] = refit_prim_entry(3, Visibility::embargoed(11));           // another reveal time
  changed.erase("d");
  changed["e"] = refit_prim_entry(5);
  const std::vector<Case> cases = {
      {"equal trees", a, a, {}},
      {"from empty: every entry",
       {},
       a,
       {{"a", a.at("a")}, {"b", a.at("b")}, {"c", a.at("c")}, {"d", a.at("d")}}},
      {"to empty: every path removed",
       a,
       {},
       {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}}},
      {"same address, other visibility; removal; addition",
       a,
       changed,
       {{"b", changed.at("b")},
        {"c", changed.at("c")},
        {"d", std::nullopt},
        {"e", changed.at("e")}}},
      {"holders in another order differ",
       {{"h", refit_prim_entry(9, Visibility::restricted({"x", "y"}))}},
       {{"h", refit_prim_entry(9, Visibility::restricted({"y", "x"}))}},
       {{"h", refit_prim_entry(9, Visibility::restricted({"y", "x"}))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathDelta delta = manifest_delta(c.from, c.to);
    EXPECT_EQ(delta, c.delta);
    // Applied to a copy of the starting tree, the delta must give exactly the target: removals
    // erase, additions and changed entries overwrite.
    codec::ManifestMap applied = c.from;
    apply_path_delta(applied, delta);
    EXPECT_EQ(applied, c.to);
  }
  // Removing a path the tree does not hold changes nothing.
  codec::ManifestMap untouched = a;
  apply_path_delta(untouched, {{"zz", std::nullopt}});
  EXPECT_EQ(untouched, a);
}

TEST(ManifestTreeClash, FindsAFileThatAlsoStandsAsADirectory) {
  using Clash = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> paths;
    Clash clash;
  };
  // In the second row d-x and d.txt share the prefix d, but the character after it is no slash, so
  // nothing clashes. The third row depends on the map's order: by plain bytes d-x would sort
  // between d and d/x, and the check, which compares neighbours only, would miss the pair. The
  // fourth shows that the path below may lie several levels down.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"d", "d-x", "d.txt", "dx/y"}, std::nullopt},
      {{"d", "d-x", "d/x"}, Clash{{"d", "d/x"}}},
      {{"a/b", "a/b/c/d", "z"}, Clash{{"a/b", "a/b/c/d"}}},
      {{"a", "b/c", "b/c/d"}, Clash{{"b/c", "b/c/d"}}},
  };
  for (const Case& c : cases) {
    codec::ManifestMap manifest;
    for (const std::string& path : c.paths) manifest.emplace(path, refit_prim_entry(1));
    EXPECT_EQ(manifest_tree_clash(manifest), c.clash) << c.paths.size();
  }
}

TEST(RefitShortForms, Hex8AndTheWorkingChangeLabel) {
  codec::Oid id;
  id[0] = 0x0a;
  id[1] = 0xbc;
  id[2] = 0x01;
  id[3] = 0xf0;
  id[4] = 0xff;
  // Four bytes give eight digits: 0x0a keeps its leading zero, and the fifth byte, 0xff, must not
  // show.
  EXPECT_EQ(oid_hex8(id), "0abc01f0");

  const std::vector<std::pair<std::string, bool>> labels = {
      {"(working change)", true},   {"(working change) ", true},
      {"(working change)\n", true}, {" \t(working change)", true},
      {"(Working change)", false},  {"(working change) x", false},
      {"working change", false},    {"", false},
  };
  for (const auto& [text, expected] : labels) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_working_change_label(text), expected);
  }
}

// A repository whose engine signs as its own identity when keyed.
struct RefitPrimRepo : testing::SealedRepo {
  explicit RefitPrimRepo(bool keyed) {
    if (!keyed) return;
    auto me = std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
    handle.keypair = me;
    handle.own_public_key = me->public_key;
    handle.engine.author_key = me->public_key;
  }
};

TEST(RewritePrimitives, SigningAndDroppingByKeyAndWorkingFlag) {
  struct Case {
    const char* name;
    bool keyed;
    bool working;
    bool signed_new;
    bool old_stays;
  };
  // The new version is signed only when a key is present and the node is not working; whether the
  // old one stays depends on the working flag alone.
  const std::vector<Case> cases = {
      {"finalized node, keyed: signed, old stays as predecessor", true, false, true, true},
      {"finalized node, keyless: unsigned, old stays", false, false, false, true},
      {"working node, keyed: never signed, old dropped", true, true, false, false},
      {"working node, keyless: old dropped", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefitPrimRepo repo(c.keyed);
    const codec::Oid root = repo.version({{"a", repo.seal("a")}}, {}, {}, "root");
    // Nothing is built on this version, so it is a head and the working rows can drop it.
    const codec::Oid old = repo.version({{"a", repo.seal("b")}}, {root}, {}, "old");
    // Read before the rewrite, because the working rows take the old version out of the graph.
    const auto old_change = repo.handle.engine.graph_change_id(old);
    MoveNode node{{root}, "old", old, repo.handle.engine.graph_manifest_or_empty(old), c.working};
    codec::ManifestMap tree = node.manifest;
    // The extra path makes the new tree differ from the old one, so the manifest check below fails
    // if the old tree was carried over.
    tree.emplace("n", codec::ManifestEntry{repo.seal("n"), codec::Visibility::internal()});

    auto minted = rewrite_node(repo.handle, node, {root}, tree);
    // Stops the test on failure, since the checks below dereference the result.
    ASSERT_TRUE(minted.has_value()) << minted.error().message;
    const core::Engine& engine = repo.handle.engine;
    EXPECT_EQ(engine.graph_signature(*minted).has_value(), c.signed_new);
    EXPECT_EQ(engine.graph_node(old) != nullptr, c.old_stays);
    // Holds in the working rows too: the new version still names its predecessor after that node
    // has left the graph.
    EXPECT_EQ(engine.graph_predecessors(*minted), std::vector<codec::Oid>{old});
    EXPECT_EQ(engine.graph_change_id(*minted), old_change);
    EXPECT_EQ(engine.graph_description(*minted), "old");
    EXPECT_EQ(engine.graph_manifest_or_empty(*minted), tree);
    EXPECT_EQ(engine.graph_parents(*minted), std::vector<codec::Oid>{root});
  }
}

}  // namespace
}  // namespace varn::work
