#include "varn-core/sync/sync_bundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/change_record.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::core {
namespace {

using codec::Bundle;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;

Bundle decoded_bundle(const codec::CodecResult<codec::Bytes>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  auto bundle = codec::decode_bundle(bytes.value_or(codec::Bytes{}));
  EXPECT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle.value_or(Bundle{}).kind(), codec::BundleKind::Sync);
  return bundle.value_or(Bundle{});
}

std::vector<Oid> version_ids(const Bundle& bundle) {
  std::vector<Oid> out;
  for (const codec::ChangeNode& node : bundle.body.changes) out.push_back(node.version_id);
  return out;
}

std::vector<Oid> ascending(std::vector<Oid> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Oid> sorted_ids(const Bundle& bundle) {
  return ascending(version_ids(bundle));
}

const std::vector<codec::PurgeRecord>& purges_of(const Bundle& bundle) {
  return std::get<codec::SyncBundle>(bundle.fields).purges;
}

codec::Attestation attestation_on(const Oid& subject, std::string body) {
  codec::Attestation a;
  a.subject = subject;
  a.body = std::move(body);
  return a;
}

codec::PurgeRecord a_purge() {
  codec::MaroonRecord maroon;
  maroon.target = testing::oid(0x55);
  return maroon;
}

TEST(SyncBundle, KeyRulePerVisibility) {
  testing::VersionGraph g{false};
  const Oid internal = g.fresh("i");
  const Oid internal_no_key = g.fresh("n");
  g.engine.keyring.erase(internal_no_key);
  const Oid restricted = g.fresh("r", Visibility::restricted({"me"}));
  const Oid embargoed = g.fresh("e", Visibility::embargoed(100));
  flush_escrow(g.engine, 200);  // revealed and held here, yet sealed under embargo
  ASSERT_TRUE(g.engine.keyring.contains(embargoed));
  const Oid published = g.fresh("p", Visibility::internal(), true);
  const Oid absent = testing::oid(0xee);
  ManifestMap tree;
  for (const auto& [path, address] :
       {std::pair{"i", internal}, std::pair{"n", internal_no_key}, std::pair{"r", restricted},
        std::pair{"e", embargoed}, std::pair{"p", published}, std::pair{"x", absent}}) {
    tree.emplace(path, ManifestEntry{address, {}});
  }
  const Oid v = g.version({}, "all kinds", tree);

  const Bundle whole = decoded_bundle(build_sync_bundle_wrapper(g.engine, {}));
  // No objects travel, yet the keys do: the receiver may hold the objects already.
  const Bundle keys_only =
      decoded_bundle(build_sync_bundle(g.engine, {}, std::set<Oid>{}, 0, {}, {}));
  // The other side holds the version: nothing of it travels.
  const std::vector<Oid> have{v};
  const Bundle held = decoded_bundle(build_sync_bundle_wrapper(g.engine, have));

  struct Case {
    std::string name;
    Oid address;
    bool object;
    bool key;
  };
  const std::vector<Case> cases = {
      {"internal, key held", internal, true, true},
      {"internal, key not held", internal_no_key, true, false},
      {"restricted", restricted, true, false},
      {"embargoed", embargoed, true, false},
      {"published", published, true, true},
      {"not held here", absent, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole.body.objects.contains(c.address), c.object) << c.name;
    EXPECT_EQ(whole.body.keys.contains(c.address), c.key) << c.name;
    EXPECT_FALSE(keys_only.body.objects.contains(c.address)) << c.name;
    EXPECT_EQ(keys_only.body.keys.contains(c.address), c.key) << c.name;
    EXPECT_FALSE(held.body.objects.contains(c.address)) << c.name;
    EXPECT_FALSE(held.body.keys.contains(c.address)) << c.name;
  }
  EXPECT_EQ(version_ids(whole), std::vector<Oid>{v});
  EXPECT_EQ(version_ids(keys_only), std::vector<Oid>{v});
  EXPECT_TRUE(held.body.changes.empty());
}

TEST(SyncBundle, TheUnsignedWorkingVersionNeverTravels) {
  testing::VersionGraph g{true};
  const Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
  ASSERT_TRUE(g.engine.set_signature(v1, codec::Signature{}));
  const Oid working = g.version({v1}, "", g.tree({{"a", "a1"}, {"w", "draft"}}));
  const Oid draft = g.text("draft");

  const Bundle whole = decoded_bundle(build_sync_bundle_wrapper(g.engine, {}));
  EXPECT_EQ(version_ids(whole), std::vector<Oid>{v1});
  EXPECT_FALSE(whole.body.objects.contains(draft));
  EXPECT_FALSE(whole.body.keys.contains(draft));
  // Asked for by name, it still does not travel: no sendable version names it.
  const std::vector<Oid> wanted{draft};
  const Bundle fetched = decoded_bundle(relay_fetch_bundle(g.engine, {}, wanted, 0));
  EXPECT_TRUE(fetched.body.objects.empty());
  auto pushed = build_bundle_for_heads(g.engine, {}, wanted, 32, kBatchByteLimit, {});
  ASSERT_TRUE(pushed.has_value());
  ASSERT_EQ(pushed->size(), 1u);
  EXPECT_FALSE(decoded_bundle(pushed->front()).body.objects.contains(draft));
  EXPECT_FALSE(g.engine.graph_node(working) == nullptr);
}

TEST(SyncBundle, WantedObjectsOfHeldVersionsTravelWithoutThem) {
  testing::VersionGraph g{false};
  const Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
  const Oid v2 = g.version({v1}, "two", g.tree({{"a", "a2"}}));
  const std::vector<Oid> have{v1};
  const std::vector<Oid> wanted{g.text("a1")};
  const Bundle bundle = decoded_bundle(relay_fetch_bundle(g.engine, have, wanted, 0));
  EXPECT_EQ(version_ids(bundle), std::vector<Oid>{v2});
  EXPECT_EQ(bundle.body.objects.size(), 1u);
  EXPECT_TRUE(bundle.body.objects.contains(g.text("a1")));
  // a2 is not wanted: its key travels, the object does not.
  EXPECT_TRUE(bundle.body.keys.contains(g.text("a2")));
  EXPECT_FALSE(bundle.body.objects.contains(g.text("a2")));
}

// A relay keeps the addresses its versions name between fetches: each answer must stay the one
// built without them as versions arrive and heads leave, and an object no held version names
// (a dropped head's) never travels.
TEST(SyncBundle, KeptAddressesFollowTheGraph) {
  testing::VersionGraph g{false};
  NamedAddresses named;
  const Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
  const Oid v2 = g.version({v1}, "two", g.tree({{"a", "a2"}}));
  auto check = [&](const std::vector<Oid>& have, const std::vector<Oid>& wanted,
                   std::size_t objects) {
    auto kept = relay_fetch_bundle(g.engine, have, wanted, 0, &named);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *relay_fetch_bundle(g.engine, have, wanted, 0));
    EXPECT_EQ(decoded_bundle(kept).body.objects.size(), objects);
  };
  check({v1, v2}, {g.text("a1"), g.text("a2")}, 2);
  EXPECT_TRUE(named.gathered);
  // A new head names a new object: the kept addresses are gathered again.
  const Oid v3 = g.version({v2}, "three", g.tree({{"a", "a3"}, {"b", "b3"}}));
  check({v1, v2, v3}, {g.text("b3")}, 1);
  // The head leaves: its objects stay stored, and no answer carries them any more.
  ASSERT_TRUE(g.engine.try_remove_head(v3));
  check({v1, v2}, {g.text("b3"), g.text("a1")}, 1);
  check({v1, v2}, {g.text("b3")}, 0);
}

TEST(SyncBundle, DepthKeepsTheNewestGenerations) {
  testing::VersionGraph g{false};
  const Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
  const Oid v2 = g.version({v1}, "two", g.tree({{"a", "a2"}}));
  const Oid v3 = g.version({v2}, "three", g.tree({{"a", "a3"}}));
  // A side head that a rewrite superseded: only the rewrite counts as a head.
  const Oid side = g.version({v1}, "side", g.tree({{"s", "s1"}}));
  const Oid rewrite = g.version({v1}, "side again", g.tree({{"s", "s2"}}), std::nullopt, {side});
  g.engine.author_key = g.me;
  g.version({v3}, "", g.tree({{"a", "a3"}, {"w", "draft"}}));

  // The heads' lines come in head-list order, so the tests compare them as sets.
  const Bundle one = decoded_bundle(build_sync_bundle(g.engine, {}, std::nullopt, 1, {}, {}));
  EXPECT_EQ(sorted_ids(one), ascending({v3, rewrite}));
  // The second generation reaches the rewrite's parent too, never the superseded head.
  const Bundle two = decoded_bundle(build_sync_bundle(g.engine, {}, std::nullopt, 2, {}, {}));
  EXPECT_EQ(sorted_ids(two), ascending({v1, v2, v3, rewrite}));
  EXPECT_FALSE(two.body.objects.contains(g.text("s1")));
  // Wanted content that only an older version names travels without that version.
  const std::vector<Oid> wanted{g.text("a1")};
  const Bundle fetched = decoded_bundle(relay_fetch_bundle(g.engine, {}, wanted, 1));
  EXPECT_EQ(sorted_ids(fetched), ascending({v3, rewrite}));
  EXPECT_TRUE(fetched.body.objects.contains(g.text("a1")));
  EXPECT_EQ(fetched.body.objects.size(), 1u);
}

TEST(SyncBundle, AttestationsPurgesAndTheExclusionSet) {
  testing::VersionGraph g{false};
  const Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
  const Oid v2 = g.version({v1}, "two", g.tree({{"a", "a2"}}));
  codec::attestation_map_insert(g.engine.attestations, attestation_on(v2, "held"));
  g.engine.purges.insert(a_purge());
  const std::vector<codec::Attestation> supplied = {
      attestation_on(v1, "late, on a held version"), attestation_on(v2, "on an excluded one"),
      attestation_on(testing::oid(0x77), "on a version nobody sends")};
  const std::vector<Oid> have{v1};

  const Bundle all =
      decoded_bundle(build_sync_bundle(g.engine, have, std::nullopt, 0, supplied, {}));
  EXPECT_EQ(version_ids(all), std::vector<Oid>{v2});
  ASSERT_EQ(all.body.attestations.size(), 2u);
  EXPECT_EQ(all.body.attestations[0].body, "held");
  EXPECT_EQ(all.body.attestations[1].body, "late, on a held version");
  EXPECT_EQ(purges_of(all), std::vector<codec::PurgeRecord>{a_purge()});

  // Every selected version excluded: no versions, and the supplied attestation of the left-out
  // version still rides.
  const Bundle excluded =
      decoded_bundle(build_sync_bundle(g.engine, have, std::nullopt, 0, supplied, {v2}));
  EXPECT_TRUE(excluded.body.changes.empty());
  ASSERT_EQ(excluded.body.attestations.size(), 2u);
  EXPECT_EQ(excluded.body.attestations[0].body, "late, on a held version");
  EXPECT_EQ(excluded.body.attestations[1].body, "on an excluded one");

  // An id the other side names and this graph never saw is one it holds: an attestation on it
  // travels, whatever the list's order and length.
  const std::vector<Oid> with_unknown{testing::oid(0x79), testing::oid(0x77), v1,
                                      testing::oid(0x78), testing::oid(0x77)};
  const Bundle unknown =
      decoded_bundle(build_sync_bundle(g.engine, with_unknown, std::nullopt, 0, supplied, {}));
  EXPECT_EQ(version_ids(unknown), std::vector<Oid>{v2});
  ASSERT_EQ(unknown.body.attestations.size(), 3u);
  EXPECT_EQ(unknown.body.attestations[1].body, "late, on a held version");
  EXPECT_EQ(unknown.body.attestations[2].body, "on a version nobody sends");
}

// The answer's records are written from the held versions themselves: its bytes must be the
// standard encoding of what it carries, every section in place.
TEST(SyncBundle, BytesAreTheStandardEncodingOfTheBundle) {
  testing::VersionGraph g{false};
  const Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}, {"b/c", "c1"}}));
  const Oid v2 = g.version({v1}, "two", g.tree({{"a", "a2"}, {"b/c", "c1"}}));
  codec::attestation_map_insert(g.engine.attestations, attestation_on(v2, "held"));
  g.engine.purges.insert(a_purge());
  const std::vector<codec::Attestation> supplied = {attestation_on(v1, "supplied")};
  const std::vector<Oid> none;
  for (const ObjectFilter& filter : {ObjectFilter{}, ObjectFilter{std::set<Oid>{}}}) {
    auto bytes = build_sync_bundle(g.engine, none, filter, 0, supplied, {});
    ASSERT_TRUE(bytes);
    const Bundle bundle = decoded_bundle(bytes);
    EXPECT_EQ(version_ids(bundle).size(), 2u);
    EXPECT_EQ(bundle.body.objects.empty(), filter.has_value());
    EXPECT_EQ(bundle.body.attestations.size(), 1u);
    EXPECT_EQ(codec::encode_bundle(bundle), *bytes);
  }
}

TEST(BundleForHeads, NothingWantedIsOneBundleOfVersionsAndKeys) {
  testing::VersionGraph g{false};
  const Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
  g.engine.purges.insert(a_purge());
  auto bundles = build_bundle_default(g.engine, {}, {}, 32, kBatchByteLimit);
  ASSERT_TRUE(bundles.has_value());
  ASSERT_EQ(bundles->size(), 1u);
  const Bundle only = decoded_bundle(bundles->front());
  EXPECT_EQ(version_ids(only), std::vector<Oid>{v1});
  EXPECT_TRUE(only.body.objects.empty());
  EXPECT_TRUE(only.body.keys.contains(g.text("a1")));
  EXPECT_EQ(purges_of(only).size(), 1u);
}

TEST(BundleForHeads, LaterBatchesCarryObjectsAlone) {
  testing::VersionGraph g{false};
  ManifestMap tree;
  std::vector<Oid> wanted;
  for (int i = 0; i < 39; ++i) {
    const Oid address = g.fresh("file " + std::to_string(i));
    tree.emplace("f" + std::to_string(i), ManifestEntry{address, {}});
    wanted.push_back(address);
  }
  const Oid v1 = g.version({}, "forty", tree);
  // Held but named by no version: it is not sent.
  const Oid stray = g.fresh("stray");
  wanted.push_back(stray);
  g.engine.purges.insert(a_purge());

  auto bundles = build_bundle_for_heads(g.engine, {}, wanted, 32, kBatchByteLimit, {});
  ASSERT_TRUE(bundles.has_value());
  ASSERT_EQ(bundles->size(), 2u);
  const Bundle first = decoded_bundle((*bundles)[0]);
  const Bundle second = decoded_bundle((*bundles)[1]);
  EXPECT_EQ(version_ids(first), std::vector<Oid>{v1});
  EXPECT_EQ(first.body.objects.size(), 32u);
  EXPECT_EQ(first.body.keys.size(), 39u);
  EXPECT_EQ(purges_of(first).size(), 1u);
  EXPECT_TRUE(second.body.changes.empty());
  EXPECT_TRUE(purges_of(second).empty());
  EXPECT_EQ(second.body.objects.size(), 7u);
  EXPECT_FALSE(second.body.objects.contains(stray));
  for (const auto& [address, object] : second.body.objects) {
    EXPECT_TRUE(second.body.keys.contains(address));
    EXPECT_FALSE(first.body.objects.contains(address));
  }
}

std::uint64_t record_bytes(const codec::ChangeNode& node) {
  codec::ByteWriter out;
  codec::write_change_record(out, node);
  return out.size();
}

TEST(BundleForHeads, OlderVersionsGoAheadInNodeBundlesPastTheLimit) {
  testing::VersionGraph g{false};
  std::vector<Oid> line;
  for (int v = 0; v < 12; ++v) {
    ManifestMap tree;
    for (int p = 0; p < 20; ++p) {
      tree.emplace("directory/of/some/depth/file-" + std::to_string(p),
                   ManifestEntry{g.text("v" + std::to_string(v) + " p" + std::to_string(p)), {}});
    }
    line.push_back(g.version(line.empty() ? std::vector<Oid>{} : std::vector<Oid>{line.back()},
                             "version " + std::to_string(v), tree));
  }
  codec::attestation_map_insert(g.engine.attestations, attestation_on(line[0], "on the root"));
  g.engine.purges.insert(a_purge());
  const std::uint64_t one = record_bytes(*g.engine.graph_node(line[0]));
  const std::uint64_t limit = one * 3 + one / 2;  // three records a node bundle

  const std::vector<Oid> wanted{g.text("v0 p0")};
  auto bundles = build_bundle_for_heads(g.engine, {}, wanted, 32, limit, {});
  ASSERT_TRUE(bundles.has_value());
  ASSERT_GE(bundles->size(), 2u);
  std::vector<Oid> sent;
  for (std::size_t i = 0; i + 1 < bundles->size(); ++i) {
    const Bundle node_bundle = decoded_bundle((*bundles)[i]);
    EXPECT_FALSE(node_bundle.body.changes.empty()) << i;
    EXPECT_TRUE(node_bundle.body.objects.empty()) << i;
    EXPECT_TRUE(node_bundle.body.keys.empty()) << i;
    EXPECT_TRUE(node_bundle.body.attestations.empty()) << i;
    EXPECT_TRUE(purges_of(node_bundle).empty()) << i;
    std::uint64_t records = 0;
    for (const codec::ChangeNode& node : node_bundle.body.changes) records += record_bytes(node);
    EXPECT_LE(records, limit) << i;
    for (const Oid& id : version_ids(node_bundle)) sent.push_back(id);
  }
  EXPECT_EQ(sent.size(), 9u);  // three node bundles of three; three versions stay
  const Bundle main = decoded_bundle(bundles->back());
  for (const Oid& id : version_ids(main)) sent.push_back(id);
  // Every version once, ancestors first, across the bundles in order.
  EXPECT_EQ(sent, line);
  EXPECT_EQ(version_ids(main).size(), 3u);
  // The main bundle carries the wanted object, every sent version's keys, the attestation of a
  // version that went ahead, and the purge set.
  EXPECT_TRUE(main.body.objects.contains(g.text("v0 p0")));
  EXPECT_EQ(main.body.keys.size(), 12u * 20u);
  ASSERT_EQ(main.body.attestations.size(), 1u);
  EXPECT_EQ(main.body.attestations[0].body, "on the root");
  EXPECT_EQ(purges_of(main).size(), 1u);

  // Each bundle comes with what it carries, and its bytes are those its decoded form encodes to.
  std::size_t described = 0;
  auto each = build_described_bundles_for_heads_each(
      g.engine, {}, wanted, 32, limit, {}, [&](BuiltBundle built) {
        EXPECT_EQ(built.bytes, (*bundles)[described]) << described;
        const Bundle decoded = decoded_bundle(built.bytes);
        auto again = codec::encode_bundle(decoded);
        EXPECT_TRUE(again && *again == built.bytes) << described;
        EXPECT_EQ(built.versions, version_ids(decoded)) << described;
        EXPECT_EQ(built.attestations.size(), decoded.body.attestations.size()) << described;
        EXPECT_EQ(built.objects, decoded.body.objects.size()) << described;
        EXPECT_EQ(built.keys, decoded.body.keys.size()) << described;
        EXPECT_EQ(built.purges, purges_of(decoded).size()) << described;
        ++described;
        return true;
      });
  EXPECT_TRUE(each.has_value());
  EXPECT_EQ(described, bundles->size());

  // An upload that failed stops the build: nothing is built past the bundle the sink refused.
  int handed = 0;
  auto stopped = build_bundles_for_heads_each(g.engine, {}, wanted, 32, limit, {},
                                              [&](codec::Bytes) { return ++handed < 2; });
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(handed, 2);

  // Under the limit nothing goes ahead.
  auto whole = build_bundle_for_heads(g.engine, {}, wanted, 32, kBatchByteLimit, {});
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(version_ids(decoded_bundle(whole->front())), line);
}

}  // namespace
}  // namespace varn::core
