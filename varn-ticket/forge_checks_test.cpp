/*
 * Builds small version histories in memory and checks which paths count as changed, how a version
 * is classed by its signer, how two manifests differ under `tickets`, and how a key list is read.
 * SignedGraph supplies the histories: its versions carry a placeholder signature, and its trusted
 * set holds the fixture's own key. The classification test starts from one base version and varies
 * signer and content, so each result can be traced to a single cause.
 */
#include "varn-ticket/forge_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::ticket {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using core::testing::VersionGraph;

// A history whose versions are signed (presence is all the checks look at).
struct SignedGraph : VersionGraph {
  // Uses EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
  // returns void.
  Oid signed_version(std::vector<Oid> parents, ManifestMap tree) {
    const Oid id = version(std::move(parents), "v", std::move(tree));
    EXPECT_TRUE(engine.set_signature(id, codec::Signature{}));
    return id;
  }
  // Versions made through version() have this key as author, so once signed they class as trusted.
  std::set<codec::PublicKey> trusted() const { return {me}; }
};

TEST(ChangedPaths, CompareAVersionWithItsParents) {
  SignedGraph g;
  // With no parent to compare against, both paths of the root are reported.
  const Oid root = g.signed_version({}, g.tree({{"README", "r"}, {"tickets/kkkkkkkk/meta", "m"}}));
  EXPECT_EQ(changed_paths(g.engine, root),
            (std::vector<std::string>{"README", "tickets/kkkkkkkk/meta"}));

  const Oid left =
      g.signed_version({root}, g.tree({{"f", "1"}, {"only-left", "x"}, {"both", "b"}}));
  const Oid right = g.signed_version({root}, g.tree({{"f", "2"}, {"both", "b"}}));
  // f equals the left side's entry; only-left was on one side only; both was on both.
  const Oid merge = g.signed_version({left, right}, g.tree({{"f", "1"}}));
  // f is kept because left holds the same entry, though right holds "2". only-left was never in
  // right, so its absence is no removal. `both` was in each parent and is gone, so it alone is
  // reported.
  EXPECT_EQ(changed_paths(g.engine, merge), std::vector<std::string>{"both"});

  // The same object under a narrower seal is a change of that path.
  ManifestMap narrowed = g.engine.graph_manifest_or_empty(right);
  // Only the visibility is altered and the address stays, so the report of f rests on the
  // visibility comparison alone.
  narrowed.at("f").visibility = Visibility::restricted({"me"});
  const Oid sealed = g.signed_version({right}, narrowed);
  EXPECT_EQ(changed_paths(g.engine, sealed), std::vector<std::string>{"f"});

  // This id was never added to the graph, so there is no manifest and the list is empty.
  EXPECT_TRUE(changed_paths(g.engine, core::testing::oid(9)).empty());
}

TEST(DropTicketPaths, KeepsWhatLiesOutsideTickets) {
  // The directory decides, not whether the path names a ticket file. tickets-old shares the
  // letters but is another name, and x/tickets lies deeper in the tree.
  EXPECT_EQ(drop_ticket_paths({"README", "tickets/a/meta", "tickets-old", "x/tickets/y"}),
            (std::vector<std::string>{"README", "tickets-old", "x/tickets/y"}));
}

TEST(ClassifyForgeVersion, ByItsSignerAndWhatItChanges) {
  SignedGraph g;
  const Oid base = g.signed_version({}, g.tree({{"README", "r"}}));
  const Oid ticket_only =
      g.signed_version({base}, g.tree({{"README", "r"}, {"tickets/kkkkkkkk/meta", "m"}}));
  const Oid touches_readme =
      g.signed_version({base}, g.tree({{"README", "r2"}, {"tickets/kkkkkkkk/meta", "m"}}));
  // Changes nothing outside `tickets`, so only the missing signature can cause its report.
  const Oid unsigned_version =
      g.version({base}, "u", g.tree({{"README", "r"}, {"tickets/llllllll/meta", "m"}}));
  const Oid foreign =
      g.foreign_version({base}, "f", g.tree({{"README", "r"}, {"tickets/mmmmmmmm/meta", "m"}}));
  // Without a signature this version would class as kUnsigned and never reach the check of its
  // key.
  ASSERT_TRUE(g.engine.set_signature(foreign, codec::Signature{}));
  const Oid absent = core::testing::oid(42);

  struct Case {
    const char* name;
    Oid version;
    std::optional<ForgeVersionReport> want;
  };
  const Case cases[] = {
      {"trusted, ticket-only", ticket_only, std::nullopt},
      {"trusted, README too", touches_readme,
       ForgeVersionReport{{"README"}, touches_readme, SignerClass::kTrusted}},
      {"unsigned", unsigned_version,
       ForgeVersionReport{{}, unsigned_version, SignerClass::kUnsigned}},
      {"another key", foreign, ForgeVersionReport{{}, foreign, SignerClass::kUntrusted}},
      {"not held", absent, ForgeVersionReport{{}, absent, SignerClass::kMissing}},
  };
  for (const Case& c : cases) {
    // The whole report is compared, so the outside paths, the version and the signer must all
    // match.
    EXPECT_EQ(classify_forge_version(g.engine, g.trusted(), c.version), c.want) << c.name;
  }
}

TEST(TicketPathsChanged, EntriesUnderTicketsThatDifferFromTheOtherManifest) {
  const Oid one = core::testing::oid(1);
  const Oid two = core::testing::oid(2);
  // The default visibility `{}` stands in most rows, so that a row with another one differs from
  // its counterpart in just that.
  const ManifestMap a{
      {"README", {one, {}}},
      {"tickets/kkkkkkkk/body", {two, {}}},
      {"tickets/kkkkkkkk/meta", {one, {}}},
      {"tickets/llllllll/meta", {one, {}}},
      {"tickets/mmmmmmmm/meta", {one, Visibility::restricted({"me"})}},
      {"tickets/nnnnnnnn/meta", {one, Visibility::restricted({"me", "you"})}},
      {"tickets/oooooooo/meta", {one, Visibility::embargoed(5)}},
  };
  const ManifestMap b{
      {"README", {two, {}}},
      {"tickets/kkkkkkkk/body", {one, {}}},
      {"tickets/kkkkkkkk/meta", {one, {}}},
      {"tickets/mmmmmmmm/meta", {one, {}}},
      {"tickets/nnnnnnnn/meta", {one, Visibility::restricted({"you", "me"})}},
      {"tickets/oooooooo/meta", {one, Visibility::embargoed(5)}},
  };
  std::vector<std::string> paths;
  for (const TicketEntry& entry : ticket_paths_changed(a, b)) {
    paths.push_back(entry.path);
    // The address must be the one from `a`: for tickets/kkkkkkkk/body that is `two`, while `b`
    // holds `one`.
    EXPECT_EQ(entry.address, a.at(entry.path).address);
  }
  // README differs as well but is no ticket path. The nnnnnnnn entry names the same two holders in
  // another order, which counts as a difference, while the equal embargo on oooooooo does not.
  EXPECT_EQ(paths, (std::vector<std::string>{"tickets/kkkkkkkk/body", "tickets/llllllll/meta",
                                             "tickets/mmmmmmmm/meta", "tickets/nnnnnnnn/meta"}));
  // Against an empty manifest every ticket entry differs: seven entries less README make six.
  EXPECT_EQ(ticket_paths_changed(a, {}).size(), 6u);
}

TEST(ParseKeyList, EveryWordMustBeAKey) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  const std::string other = std::string(63, '0') + "1";
  // Dereferences without a check, so it takes only strings of 64 hex digits.
  const auto key = [](const std::string& hex) {
    return *codec::parse_hex_id<codec::PublicKey>(hex);
  };
  struct Case {
    std::string text;
    std::optional<std::vector<codec::PublicKey>> want;
  };
  // Upper-case digits give the same key as lower-case ones, and the ideographic space U+3000
  // separates words too. Words of 63 or 65 digits, or with a `g`, refuse the whole text even
  // behind a good key.
  const Case cases[] = {
      {"", std::vector<codec::PublicKey>{}},
      {" \t\n", std::vector<codec::PublicKey>{}},
      {lower, std::vector{key(lower)}},
      {upper, std::vector{key(lower)}},
      {"\u3000" + other + "  " + lower + "\n", std::vector{key(other), key(lower)}},
      {lower + " " + std::string(63, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {lower + " " + std::string(65, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key_list(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace varn::ticket
