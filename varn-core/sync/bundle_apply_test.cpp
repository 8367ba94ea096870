#include "varn-core/sync/bundle_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Bundle;
using codec::Bytes;
using codec::ChangeNode;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;

// One repository: an engine under a name, with the identity that signs its versions.
struct Peer {
  explicit Peer(std::string name) : engine(engine_for_new_store("/" + name, name)) {
    engine.author_key = key.public_key;
  }

  Oid seal(std::string_view text, Visibility visibility = Visibility::internal()) {
    auto address = seal_or_store(engine, codec::as_bytes(text), visibility, false);
    EXPECT_TRUE(address.has_value());
    return address.value_or(Oid{});
  }

  // A signed version of the files (path to text, or to an address already sealed here).
  Oid commit(std::vector<Oid> parents, std::string message,
             const std::map<std::string, std::string>& files,
             std::optional<codec::ChangeId> change = std::nullopt,
             std::vector<Oid> predecessors = {}, const ManifestMap& extra = {}) {
    ManifestMap tree = extra;
    for (const auto& [path, text] : files) {
      auto [held, added] = texts.try_emplace(text);
      if (added) held->second = seal(text);
      tree.insert_or_assign(path, ManifestEntry{held->second, {}});
    }
    ChangeNode node;
    node.parents = std::move(parents);
    node.message = std::move(message);
    node.manifest = codec::Manifest(std::move(tree));
    node.change_id = change;
    node.predecessors = std::move(predecessors);
    EXPECT_TRUE(codec::sign_change_node(node, key).has_value());
    const Oid id = node.version_id;
    engine.insert_version(std::move(node));
    return id;
  }

  Bytes everything() const {
    auto bytes = build_sync_bundle_wrapper(engine, {});
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(Bytes{});
  }

  // The text the path holds in the version, as this peer reads it.
  std::string read(const Oid& version, const std::string& path) const {
    auto entry = engine.graph_path_entry(version, path);
    if (!entry) return "(absent)";
    auto plain = read_content(ReadView{engine, 0}, entry->address, engine.identity_text());
    if (!plain) return "(unreadable)";
    return std::string(codec::as_text(*plain));
  }

  Oid address(const Oid& version, const std::string& path) const {
    return engine.graph_path_entry(version, path).value_or(ManifestEntry{}).address;
  }

  Engine engine;
  // One object per text, so a path left alone keeps its address from version to version.
  std::map<std::string, Oid> texts;
  codec::IdentityKeypair key = codec::IdentityKeypair::generate();
};

codec::CodecResult<ApplyReport> apply_to(Peer& peer, const Bytes& bytes,
                                         ApplyOptions options = {}) {
  return apply_bundle(peer.engine, codec::ByteView(bytes), options);
}

Bundle decoded(const Bytes& bytes) {
  auto bundle = codec::decode_bundle(codec::ByteView(bytes));
  EXPECT_TRUE(bundle.has_value());
  return bundle.value_or(Bundle{});
}

Bytes encoded(const Bundle& bundle) {
  auto bytes = codec::encode_bundle(bundle);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

std::string error_text(const codec::CodecResult<ApplyReport>& result) {
  return result ? std::string("(applied)") : codec::codec_error_display(result.error());
}

// Alice and Bob holding one shared first version of a.txt and b.txt.
struct SharedStart {
  Peer alice{"alice"};
  Peer bob{"bob"};
  Oid base;

  SharedStart() {
    base = alice.commit({}, "start", {{"a.txt", "one\ntwo\nthree\n"}, {"b.txt", "bee\n"}});
    EXPECT_TRUE(apply_to(bob, alice.everything()).has_value());
  }
};

TEST(ApplyBundle, FirstApplyReportsPathsAndAnEqualSecondApplyChangesNothing) {
  Peer alice("alice");
  Peer bob("bob");
  const Oid v = alice.commit({}, "first", {{"a.txt", "hello\n"}});
  const Bytes bytes = alice.everything();

  auto first = apply_to(bob, bytes);
  ASSERT_TRUE(first.has_value()) << error_text(first);
  ASSERT_EQ(first->reconciled.size(), 1u);
  EXPECT_EQ(first->reconciled.at("a.txt").kind, ReportKind::kConverged);
  EXPECT_EQ(first->beyond_horizon, 0u);
  EXPECT_EQ(bob.engine.graph_heads(), std::vector<Oid>{v});
  EXPECT_EQ(bob.read(v, "a.txt"), "hello\n");

  const auto keys = bob.engine.keyring;
  auto again = apply_to(bob, bytes);
  ASSERT_TRUE(again.has_value()) << error_text(again);
  EXPECT_TRUE(again->reconciled.empty());
  EXPECT_TRUE(bob.engine.conflicts.empty());
  EXPECT_EQ(bob.engine.graph_heads(), std::vector<Oid>{v});
  EXPECT_EQ(bob.engine.keyring, keys);
}

TEST(ApplyBundle, KindsPerPath) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> alice_files;  // over the shared start
    std::map<std::string, std::string> bob_files;    // over the shared start; "" removes
    std::string path;
    ReportKind kind;
  };
  const std::vector<Case> cases = {
      {"both sides the same", {}, {}, "a.txt", ReportKind::kConverged},
      {"new to the position", {{"c.txt", "new\n"}}, {}, "c.txt", ReportKind::kConverged},
      {"only the incoming side changed",
       {{"a.txt", "one\n2\nthree\n"}},
       {},
       "a.txt",
       ReportKind::kMerged},
      {"equal texts in other objects",
       {{"a.txt", "X\n"}},
       {{"a.txt", "X\n"}},
       "a.txt",
       ReportKind::kMerged},
      {"texts that merge",
       {{"a.txt", "1\ntwo\nthree\n"}},
       {{"a.txt", "one\ntwo\n3\n"}},
       "a.txt",
       ReportKind::kMerged},
      {"texts that do not merge",
       {{"a.txt", "one\nA\nthree\n"}},
       {{"a.txt", "one\nB\nthree\n"}},
       "a.txt",
       ReportKind::kConflict},
      {"removed here, unchanged there", {}, {{"a.txt", ""}}, "a.txt", ReportKind::kConverged},
      {"removed here, changed there",
       {{"a.txt", "changed\n"}},
       {{"a.txt", ""}},
       "a.txt",
       ReportKind::kConflict},
  };
  for (const Case& c : cases) {
    SharedStart s;
    auto files_over_start = [&](const std::map<std::string, std::string>& changes) {
      std::map<std::string, std::string> files = {{"a.txt", "one\ntwo\nthree\n"},
                                                  {"b.txt", "bee\n"}};
      for (const auto& [path, text] : changes) {
        if (text.empty()) {
          files.erase(path);
        } else {
          files.insert_or_assign(path, text);
        }
      }
      return files;
    };
    s.alice.commit({s.base}, "alice", files_over_start(c.alice_files));
    if (!c.bob_files.empty()) s.bob.commit({s.base}, "bob", files_over_start(c.bob_files));

    auto report = apply_to(s.bob, s.alice.everything());
    ASSERT_TRUE(report.has_value()) << c.name << ": " << error_text(report);
    ASSERT_TRUE(report->reconciled.contains(c.path)) << c.name;
    const ReportRow& row = report->reconciled.at(c.path);
    EXPECT_EQ(row.kind, c.kind) << c.name;
    EXPECT_EQ(s.bob.engine.conflicts.contains(c.path), c.kind == ReportKind::kConflict) << c.name;
    if (c.kind == ReportKind::kConflict) {
      const ConflictRecord& record = s.bob.engine.conflicts.at(c.path);
      EXPECT_EQ(record.base, s.alice.address(s.base, c.path)) << c.name;
      EXPECT_EQ(std::optional(record.ours), row.first) << c.name;
      EXPECT_EQ(std::optional(record.theirs), row.second) << c.name;
      if (c.bob_files.at(c.path).empty()) {
        // The position removed the path: its side of the conflict is the base content.
        EXPECT_EQ(row.first, s.alice.address(s.base, c.path)) << c.name;
      }
    }
  }
}

TEST(ApplyBundle, ContentThisIdentityCannotReadIsRelayed) {
  SharedStart s;
  const Oid secret = s.alice.seal("alice only\n", Visibility::restricted({"alice"}));
  s.alice.commit({s.base}, "alice", {{"b.txt", "bee\n"}}, std::nullopt, {},
                 {{"a.txt", ManifestEntry{secret, Visibility::restricted({"alice"})}}});
  s.bob.commit({s.base}, "bob", {{"a.txt", "bob's\n"}, {"b.txt", "bee\n"}});

  auto report = apply_to(s.bob, s.alice.everything());
  ASSERT_TRUE(report.has_value()) << error_text(report);
  EXPECT_EQ(report->reconciled.at("a.txt").kind, ReportKind::kRelayed);
  EXPECT_TRUE(s.bob.engine.objects().holds(secret));
  EXPECT_FALSE(s.bob.engine.keyring.contains(secret));
}

TEST(ApplyBundle, TwoConflictingVersionsOfOnePathLeaveOneRecordFromTheFirst) {
  SharedStart s;
  const Oid v1 = s.alice.commit({s.base}, "x", {{"a.txt", "x\n"}});
  s.alice.commit({v1}, "y", {{"a.txt", "y\n"}});
  s.bob.commit({s.base}, "z", {{"a.txt", "z\n"}});

  auto report = apply_to(s.bob, s.alice.everything());
  ASSERT_TRUE(report.has_value()) << error_text(report);
  ASSERT_EQ(s.bob.engine.conflicts.size(), 1u);
  const ConflictRecord& record = s.bob.engine.conflicts.at("a.txt");
  EXPECT_EQ(record.theirs, s.alice.address(v1, "a.txt"));
  EXPECT_EQ(record.base, s.alice.address(s.base, "a.txt"));
  EXPECT_EQ(report->reconciled.at("a.txt").second, std::optional(record.theirs));
}

TEST(ApplyBundle, ADivergingVersionIsInsertedWithoutRows) {
  SharedStart s;
  const codec::ChangeId change = codec::mint_change_id();
  s.bob.commit({s.base}, "bob's take", {{"a.txt", "bob\n"}}, change);
  const Oid theirs = s.alice.commit({s.base}, "alice's take", {{"a.txt", "alice\n"}}, change);

  auto report = apply_to(s.bob, s.alice.everything());
  ASSERT_TRUE(report.has_value()) << error_text(report);
  EXPECT_TRUE(report->reconciled.empty());
  EXPECT_TRUE(s.bob.engine.conflicts.empty());
  EXPECT_TRUE(s.bob.engine.graph_holds(theirs));
  EXPECT_EQ(s.bob.engine.graph_heads().size(), 2u);
}

TEST(ApplyBundle, AVersionThatSupersedesTheLiveOneIsCompared) {
  SharedStart s;
  const codec::ChangeId change = codec::mint_change_id();
  const Oid mine = s.alice.commit({s.base}, "take 1", {{"a.txt", "one\n"}}, change);
  ASSERT_TRUE(apply_to(s.bob, s.alice.everything()).has_value());
  s.alice.commit({s.base}, "take 2", {{"a.txt", "two\n"}}, change, {mine});

  auto report = apply_to(s.bob, s.alice.everything());
  ASSERT_TRUE(report.has_value()) << error_text(report);
  EXPECT_TRUE(report->reconciled.contains("a.txt"));
}

TEST(ApplyBundle, DepthHorizon) {
  struct Case {
    std::string name;
    HorizonMode mode;
    std::uint32_t depth;
    bool bob_holds_tip;  // Bob already holds only the tip (a shallow history)
    std::vector<int> kept;
    std::uint64_t beyond;
  };
  const std::vector<Case> cases = {
      {"no horizon", HorizonMode::kNone, 0, false, {0, 1, 2}, 0},
      {"tips, depth 1", HorizonMode::kFromTips, 1, false, {2}, 2},
      {"tips, depth 2", HorizonMode::kFromTips, 2, false, {1, 2}, 1},
      {"tips, depth 0", HorizonMode::kFromTips, 0, false, {}, 3},
      {"deepen by 1", HorizonMode::kDeepen, 1, true, {1, 2}, 1},
      {"deepen by 5", HorizonMode::kDeepen, 5, true, {0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    Peer alice("alice");
    Peer bob("bob");
    std::vector<Oid> chain;
    chain.push_back(alice.commit({}, "0", {{"a", "0"}}));
    chain.push_back(alice.commit({chain[0]}, "1", {{"a", "1"}}));
    chain.push_back(alice.commit({chain[1]}, "2", {{"a", "2"}}));
    if (c.bob_holds_tip) {
      ASSERT_TRUE(
          apply_to(bob, alice.everything(), {0, {}, HorizonMode::kFromTips, 1}).has_value());
    }
    auto report = apply_to(bob, alice.everything(), {0, {}, c.mode, c.depth});
    ASSERT_TRUE(report.has_value()) << c.name << ": " << error_text(report);
    EXPECT_EQ(report->beyond_horizon, c.beyond) << c.name;
    for (int i = 0; i < 3; ++i) {
      const bool kept = std::ranges::find(c.kept, i) != c.kept.end();
      EXPECT_EQ(bob.engine.graph_holds(chain[i]), kept) << c.name << ", version " << i;
    }
  }
}

TEST(ApplyBundle, VersionChecks) {
  struct Case {
    std::string name;
    std::function<void(ChangeNode&)> change;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"as signed", [](ChangeNode&) {}, true},
      {"no author key at all",
       [](ChangeNode& n) {
         n.author_key.reset();
         n.signature.reset();
         n.version_id = codec::compute_node_version_id(n).value_or(Oid{});
       },
       true},
      {"author key, no signature", [](ChangeNode& n) { n.signature.reset(); }, false},
      {"description altered under its signature", [](ChangeNode& n) { n.message += "!"; }, false},
      {"signature of another version", [](ChangeNode& n) { n.signature->bytes[0] ^= 1; }, false},
  };
  for (const Case& c : cases) {
    Peer alice("alice");
    Peer bob("bob");
    alice.commit({}, "first", {{"a.txt", "a\n"}});
    Bundle bundle = decoded(alice.everything());
    ASSERT_EQ(bundle.body.changes.size(), 1u);
    c.change(bundle.body.changes.front());
    const Oid id = bundle.body.changes.front().version_id;
    const Oid object = bundle.body.objects.begin()->first;
    codec::Attestation attestation;
    attestation.subject = id;
    attestation.signer = alice.key.public_key;
    attestation.body = "reviewed";
    attestation.signature = alice.key.sign(
        codec::attestation_signed_bytes(attestation.subject, attestation.signer, attestation.body));
    bundle.body.attestations.push_back(attestation);
    // A key in escrow due now: released whatever becomes of the bundle.
    const Oid due = testing::filled::oid(0x77);
    bob.engine.escrow.emplace(due, std::pair{testing::filled::key(7), std::uint64_t{5}});

    auto report = apply_to(bob, encoded(bundle), {10, {}, HorizonMode::kNone, 0});
    EXPECT_EQ(report.has_value(), c.applies) << c.name << ": " << error_text(report);
    EXPECT_TRUE(bob.engine.keyring.contains(due)) << c.name;
    EXPECT_EQ(bob.engine.graph_holds(id), c.applies) << c.name;
    EXPECT_EQ(bob.engine.objects().holds(object), c.applies) << c.name;
    EXPECT_EQ(bob.engine.attestations.size(), c.applies ? 1u : 0u) << c.name;
    if (!c.applies) {
      EXPECT_EQ(error_text(report),
                "change " + codec::oid_short_hex(id) + " has a missing or invalid author signature")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace varn::core
