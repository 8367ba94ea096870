/*
 * Builds small version graphs in memory, turns them into push bundles and decodes the bytes again
 * to check which objects, keys, versions and purge records each bundle holds. Most tests work
 * through SignedGraph, which makes and signs versions and wraps the payload build. Several then
 * follow the order of a push: the payload's bundles come first, and its carried set is handed to
 * build_nodes_bundle, which makes the last bundle from the versions not yet sent. The other tests
 * check the choices around that: which attestations go late, whether there is anything to push,
 * and which keys may go to a relay or a forge.
 */
#include "varn-core/sync/push_payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/change_record.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/sync/batches.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::core::payload_tests {
namespace {

using codec::Bundle;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;

// A failed decode is recorded and yields a default Bundle, so the caller's checks still run
// instead of dereferencing an empty result.
Bundle decoded(const codec::Bytes& bytes) {
  auto bundle = codec::decode_bundle(bytes);
  EXPECT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle.value_or(Bundle{}).kind(), codec::BundleKind::Sync);
  return bundle.value_or(Bundle{});
}

// Keeps the order of the records in the bundle, so comparing with a vector also checks that
// parents come before children.
std::vector<Oid> version_ids(const Bundle& bundle) {
  std::vector<Oid> out;
  for (const codec::ChangeNode& node : bundle.body.changes) out.push_back(node.version_id);
  return out;
}

// std::get throws if the bundle's fields are not a SyncBundle, so pass a bundle whose kind was
// checked, as decoded does.
std::size_t purge_count(const Bundle& bundle) {
  return std::get<codec::SyncBundle>(bundle.fields).purges.size();
}

codec::PurgeRecord a_purge() {
  codec::MaroonRecord maroon;
  maroon.target = testing::oid(0x55);
  return maroon;
}

// The signer stays at its default. Two attestations made here on one subject therefore share the
// map's key, and a test that needs both must change one signer.
codec::Attestation attestation_on(const Oid& subject, std::string body) {
  codec::Attestation a;
  a.subject = subject;
  a.body = std::move(body);
  return a;
}

// A history whose versions are signed, as a push finds them once `varn new` ran.
struct SignedGraph {
  testing::VersionGraph g{true};

  // The version has to be in the graph before a signature can be set on it, so it is created first
  // and signed by id.
  Oid own(std::vector<Oid> parents, std::string message, ManifestMap tree) {
    return signed_version(g.version(std::move(parents), std::move(message), std::move(tree)));
  }
  // The author differs from g.me, the identity that payload() passes as the pusher, so the version
  // must travel together with its objects.
  Oid foreign(std::vector<Oid> parents, std::string message, ManifestMap tree) {
    return signed_version(
        g.foreign_version(std::move(parents), std::move(message), std::move(tree)));
  }
  // A default Signature is enough: these tests need the version to count as signed and look no
  // further into the value.
  Oid signed_version(const Oid& id) {
    EXPECT_TRUE(g.engine.set_signature(id, codec::Signature{}));
    return id;
  }
  // n fresh files under a prefix, their addresses appended to `into`.
  ManifestMap files(std::string_view prefix, int n, std::vector<Oid>& into) {
    // `into` is appended to and not cleared, so one vector can gather the addresses of several
    // versions.
    ManifestMap tree;
    for (int i = 0; i < n; ++i) {
      // The name also serves as the content given to fresh, so different names give different
      // objects: prefix "f" with n = 40 makes f0 to f39.
      const std::string name = std::string(prefix) + std::to_string(i);
      const Oid address = g.fresh(name);
      tree.emplace(name, ManifestEntry{address, {}});
      into.push_back(address);
    }
    return tree;
  }
  // Works out the held objects from the same have list the build gets. A failed build is recorded
  // and gives an empty payload; the size check lets callers index bundles and continued with the
  // same i.
  PushPayload payload(std::span<const Oid> have, std::span<const Oid> wanted,
                      std::uint64_t count_limit, std::uint64_t byte_limit) {
    const std::vector<Oid> present = held_objects_beyond_heads(g.engine, have);
    auto built = build_push_payload(g.engine, have, present, wanted, count_limit, byte_limit, g.me);
    EXPECT_TRUE(built.has_value());
    PushPayload out = built.value_or(PushPayload{});
    EXPECT_EQ(out.bundles.size(), out.continued.size());
    return out;
  }
};

// insert leaves existing names alone, so where both maps name a file the entry of `a` wins.
ManifestMap merged(ManifestMap a, const ManifestMap& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(PushPayload, OwnChangesSendPlainBatchesAndLeaveTheirVersionsForTheLastBundle) {
  SignedGraph s;
  std::vector<Oid> wanted;
  const Oid v1 = s.own({}, "forty files", s.files("f", 40, wanted));
  // An unauthored version (a legacy history) counts as the pusher's own.
  s.g.engine.author_key.reset();
  // Made with g.version and not own, so it stays unsigned; the last bundle still has to list it.
  // It reuses the tree of v1 and so adds no object of its own.
  const Oid v2 = s.g.version({v1}, "legacy", s.g.engine.graph_manifest_or_empty(v1));
  // Put back so that v2 is the one unauthored version in this graph.
  s.g.engine.author_key = s.g.me;
  s.g.engine.purges.insert(a_purge());

  const PushPayload payload = s.payload({}, wanted, kBatchObjectCount, kBatchByteLimit);
  ASSERT_EQ(payload.bundles.size(), 2u);
  // 40 objects split into 32 and 8. Neither bundle is part of a split version, so both flags are
  // 0.
  EXPECT_EQ(payload.continued, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(payload.carried.empty());
  const Bundle first = decoded(payload.bundles[0]);
  const Bundle second = decoded(payload.bundles[1]);
  EXPECT_EQ(first.body.objects.size(), 32u);
  EXPECT_EQ(second.body.objects.size(), 8u);
  EXPECT_TRUE(first.body.changes.empty());
  EXPECT_TRUE(second.body.changes.empty());
  EXPECT_EQ(purge_count(first), 1u);
  EXPECT_EQ(purge_count(second), 0u);

  // The last bundle carries both versions, no object, their keys and the purge set.
  auto last = build_nodes_bundle(s.g.engine, {}, {}, payload.carried);
  ASSERT_TRUE(last.has_value());
  const Bundle final_bundle = decoded(*last);
  EXPECT_EQ(version_ids(final_bundle), (std::vector<Oid>{v1, v2}));
  EXPECT_TRUE(final_bundle.body.objects.empty());
  // Keys follow the addresses the versions name, even with no object in the bundle. Both versions
  // name the same 40 addresses, so the count is 40 and not 80.
  EXPECT_EQ(final_bundle.body.keys.size(), 40u);
  EXPECT_EQ(purge_count(final_bundle), 1u);
}

// Each version keeps its parent's files and adds 15, so the manifests grow from 15 to 150 entries,
// 825 in all. Records alone must then push the build past the byte limit.
TEST(PushPayload, ALongHistoryFlushesNodeBundlesPastTheByteLimit) {
  SignedGraph s;
  std::vector<Oid> line;
  std::vector<Oid> addresses;
  for (int v = 0; v < 10; ++v) {
    ManifestMap tree =
        s.files("v" + std::to_string(v) + "/some/deep/directory/file-", 15, addresses);
    line.push_back(
        s.own(line.empty() ? std::vector<Oid>{} : std::vector<Oid>{line.back()},
              "version " + std::to_string(v),
              line.empty() ? tree : merged(tree, s.g.engine.graph_manifest_or_empty(line.back()))));
  }
  // The newest version names all 150 files, which makes its record the largest.
  const std::uint64_t widest = change_record_size(*s.g.engine.graph_node(line.back()));
  // Twice the largest record lets any two records share a bundle, while all ten together do not
  // fit: by entries, 825 against about 300.
  const std::uint64_t limit = widest * 2;
  // One wanted object gives one object batch, so bundle 0 holds it and the bundles after it hold
  // records alone.
  const std::vector<Oid> wanted{addresses.front()};

  const PushPayload payload = s.payload({}, wanted, kBatchObjectCount, limit);
  ASSERT_GE(payload.bundles.size(), 3u);
  EXPECT_EQ(version_ids(decoded(payload.bundles[0])), std::vector<Oid>{});
  EXPECT_TRUE(decoded(payload.bundles[0]).body.objects.contains(addresses.front()));
  std::vector<Oid> sent;
  for (std::size_t i = 1; i < payload.bundles.size(); ++i) {
    const Bundle node_bundle = decoded(payload.bundles[i]);
    EXPECT_TRUE(node_bundle.body.objects.empty()) << i;
    EXPECT_TRUE(node_bundle.body.keys.empty()) << i;
    std::uint64_t records = 0;
    for (const codec::ChangeNode& node : node_bundle.body.changes) {
      records += change_record_size(node);
      sent.push_back(node.version_id);
    }
    // The bound can hold for every bundle because no single record is larger than half the limit.
    EXPECT_LE(records, limit) << i;
    EXPECT_EQ(payload.continued[i], 0u) << i;
  }
  // The oldest versions went ahead in order; the newest wait for the last bundle.
  ASSERT_LT(sent.size(), line.size());
  // The size check just above keeps line.begin() + sent.size() inside the vector.
  EXPECT_EQ(sent, std::vector<Oid>(line.begin(), line.begin() + sent.size()));
  EXPECT_EQ(payload.carried, std::set<Oid>(sent.begin(), sent.end()));
  auto last = build_nodes_bundle(s.g.engine, {}, {}, payload.carried);
  ASSERT_TRUE(last.has_value());
  // Together with the prefix check, this shows that each of the ten versions is sent once: none is
  // lost between the payload and the last bundle, and none is repeated.
  EXPECT_EQ(version_ids(decoded(*last)), std::vector<Oid>(line.begin() + sent.size(), line.end()));
}

TEST(PushPayload, AnotherIdentitysChangeTravelsWithItsObjects) {
  SignedGraph s;
  std::vector<Oid> own_objects;
  const ManifestMap base = s.files("mine-", 3, own_objects);
  const Oid v1 = s.own({}, "mine", base);
  std::vector<Oid> theirs;
  // f names eight files, its own five and the three from v1, but only its own five may travel with
  // it.
  const Oid f = s.foreign({v1}, "theirs", merged(s.files("theirs-", 5, theirs), base));
  std::vector<Oid> later;
  // Nothing by another identity comes after v3, so no bundle forces it out early and it waits for
  // the last one.
  const Oid v3 = s.own({f}, "mine again",
                       merged(s.files("later-", 1, later), s.g.engine.graph_manifest_or_empty(f)));
  s.g.engine.purges.insert(a_purge());

  std::vector<Oid> wanted = own_objects;
  wanted.insert(wanted.end(), theirs.begin(), theirs.end());
  wanted.insert(wanted.end(), later.begin(), later.end());
  // With a count limit of 2 the object count decides every split; the byte limit is the ordinary
  // one.
  const PushPayload payload = s.payload({}, wanted, 2, kBatchByteLimit);

  // Plain batches: the pusher's objects (the one f shares with v1 among them) and v3's; then v1
  // flushed ahead of f; then f in three batches of its own objects.
  struct Expect {
    std::vector<Oid> versions;
    std::size_t objects;
    // The value of payload.continued: 1 when more batches of the same version follow, 0 on the
    // last of them or when nothing was split.
    std::uint64_t flag;
    std::size_t purges;
  };
  // Nine wanted objects at two per bundle: 3 own and 1 later make 2 + 2, then the five of f make 2
  // + 2 + 1. The purge set rides in the first bundle alone.
  const std::vector<Expect> expected = {
      {{}, 2, 0, 1}, {{}, 2, 0, 0}, {{v1}, 0, 0, 0}, {{f}, 2, 1, 0}, {{f}, 2, 1, 0}, {{f}, 1, 0, 0},
  };
  // Must stop the test on a mismatch, since the loop indexes the payload by the expected count.
  ASSERT_EQ(payload.bundles.size(), expected.size());
  std::set<Oid> foreign_sent;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Bundle bundle = decoded(payload.bundles[i]);
    EXPECT_EQ(version_ids(bundle), expected[i].versions) << i;
    EXPECT_EQ(bundle.body.objects.size(), expected[i].objects) << i;
    EXPECT_EQ(payload.continued[i], expected[i].flag) << i;
    EXPECT_EQ(purge_count(bundle), expected[i].purges) << i;
    if (i >= 3) {
      for (const auto& [address, _] : bundle.body.objects) foreign_sent.insert(address);
    }
  }
  // The three batches hold 2 + 2 + 1 objects and their union is all five, so no object was sent
  // twice.
  EXPECT_EQ(foreign_sent, std::set<Oid>(theirs.begin(), theirs.end()));
  EXPECT_EQ(payload.carried, (std::set<Oid>{v1, f}));

  auto last = build_nodes_bundle(s.g.engine, {}, {}, payload.carried);
  ASSERT_TRUE(last.has_value());
  const Bundle final_bundle = decoded(*last);
  EXPECT_EQ(version_ids(final_bundle), std::vector<Oid>{v3});
  EXPECT_TRUE(final_bundle.body.objects.empty());
}

TEST(PushPayload, WhatThePayloadLeavesOut) {
  SignedGraph s;
  std::vector<Oid> first_files;
  const Oid v1 = s.own({}, "one", s.files("a", 2, first_files));
  std::vector<Oid> second_files;
  const Oid v2 = s.own(
      {v1}, "two", merged(s.files("b", 2, second_files), s.g.engine.graph_manifest_or_empty(v1)));
  s.g.engine.purges.insert(a_purge());

  // Nothing wanted and one version pending: no bundle at all, and the purge set rides last.
  const PushPayload nothing = s.payload({}, {}, kBatchObjectCount, kBatchByteLimit);
  EXPECT_TRUE(nothing.bundles.empty());
  EXPECT_TRUE(nothing.carried.empty());
  auto last = build_nodes_bundle(s.g.engine, {}, {}, nothing.carried);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(purge_count(decoded(*last)), 1u);
  EXPECT_EQ(version_ids(decoded(*last)), (std::vector<Oid>{v1, v2}));

  // A wanted address the held list does not name is not sent.
  const std::vector<Oid> have{v1};
  // Out of order on purpose, with one address that no version names: the two real objects must
  // still arrive, and the stray one is dropped without failing the build.
  const std::vector<Oid> wanted{testing::oid(0xee), second_files[1], second_files[0]};
  const PushPayload payload = s.payload(have, wanted, kBatchObjectCount, kBatchByteLimit);
  ASSERT_EQ(payload.bundles.size(), 1u);
  const Bundle only = decoded(payload.bundles[0]);
  EXPECT_EQ(only.body.objects.size(), 2u);
  EXPECT_TRUE(only.body.objects.contains(second_files[0]));
  EXPECT_TRUE(only.body.objects.contains(second_files[1]));
  auto after_have = build_nodes_bundle(s.g.engine, have, {}, payload.carried);
  ASSERT_TRUE(after_have.has_value());
  // v1 is left out because the have list covers it, not because the payload carried it.
  EXPECT_EQ(version_ids(decoded(*after_have)), std::vector<Oid>{v2});
}

TEST(PushPayload, AttestationsToCarry) {
  SignedGraph s;
  const Oid v1 = s.own({}, "one", s.g.tree({{"a", "a1"}}));
  const Oid v2 = s.own({v1}, "two", s.g.tree({{"a", "a2"}}));
  const Oid unknown = testing::oid(0x77);
  const auto on_v1 = attestation_on(v1, "reviewed");
  auto on_v1_sent = attestation_on(v1, "already delivered");
  on_v1_sent.signer[0] = 1;  // the map keeps one attestation per subject and signer
  const auto on_v2 = attestation_on(v2, "tested");
  const auto on_unknown = attestation_on(unknown, "elsewhere");
  for (const auto& a : {on_v1, on_v1_sent, on_v2, on_unknown}) {
    codec::attestation_map_insert(s.g.engine.attestations, a);
  }
  // The digest covers the destination as well as the attestation, so this entry holds back
  // on_v1_sent for this one host.
  const std::set<Oid> ledger{attestation_ledger_digest("https://relay.example", on_v1_sent)};

  auto bodies = [&](std::vector<Oid> have, std::string_view destination) {
    std::vector<std::string> out;
    for (const auto& a : attestations_to_carry(s.g.engine, have, ledger, destination)) {
      out.push_back(a.body);
    }
    // Sorted so that the cases compare contents and do not depend on the order of the map.
    std::sort(out.begin(), out.end());
    return out;
  };
  using Bodies = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<Oid> have;
    std::string destination;
    Bodies carried;
  };
  // An attestation goes late when the host already holds its subject, directly or through the
  // closure, and the ledger has no entry for it. With v2 held, v1 is reached too: "reviewed" and
  // "tested" go, "already delivered" does not. With nothing held, the list is empty.
  const std::vector<Case> cases = {
      {"a first push carries none late", {}, "https://relay.example", {}},
      {"the host holds v1", {v1}, "https://relay.example", {"reviewed"}},
      {"the closure of v2 holds v1", {v2}, "https://relay.example", {"reviewed", "tested"}},
      {"an id the graph never saw", {unknown}, "https://relay.example", {"elsewhere"}},
      {"the ledger's URL in another spelling", {v1}, "HTTPS://Relay.Example/", {"reviewed"}},
      {"another host has had nothing",
       {v1},
       "https://other.example",
       {"already delivered", "reviewed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(bodies(c.have, c.destination), c.carried) << c.name;
}

TEST(PushPayload, WhetherThereIsAnythingToPush) {
  struct Case {
    std::string name;
    bool sign;
    bool authored;
    bool content_held;
    bool pushable;
    bool unsigned_version;
  };
  // An unsigned version by the pusher is not pushable and is reported as unsigned. Without an
  // author the same state is pushable and is not reported.
  const std::vector<Case> cases = {
      {"only the unsigned working version", false, true, true, false, true},
      {"a signed version", true, true, true, true, false},
      {"an unauthored version", false, false, true, true, false},
      {"a signed version whose object is not held", true, true, false, false, false},
  };
  for (const Case& c : cases) {
    // Uses VersionGraph directly because SignedGraph signs what it makes and fixes the authored
    // flag to true.
    testing::VersionGraph g{c.authored};
    // The manifest can name an address with no object behind it; a signed version is then not
    // enough to make the content pushable.
    const Oid address = c.content_held ? g.text("a") : testing::oid(0xee);
    ManifestMap tree;
    tree.emplace("a", ManifestEntry{address, {}});
    const Oid v = g.version({}, "one", tree);
    if (c.sign) {
      ASSERT_TRUE(g.engine.set_signature(v, codec::Signature{}));
    }
    EXPECT_EQ(has_pushable_content(g.engine), c.pushable) << c.name;
    EXPECT_EQ(has_unsigned_version(g.engine), c.unsigned_version) << c.name;
  }
  testing::VersionGraph empty;
  EXPECT_FALSE(has_pushable_content(empty.engine));
  EXPECT_FALSE(has_unsigned_version(empty.engine));
}

// Which keys travel, by tier and destination: a relay reads `internal` content, a forge only
// published content; restricted and embargoed keys travel to neither, as grants alone.
TEST(PushPayload, KeysTravelByTierAndDestination) {
  struct Case {
    const char* tier;
    codec::Visibility visibility;
    bool published;
    bool to_relay;
    bool to_forge;
  };
  // The first two rows share a visibility and differ in the published flag, which alone opens the
  // key to a forge.
  const std::vector<Case> cases = {
      {"published", codec::Visibility::internal(), true, true, true},
      {"internal", codec::Visibility::internal(), false, true, false},
      {"restricted", codec::Visibility::restricted({"me"}), false, false, false},
      {"embargoed", codec::Visibility::embargoed(4'000'000'000), false, false, false},
  };
  for (const Case& c : cases) {
    SignedGraph s;
    const Oid address = s.g.fresh(std::string("content ") + c.tier, c.visibility, c.published);
    ManifestMap tree;
    tree.emplace("f", ManifestEntry{address, c.visibility});
    s.own({}, "one file", tree);
    const std::vector<Oid> wanted{address};
    for (const PushDestination destination : {PushDestination::kRelay, PushDestination::kForge}) {
      const bool expected = destination == PushDestination::kRelay ? c.to_relay : c.to_forge;
      const char* where = destination == PushDestination::kRelay ? "relay" : "forge";
      // key_may_travel looks at destination and publication, not at the tier: it answers true for
      // a restricted key to a relay, although the bundles below must leave that key out.
      EXPECT_EQ(key_may_travel(s.g.engine, address, destination),
                c.published || destination == PushDestination::kRelay)
          << c.tier << " to a " << where;
      // The final bundle carries the keys of the versions it holds...
      auto last = build_nodes_bundle(s.g.engine, {}, {}, {}, destination);
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(decoded(*last).body.keys.contains(address), expected)
          << c.tier << " to a " << where;
      // ...and an object batch the keys of the objects it carries.
      const std::vector<Oid> present = held_objects_beyond_heads(s.g.engine, {});
      // Called directly because SignedGraph::payload has no destination parameter.
      auto payload = build_push_payload(s.g.engine, {}, present, wanted, kBatchObjectCount,
                                        kBatchByteLimit, s.g.me, destination);
      ASSERT_TRUE(payload.has_value());
      ASSERT_FALSE(payload->bundles.empty());
      const Bundle batch = decoded(payload->bundles.front());
      // The object travels in all eight combinations; what tier and destination decide is whether
      // its key goes along.
      EXPECT_TRUE(batch.body.objects.contains(address)) << c.tier << " to a " << where;
      EXPECT_EQ(batch.body.keys.contains(address), expected) << c.tier << " to a " << where;
    }
  }
}

}  // namespace
}  // namespace varn::core::payload_tests
