/*
 * Each test builds small repositories in memory, carries an encoded bundle from one to another
 * through apply_bundle, and checks what the receiving engine holds afterwards. A Peer joins an
 * engine to a signing key: commit seals texts and inserts a signed version, everything encodes the
 * peer's history, and apply_to feeds those bytes to another peer. Most damaged bundles are made by
 * decoding a good one, altering one field and encoding it again, so a single change separates them
 * from a bundle that applies. Tables of cases drive many of the tests, and a receiving engine is
 * made anew for each case, so no state passes from one to the next.
 */
#include "varn-core/sync/bundle_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  // The name serves both as the store's path, after a slash, and as the identity, so a visibility
  // list or grant that says "bob" means the Peer named bob. The body may read the key although it
  // is declared last, because all members are initialised before the body runs.
  explicit Peer(std::string name) : engine(engine_for_new_store("/" + name, name)) {
    engine.author_key = key.public_key;
  }

  // EXPECT does not stop the test, so a failed seal goes on with a default address and later
  // failures in the same test may only follow from it. The helpers below that end in value_or
  // behave the same way.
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
    // The tree starts from the entries given in extra, and a text for the same path then replaces
    // the entry. Extra is the way to bring in content with a visibility of its own, since texts
    // are sealed as internal.
    ManifestMap tree = extra;
    for (const auto& [path, text] : files) {
      // The slot is reserved with an empty address and filled only when the text is new to this
      // peer. Sealing it again could give the path another address, and the comparison would then
      // take an untouched path for a changed one.
      auto [held, added] = texts.try_emplace(text);
      if (added) held->second = seal(text);
      tree.insert_or_assign(path, ManifestEntry{held->second, {}});
    }
    // Signing comes after every field is set, because it fills in the author key, the signature
    // and the version id from them. The id is copied out before the node is moved into the engine.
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

  // A restricted object travels in this bundle without its key; the test of damaged bundles
  // asserts that before it alters such an object.
  Bytes everything() const {
    auto bytes = build_sync_bundle_wrapper(engine, {});
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(Bytes{});
  }

  // The text the path holds in the version, as this peer reads it.
  std::string read(const Oid& version, const std::string& path) const {
    // A missing path and content that cannot be opened give different marker texts, so a failed
    // comparison shows which of the two happened. The read runs with the clock at 0, under the
    // peer's own identity.
    auto entry = engine.graph_path_entry(version, path);
    if (!entry) return "(absent)";
    auto plain = read_content(ReadView{engine, 0}, entry->address, engine.identity_text());
    if (!plain) return "(unreadable)";
    return std::string(codec::as_text(*plain));
  }

  // An absent path answers the default address instead of failing, so a mistyped path shows up
  // only as an unequal comparison.
  Oid address(const Oid& version, const std::string& path) const {
    return engine.graph_path_entry(version, path).value_or(ManifestEntry{}).address;
  }

  Engine engine;
  // One object per text, so a path left alone keeps its address from version to version.
  std::map<std::string, Oid> texts;
  codec::IdentityKeypair key = codec::IdentityKeypair::generate();
};

// No FetchAnswer is passed, so the bytes are treated as a bundle file: a targeted grant is
// allowed, and an object that no carried version names is refused. Tests that play a host's answer
// call apply_bundle directly.
codec::CodecResult<ApplyReport> apply_to(Peer& peer, const Bytes& bytes,
                                         ApplyOptions options = {}) {
  return apply_bundle(peer.engine, codec::ByteView(bytes), options);
}

Bundle decoded(const Bytes& bytes) {
  auto bundle = codec::decode_bundle(codec::ByteView(bytes));
  EXPECT_TRUE(bundle.has_value());
  return bundle.value_or(Bundle{});
}

// Encoding does not sign again. A version altered after decoding keeps the id and signature it
// came with, which is what the tests of altered versions rely on.
Bytes encoded(const Bundle& bundle) {
  auto bytes = codec::encode_bundle(bundle);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Success gets a text of its own, so one string comparison can cover both outcomes, and a case
// that applies when it should fail prints something readable.
std::string error_text(const codec::CodecResult<ApplyReport>& result) {
  return result ? std::string("(applied)") : codec::codec_error_display(result.error());
}

// Alice and Bob holding one shared first version of a.txt and b.txt.
struct SharedStart {
  Peer alice{"alice"};
  Peer bob{"bob"};
  Oid base;

  // Bob receives the start by applying Alice's bundle, so both hold the same version id and the
  // same object addresses. His own texts map stays empty: when he commits "bee\n" again it is
  // sealed as a new object, even though the text equals the base's.
  SharedStart() {
    base = alice.commit({}, "start", {{"a.txt", "one\ntwo\nthree\n"}, {"b.txt", "bee\n"}});
    EXPECT_TRUE(apply_to(bob, alice.everything()).has_value());
  }
};

// In an empty position there is nothing for the incoming path to differ from, so its row is
// converged. The second apply compares nothing, because the version is already held.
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

  // A copy taken between the two applies, so the comparison at the end covers the keys as well as
  // the addresses they are filed under.
  const auto keys = bob.engine.keyring;
  auto again = apply_to(bob, bytes);
  ASSERT_TRUE(again.has_value()) << error_text(again);
  EXPECT_TRUE(again->reconciled.empty());
  EXPECT_TRUE(bob.engine.conflicts.empty());
  EXPECT_EQ(bob.engine.graph_heads(), std::vector<Oid>{v});
  EXPECT_EQ(bob.engine.keyring, keys);
}

// Each case describes both sides as changes over the shared start, then applies Alice's history to
// Bob and looks at the row of one path. A record must exist in the conflict records exactly when
// the row's kind is conflict.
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
    // Changes are laid over the full start, so a path a case does not mention keeps its text. An
    // empty text removes the path, which means a case cannot describe an empty file.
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
    // Alice commits even when her changes are empty, because only a version new to Bob is compared
    // and gives rows. Bob commits only when he has changes; otherwise the shared start stays his
    // current version.
    s.alice.commit({s.base}, "alice", files_over_start(c.alice_files));
    if (!c.bob_files.empty()) s.bob.commit({s.base}, "bob", files_over_start(c.bob_files));

    auto report = apply_to(s.bob, s.alice.everything());
    ASSERT_TRUE(report.has_value()) << c.name << ": " << error_text(report);
    ASSERT_TRUE(report->reconciled.contains(c.path)) << c.name;
    const ReportRow& row = report->reconciled.at(c.path);
    EXPECT_EQ(row.kind, c.kind) << c.name;
    EXPECT_EQ(s.bob.engine.conflicts.contains(c.path), c.kind == ReportKind::kConflict) << c.name;
    if (c.kind == ReportKind::kConflict) {
      // The record and the row have to tell the same story: ours is the row's first address and
      // theirs its second, and the base is the address from the shared start.
      const ConflictRecord& record = s.bob.engine.conflicts.at(c.path);
      EXPECT_EQ(record.base, s.alice.address(s.base, c.path)) << c.name;
      EXPECT_EQ(std::optional(record.ours), row.first) << c.name;
      EXPECT_EQ(std::optional(record.theirs), row.second) << c.name;
      // The lookup throws when a conflict case leaves its path out of bob_files, so a new conflict
      // case has to list the path there, with an empty text for a removal.
      if (c.bob_files.at(c.path).empty()) {
        // The position removed the path: its side of the conflict is the base content.
        EXPECT_EQ(row.first, s.alice.address(s.base, c.path)) << c.name;
      }
    }
  }
}

// The addresses of the two sides differ, but Bob has no key for Alice's side, so the texts cannot
// be compared and the path is relayed, with neither a merge nor a conflict. He still takes the
// object in, without a key.
TEST(ApplyBundle, ContentThisIdentityCannotReadIsRelayed) {
  SharedStart s;
  const Oid secret = s.alice.seal("alice only\n", Visibility::restricted({"alice"}));
  // The entry goes in through extra because commit would seal a text as internal. It carries the
  // same visibility as the object, since a bundle whose label and entry disagree is refused.
  s.alice.commit({s.base}, "alice", {{"b.txt", "bee\n"}}, std::nullopt, {},
                 {{"a.txt", ManifestEntry{secret, Visibility::restricted({"alice"})}}});
  s.bob.commit({s.base}, "bob", {{"a.txt", "bob's\n"}, {"b.txt", "bee\n"}});

  auto report = apply_to(s.bob, s.alice.everything());
  ASSERT_TRUE(report.has_value()) << error_text(report);
  EXPECT_EQ(report->reconciled.at("a.txt").kind, ReportKind::kRelayed);
  EXPECT_TRUE(s.bob.engine.objects().holds(secret));
  EXPECT_FALSE(s.bob.engine.keyring.contains(secret));
}

// Bob's z differs from both x and y, and the base differs from all three, so each incoming version
// conflicts by itself. The record and the row keep x, from the parent, and the later y does not
// replace it.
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

// Both takes carry one change id and neither names the other as its predecessor, so they diverge.
// Bob changed a.txt too, and still gets no conflict: the incoming version enters the graph as a
// second head beside his own.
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

// A history of its own, sharing no ancestor with the one held here, is another line's: it is
// taken in without rows or conflicts, however its paths differ from this line's. Before it, the
// same paths from a history that does share the held one conflict as ever.
TEST(ApplyBundle, AnotherHistoryIsInsertedWithoutRowsOrConflicts) {
  Peer alice("alice");
  Peer bob("bob");
  bob.commit({}, "bob's start", {{"a.txt", "bob\n"}});
  const Oid root = alice.commit({}, "alice's start", {{"a.txt", "alice\n"}});
  const Oid next = alice.commit({root}, "alice again", {{"a.txt", "alice\n"}, {"b.txt", "b\n"}});

  auto report = apply_to(bob, alice.everything());
  ASSERT_TRUE(report.has_value()) << error_text(report);
  EXPECT_TRUE(report->reconciled.empty());
  EXPECT_TRUE(bob.engine.conflicts.empty());
  EXPECT_TRUE(bob.engine.graph_holds(next));
  // The heads are Bob's start and Alice's second version; her root is no head because the second
  // version descends from it.
  EXPECT_EQ(bob.engine.graph_heads().size(), 2u);

  // The counterpart with the same two differing texts, now above a common base: the shared
  // ancestor is what brings the row and the conflict back. This pair of peers is separate from the
  // alice and bob above.
  SharedStart s;
  s.bob.commit({s.base}, "bob", {{"a.txt", "bob\n"}});
  s.alice.commit({s.base}, "alice", {{"a.txt", "alice\n"}});
  auto shared = apply_to(s.bob, s.alice.everything());
  ASSERT_TRUE(shared.has_value()) << error_text(shared);
  EXPECT_EQ(shared->reconciled.at("a.txt").kind, ReportKind::kConflict);
  EXPECT_TRUE(s.bob.engine.conflicts.contains("a.txt"));
}

// Take 2 has the base as its parent, not take 1, so descent alone does not link the two. Naming
// take 1 as predecessor makes it a successor of what Bob holds, and it is compared, unlike two
// takes of one change that only share the change id.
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
  // The chain is 0, 1, 2 with 2 as the tip. Depth 1 from the tips keeps 2 and drops two versions,
  // and depth 0 drops all three. When Bob holds only 2, deepening by 1 adds 1 and leaves 0 beyond
  // the horizon; deepening by 5 runs past the root and simply takes everything.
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
      // A first apply at depth 1 makes Bob's history shallow: he holds version 2 but not its
      // parent. The deepening cases count back from that edge. Version 2 is already held in the
      // second apply, so it never adds to the count of versions beyond the horizon.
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

// Leaving out both author key and signature is accepted, while an author key whose signature is
// missing or does not verify refuses the whole bundle. Each case therefore also checks the object
// and the attestation that travel with the version.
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
         // The key and the signature go together, and the id is computed again afterwards. With
         // the old id left in place, a stale id could be the reason for a refusal, and the case
         // would say nothing about a version without an author.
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
    // Read after the change is made, because the case without an author key gives the version a
    // new id, and the checks below must look for that one.
    const Oid id = bundle.body.changes.front().version_id;
    const Oid object = bundle.body.objects.begin()->first;
    codec::Attestation attestation;
    attestation.subject = id;
    attestation.signer = alice.key.public_key;
    attestation.body = "reviewed";
    // The attestation is properly signed over the id the version now carries. When it is missing
    // after a refused apply, the reason is the refusal of the bundle and not a fault of its own.
    attestation.signature = alice.key.sign(
        codec::attestation_signed_bytes(attestation.subject, attestation.signer, attestation.body));
    bundle.body.attestations.push_back(attestation);
    // A key in escrow due now: released whatever becomes of the bundle.
    const Oid due = testing::filled::oid(0x77);
    // The pair holds the key and its release time. It is due at 5 and the apply runs at 10, so the
    // key must reach the keyring in the refused cases too.
    bob.engine.escrow.emplace(due, std::pair{testing::filled::key(7), std::uint64_t{5}});

    auto report = apply_to(bob, encoded(bundle), {10, {}, HorizonMode::kNone, 0});
    EXPECT_EQ(report.has_value(), c.applies) << c.name << ": " << error_text(report);
    EXPECT_TRUE(bob.engine.keyring.contains(due)) << c.name;
    EXPECT_EQ(bob.engine.graph_holds(id), c.applies) << c.name;
    EXPECT_EQ(bob.engine.objects().holds(object), c.applies) << c.name;
    EXPECT_EQ(bob.engine.attestations.size(), c.applies ? 1u : 0u) << c.name;
    if (!c.applies) {
      // An altered description is reported as a signature fault as well, so the three refused
      // cases share one message. It names the id the version claims.
      EXPECT_EQ(error_text(report),
                "change " + codec::oid_short_hex(id) + " has a missing or invalid author signature")
          << c.name;
    }
  }
}

// The bundle is written out by hand: a format 2 header, four empty lists and a single version
// without author fields. The id is computed with no author and must match the one written;
// flipping one bit of it refuses the bundle.
TEST(ApplyBundle, AFormatBeforeSignaturesEntersUnauthoredWithItsIdChecked) {
  for (const bool id_holds : {true, false}) {
    Peer bob("bob");
    auto id = codec::compute_version_id(std::nullopt, "old", {}, ManifestMap{}, {});
    ASSERT_TRUE(id.has_value());
    Oid written = *id;
    if (!id_holds) written[0] ^= 1;
    codec::ByteWriter w;
    // The format number takes two bytes, low byte first, so the kind of the bundle is the third
    // byte. The damaged bundles further down alter bytes 0 and 2 on the strength of this layout.
    w.write_u8(2);  // format 2
    w.write_u8(0);
    w.write_u8(0);   // sync
    w.write_u32(0);  // purge records
    w.write_u32(0);  // objects
    w.write_u32(0);  // keys
    w.write_u32(0);  // retired
    w.write_u32(1);  // changes
    w.write_fixed(written);
    w.write_u32(0);
    w.write_text("old");
    w.write_u32(0);
    auto bytes = std::move(w).finish();
    ASSERT_TRUE(bytes.has_value());

    auto report = apply_to(bob, *bytes);
    EXPECT_EQ(report.has_value(), id_holds) << error_text(report);
    EXPECT_EQ(bob.engine.graph_holds(written), id_holds);
    if (id_holds) {
      EXPECT_FALSE(bob.engine.graph_author_key(written).has_value());
    }
  }
}

// Three attestations go in and two remain, and the version they speak of is taken in regardless.
// The signers are fresh keys that Bob has never seen, so an attestation needs only a signature
// that verifies, while a purge record also needs a registered signer.
TEST(ApplyBundle, AttestationsThatDoNotVerifyAreDroppedAlone) {
  Peer alice("alice");
  Peer bob("bob");
  const Oid v = alice.commit({}, "first", {{"a.txt", "a\n"}});
  Bundle bundle = decoded(alice.everything());
  for (const std::string body : {"good", "bad", "also good"}) {
    codec::Attestation a;
    a.subject = v;
    a.signer = codec::IdentityKeypair::generate().public_key;
    a.body = body;
    const codec::IdentityKeypair signer = codec::IdentityKeypair::generate();
    a.signer = signer.public_key;
    a.signature = signer.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
    // The body changes after signing, so the signature no longer covers what is sent.
    if (body == "bad") a.body = "altered";
    bundle.body.attestations.push_back(a);
  }
  auto report = apply_to(bob, encoded(bundle));
  ASSERT_TRUE(report.has_value()) << error_text(report);
  EXPECT_EQ(bob.engine.attestations.size(), 2u);
  EXPECT_TRUE(bob.engine.graph_holds(v));
}

// A purge record needs both a signer registered with the receiver and a signature that verifies.
// Failing either one drops the record but not the bundle, so every case applies, and the
// difference shows in whether Bob's object is gone.
TEST(ApplyBundle, PurgeRecords) {
  struct Case {
    std::string name;
    bool signer_is_peer;
    bool signature_holds;
    bool burned;
  };
  const std::vector<Case> cases = {
      {"from a registered peer", true, true, true},
      {"from a stranger", false, true, false},
      {"signature does not verify", true, false, false},
  };
  for (const Case& c : cases) {
    Peer alice("alice");
    Peer bob("bob");
    const Oid v = alice.commit({}, "first", {{"a.txt", "a\n"}});
    // Bob has to hold the object beforehand, otherwise its absence at the end would prove nothing
    // about the purge.
    ASSERT_TRUE(apply_to(bob, alice.everything()).has_value());
    const Oid target = alice.address(v, "a.txt");
    codec::BurnRecord burn;
    burn.target = target;
    burn.path = "a.txt";
    burn.burner = alice.key.public_key;
    burn.at = 5;
    burn.signature = alice.key.sign(
        codec::burn_signing_bytes(burn.target, burn.path, burn.tier, burn.burner, burn.at));
    // The record was signed with time 5. Changing it to 6 leaves a known signer and a well-formed
    // record whose signature covers other bytes.
    if (!c.signature_holds) burn.at = 6;
    if (c.signer_is_peer) bob.engine.purge_policy.keys.push_back(alice.key.public_key);
    Bundle bundle;
    bundle.fields = codec::SyncBundle{{burn}};

    auto report = apply_to(bob, encoded(bundle), {10, {}, HorizonMode::kNone, 0});
    ASSERT_TRUE(report.has_value()) << c.name << ": " << error_text(report);
    EXPECT_EQ(bob.engine.burn.contains(target), c.burned) << c.name;
    EXPECT_EQ(bob.engine.objects().holds(target), !c.burned) << c.name;
    EXPECT_EQ(bob.engine.purges.size(), c.burned ? 1u : 0u) << c.name;
  }
}

// The expected errors are compared as whole texts, so rewording a message in the apply means
// changing it here as well.
TEST(ApplyBundle, GrantBundleTags) {
  const std::string narrowed_text =
      "backend error: a targeted grant bundle (tag 1) files a content key directly into this "
      "position's custody, and restricted-key custody belongs to the primary (ADR 0047 decision "
      "7) — this position's hold is narrowed. Apply it from the primary directory; the lane picks "
      "the key up at its next catch-up if it is entitled to it.";
  const std::string sealed_text =
      "backend error: this is a sealed-key grant bundle (tag 3), not a sync bundle: a sealed "
      "grant reaches its identity through the grant mailbox (`varn pull-grants`)";
  struct Case {
    std::string name;
    bool sealed_key_grant;
    std::string addressee;
    bool narrowed;
    std::string error;  // empty: applies
    bool key_filed;
  };
  const std::vector<Case> cases = {
      {"targeted, to this identity", false, "bob", false, "", true},
      {"targeted, to another identity", false, "carol", false,
       "backend error: grant refused: it is addressed to 'carol', and this identity is 'bob' — a "
       "grant files its key only for the identity it names",
       false},
      {"targeted, in a lane's position", false, "bob", true, narrowed_text, false},
      {"sealed-key grant", true, "bob", false, sealed_text, false},
  };
  for (const Case& c : cases) {
    Peer alice("alice");
    Peer bob("bob");
    bob.engine.hold_narrowed = c.narrowed;
    const Oid secret = alice.seal("for bob\n", Visibility::restricted({"alice", "bob"}));
    auto grant = build_grant_bundle(alice.engine, secret, c.addressee, 0, std::nullopt);
    ASSERT_TRUE(grant.has_value());
    Bytes bytes = *grant;
    // An empty sealed-key grant is enough, since the refusal turns on the tag and not on what the
    // grant carries.
    if (c.sealed_key_grant) {
      Bundle bundle;
      bundle.fields = codec::SealedKeyGrant{};
      bytes = encoded(bundle);
    }

    auto report = apply_to(bob, bytes);
    EXPECT_EQ(error_text(report), c.error.empty() ? "(applied)" : c.error) << c.name;
    if (report) {
      EXPECT_TRUE(report->reconciled.empty()) << c.name;
      EXPECT_TRUE(bob.engine.objects().holds(secret)) << c.name;
      ASSERT_TRUE(report->grant.has_value()) << c.name;
      // The key counts as filed because Bob did not have it; held is for keys that were there
      // before the grant arrived.
      EXPECT_EQ(report->grant->filed, std::vector<Oid>{secret}) << c.name;
      EXPECT_TRUE(report->grant->held.empty()) << c.name;
    }
    EXPECT_EQ(bob.engine.keyring.contains(secret), c.key_filed) << c.name;
  }
}

TEST(ApplyBundle, AForgedTargetedGrantBlocksNothing) {
  struct Case {
    std::string name;
    bool forged_first;
    bool wrong_key_held;
  };
  const std::vector<Case> cases = {
      {"forged copy, then the genuine one", true, false},
      {"genuine one, then a forged copy", false, false},
      {"a held key that does not open the object", false, true},
  };
  for (const Case& c : cases) {
    Peer alice("alice");
    Peer bob("bob");
    const Oid secret = alice.seal("for bob\n", Visibility::restricted({"alice", "bob"}));
    auto genuine = build_grant_bundle(alice.engine, secret, "bob", 0, std::nullopt);
    ASSERT_TRUE(genuine.has_value());
    Bundle forged_bundle = decoded(*genuine);
    // One flipped bit leaves the addressee, the object and its address as they were, so only
    // trying the key on the object can tell this copy from the genuine one.
    forged_bundle.body.keys.at(secret).data()[0] ^= 1;
    const Bytes forged = encoded(forged_bundle);
    // Bob starts with the wrong key already filed. The genuine grant has to replace it, because a
    // grant that skipped every address already in the keyring would leave the object unreadable
    // for good.
    if (c.wrong_key_held) bob.engine.keyring.emplace(secret, forged_bundle.body.keys.at(secret));

    const std::vector<Bytes> order = c.forged_first ? std::vector<Bytes>{forged, *genuine}
                                                    : std::vector<Bytes>{*genuine, forged};
    // The forged copy is refused whole; the genuine one files its key whatever came first.
    for (const Bytes& bytes : order) {
      auto applied = apply_to(bob, bytes);
      // The forged copy is recognised by its place in the list: index 0 when it comes first,
      // otherwise 1. Comparing addresses works only because the loop binds each element by
      // reference and does not copy it.
      if (&bytes == &order[c.forged_first ? 0 : 1]) {
        EXPECT_EQ(error_text(applied),
                  "backend error: bundle refused: the content key it carries for object " +
                      codec::oid_short_hex(secret) +
                      " does not open it — the bundle was damaged on the way")
            << c.name;
      } else {
        ASSERT_TRUE(applied.has_value()) << c.name;
      }
    }
    // Whatever the order, the key in the keyring must open the object. After a genuine grant this
    // also shows that the forged copy did not overwrite the good key.
    auto plain = read_content(ReadView{bob.engine, 0}, secret, "bob");
    ASSERT_TRUE(plain.has_value()) << c.name << ": " << codec::codec_error_display(plain.error());
    EXPECT_EQ(codec::as_text(*plain), "for bob\n") << c.name;
  }
}

TEST(ApplyBundle, WhereCarriedKeysAreFiled) {
  struct Case {
    std::string name;
    Visibility visibility;
    bool targeted;  // a targeted grant to Bob, else a sync bundle
    bool narrowed;
    bool in_keyring;
    bool in_escrow;
  };
  // The apply runs at 200. A reveal time of 100 has passed, so a targeted grant files the key at
  // once, and one of 300 goes to escrow. In a sync bundle even the key revealed at 100 is parked,
  // because due escrow is released before the bundle's own keys are filed; the next apply would
  // release it.
  const std::vector<Case> cases = {
      {"internal", Visibility::internal(), false, false, true, false},
      {"internal, lane", Visibility::internal(), false, true, true, false},
      // Named holders do not travel with an object (only "*" and "@world" do): a restricted key
      // is filed only from a grant.
      {"restricted to bob", Visibility::restricted({"alice", "bob"}), false, false, false, false},
      // Revealed at 100, applied at 200: a sync bundle still parks the key until the next release.
      {"embargo passed, sync bundle", Visibility::embargoed(100), false, false, false, true},
      {"embargo passed, targeted grant", Visibility::embargoed(100), true, false, true, false},
      {"embargo running, targeted grant", Visibility::embargoed(300), true, false, false, true},
  };
  for (const Case& c : cases) {
    Peer bob("bob");
    bob.engine.hold_narrowed = c.narrowed;
    // Sealing directly, without a sending peer, lets a bundle pair any visibility with a key. That
    // includes a restricted object's key in a sync bundle, which must end up in neither the
    // keyring nor the escrow.
    auto sealed = codec::seal_object(codec::as_bytes("content\n"), c.visibility);
    ASSERT_TRUE(sealed.has_value());
    Bundle bundle;
    if (c.targeted) {
      bundle.fields = codec::TargetedGrant{"bob"};
    } else {
      bundle.fields = codec::SyncBundle{};
    }
    bundle.body.objects.emplace(sealed->address, sealed->object);
    bundle.body.keys.emplace(sealed->address, sealed->key);

    // No version names the object: a sync bundle carries it as an answer to Bob's asking.
    std::optional<FetchAnswer> answer;
    if (!c.targeted) answer = FetchAnswer{{sealed->address}};
    auto report = apply_bundle(bob.engine, codec::ByteView(encoded(bundle)),
                               {200, {}, HorizonMode::kNone, 0}, answer);
    ASSERT_TRUE(report.has_value()) << c.name << ": " << error_text(report);
    EXPECT_TRUE(bob.engine.objects().holds(sealed->address)) << c.name;
    EXPECT_EQ(bob.engine.keyring.contains(sealed->address), c.in_keyring) << c.name;
    EXPECT_EQ(bob.engine.escrow.contains(sealed->address), c.in_escrow) << c.name;
  }
}

TEST(ApplyBundle, HostileBundlesChangeNothing) {
  Peer alice("alice");
  const Oid v = alice.commit({}, "first", {{"a.txt", "a\n"}});
  const Bytes genuine = alice.everything();
  // The version is signed again after the path is added, so its id and signature hold and the path
  // is the only thing left to refuse. The new path reuses the address of the first entry, so the
  // bundle needs no further object.
  auto with_path = [&](std::string path) {
    Bundle bundle = decoded(genuine);
    ChangeNode& node = bundle.body.changes.front();
    ManifestMap tree = node.manifest.entries();
    tree.emplace(std::move(path), tree.begin()->second);
    node.manifest = codec::Manifest(std::move(tree));
    EXPECT_TRUE(codec::sign_change_node(node, alice.key).has_value());
    return encoded(bundle);
  };
  auto altered = [&](auto change) {
    Bytes bytes = genuine;
    change(bytes);
    return bytes;
  };
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"a path out of the tree", with_path("../x")},
      {"a path into the store", with_path(".varn/config")},
      {"an absolute path", with_path("/etc/passwd")},
      {"a description altered under its signature",
       [&] {
         Bundle bundle = decoded(genuine);
         bundle.body.changes.front().message = "something else";
         return encoded(bundle);
       }()},
      {"format 15", altered([](Bytes& b) { b[0] = 15; })},
      {"format 0", altered([](Bytes& b) { b[0] = 0; })},
      // One bit of the tag byte: a sync bundle read as a targeted grant to nobody.
      {"tag byte damaged", altered([](Bytes& b) { b[2] ^= 1; })},
      {"tag byte damaged, grantee named",
       [&] {
         // Here the tag is encoded properly and the grant names Bob, unlike the damaged tag byte
         // above. It still must not bring in the versions of a sync bundle.
         Bundle bundle = decoded(genuine);
         bundle.fields = codec::TargetedGrant{"bob"};
         return encoded(bundle);
       }()},
      {"cut short", altered([](Bytes& b) { b.resize(b.size() - 1); })},
      {"cut in half", altered([](Bytes& b) { b.resize(b.size() / 2); })},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    Peer bob("bob");
    auto report = apply_to(bob, c.bytes);
    EXPECT_FALSE(report.has_value()) << c.name;
    EXPECT_TRUE(bob.engine.graph_heads().empty()) << c.name;
    EXPECT_FALSE(bob.engine.graph_holds(v)) << c.name;
    // The loop binds to a member of the temporary bundle, which keeps the whole bundle alive until
    // the loop ends.
    for (const auto& [address, object] : decoded(genuine).body.objects) {
      EXPECT_FALSE(bob.engine.objects().holds(address)) << c.name;
    }
    EXPECT_TRUE(bob.engine.keyring.empty()) << c.name;
    EXPECT_TRUE(bob.engine.conflicts.empty()) << c.name;
  }
}

// A bundle damaged on the way is refused whole, naming what is wrong, before anything of it is
// taken in; an object no version names is taken when it is one the caller asked for.
TEST(ApplyBundle, DamagedBundlesAreRefusedWhole) {
  Peer alice("alice");
  const Oid v = alice.commit({}, "first", {{"a.txt", "a\n"}});
  const Oid a = alice.address(v, "a.txt");
  const Bytes genuine = alice.everything();
  Bundle flipped_object = decoded(genuine);
  // An object is addressed by its content, so one changed byte of ciphertext gives it another
  // address. The entry goes back under its old key in the map, yet the refusal names the address
  // the altered bytes have. No version names that address, and having asked for the old one does
  // not help.
  auto node = flipped_object.body.objects.extract(a);
  node.mapped().ciphertext.front() ^= 1;
  const Oid moved = codec::sealed_object_address(node.mapped());
  flipped_object.body.objects.insert(std::move(node));
  Bundle flipped_key = decoded(genuine);
  flipped_key.body.keys.at(a).data()[5] ^= 0x80;
  Bytes trailing = genuine;
  trailing.push_back(0);
  Bundle object_alone = decoded(genuine);
  object_alone.body.changes.clear();
  Peer carol("carol");
  const Oid for_bob = carol.seal("for bob\n", Visibility::restricted({"carol", "bob"}));
  auto grant = build_grant_bundle(carol.engine, for_bob, "bob", 0, std::nullopt);
  ASSERT_TRUE(grant.has_value());
  // The compressed flag sits outside both the address and the cipher's tag. "a\n" is too short to
  // have been compressed, so marking it compressed leaves a body that is no frame.
  Bundle flagged_internal = decoded(genuine);
  ASSERT_FALSE(flagged_internal.body.objects.at(a).compressed);
  flagged_internal.body.objects.at(a).compressed = true;
  const Visibility for_carol_only = Visibility::restricted({"carol"});
  const Oid secret = carol.seal("carol only\n", for_carol_only);
  carol.commit({}, "secret", {}, std::nullopt, {},
               {{"s.txt", ManifestEntry{secret, for_carol_only}}});
  Bundle flagged_restricted = decoded(carol.everything());
  // Without a key the receiver cannot open the object to notice a false compressed flag. The flag
  // has to be refused from the restricted label alone.
  ASSERT_FALSE(flagged_restricted.body.keys.contains(secret));
  flagged_restricted.body.objects.at(secret).compressed = true;
  // The visibility an object carries is outside the address and the tag as well.
  Bundle relabelled_restricted = decoded(carol.everything());
  // Relabelling as internal would get round the rule for restricted objects. The version's own
  // entry still says restricted, so the refusal expected is the one about the label, although the
  // object is marked compressed as well.
  relabelled_restricted.body.objects.at(secret).visibility = Visibility::internal();
  relabelled_restricted.body.objects.at(secret).compressed = true;
  const Oid later = carol.seal("later\n", Visibility::embargoed(5000));
  carol.commit({}, "later", {}, std::nullopt, {},
               {{"e.txt", ManifestEntry{later, Visibility::embargoed(5000)}}});
  Bundle relabelled_embargoed = decoded(carol.everything());
  relabelled_embargoed.body.objects.at(later).visibility = Visibility::internal();
  // The label stays embargoed and only the time moves, from 5000 to 1. Comparing the kind of
  // visibility would not be enough; the reveal time has to match the version's entry too.
  Bundle moved_reveal = decoded(carol.everything());
  moved_reveal.body.objects.at(later).visibility = Visibility::embargoed(1);

  const std::string damaged = "backend error: bundle refused: object " +
                              codec::oid_short_hex(moved) +
                              " is named by none of its versions and was not asked for — its "
                              "bytes were damaged on the way";
  struct Case {
    std::string name;
    Bytes bytes;
    bool from_host;
    std::set<Oid> asked;
    std::string error;  // empty: applies
  };
  const std::vector<Case> cases = {
      {"an object's byte flipped", encoded(flipped_object), false, {}, damaged},
      {"an object's byte flipped, from a host that was asked for it",
       encoded(flipped_object),
       true,
       {a},
       damaged},
      {"a key's byte flipped",
       encoded(flipped_key),
       false,
       {},
       "backend error: bundle refused: the content key it carries for object " +
           codec::oid_short_hex(a) + " does not open it — the bundle was damaged on the way"},
      {"an internal object marked compressed",
       encoded(flagged_internal),
       false,
       {},
       "backend error: bundle refused: the content key it carries for object " +
           codec::oid_short_hex(a) + " does not open it whole — the bundle was damaged on the way"},
      {"a restricted object marked compressed",
       encoded(flagged_restricted),
       false,
       {},
       "backend error: bundle refused: object " + codec::oid_short_hex(secret) +
           " is restricted yet marked compressed, which no sealer writes — the bundle was damaged "
           "on the way"},
      {"a restricted object relabelled internal and marked compressed",
       encoded(relabelled_restricted),
       false,
       {},
       "backend error: bundle refused: object " + codec::oid_short_hex(secret) +
           " for s.txt is labelled internal but its versions name it restricted — the bundle was "
           "damaged on the way"},
      {"an embargoed object relabelled internal",
       encoded(relabelled_embargoed),
       false,
       {},
       "backend error: bundle refused: object " + codec::oid_short_hex(later) +
           " for e.txt is labelled internal but its versions name it embargoed until 5000 — the "
           "bundle was damaged on the way"},
      {"an embargoed object's reveal time moved",
       encoded(moved_reveal),
       false,
       {},
       "backend error: bundle refused: object " + codec::oid_short_hex(later) +
           " for e.txt is labelled embargoed until 1 but its versions name it embargoed until "
           "5000 — the bundle was damaged on the way"},
      {"a byte after the end",
       trailing,
       false,
       {},
       "backend error: bundle has 1 trailing byte(s) after its end"},
      {"an object no version names",
       encoded(object_alone),
       true,
       {},
       "backend error: bundle refused: object " + codec::oid_short_hex(a) +
           " is named by none of its versions and was not asked for — its bytes were damaged on "
           "the way"},
      {"an object no version names, asked for", encoded(object_alone), true, {a}, ""},
      {"a targeted grant where a sync bundle belongs",
       *grant,
       true,
       {},
       "backend error: the host answered with a targeted grant bundle (tag 1) where a sync "
       "bundle belongs"},
      {"a targeted grant as a file", *grant, false, {}, ""},
  };
  for (const Case& c : cases) {
    Peer bob("bob");
    std::optional<FetchAnswer> answer;
    // An answer with an empty asked set differs from no answer at all: the first comes from a host
    // and may not be a grant, the second is a file and may. The same grant bytes are refused in
    // one case and applied in the other.
    if (c.from_host) answer = FetchAnswer{c.asked};
    auto report = apply_bundle(bob.engine, codec::ByteView(c.bytes), {}, answer);
    EXPECT_EQ(error_text(report), c.error.empty() ? "(applied)" : c.error) << c.name;
    // The cases that apply end here, since the checks below require that nothing of the bundle was
    // taken in.
    if (report) continue;
    EXPECT_TRUE(bob.engine.graph_heads().empty()) << c.name;
    EXPECT_FALSE(bob.engine.objects().holds(a)) << c.name;
    EXPECT_FALSE(bob.engine.objects().holds(moved)) << c.name;
    EXPECT_FALSE(bob.engine.objects().holds(for_bob)) << c.name;
    EXPECT_FALSE(bob.engine.objects().holds(secret)) << c.name;
    EXPECT_FALSE(bob.engine.objects().holds(later)) << c.name;
    EXPECT_TRUE(bob.engine.keyring.empty()) << c.name;
  }
}

// An object a host was asked for is named by a version held here, not by one it carries: that
// version's entry is what its label is judged by.
TEST(ApplyBundle, AnAskedForObjectIsJudgedByTheHeldVersionNamingIt) {
  Peer alice("alice");
  const Oid later = alice.seal("later\n", Visibility::embargoed(5000));
  alice.commit({}, "later", {}, std::nullopt, {},
               {{"e.txt", ManifestEntry{later, Visibility::embargoed(5000)}}});
  // One bundle is split in two, the version alone and the object with whatever keys came along.
  // Relabelling is done on the second half, so that bundle holds no version that could contradict
  // the label.
  Bundle versions_only = decoded(alice.everything());
  Bundle object_only = versions_only;
  versions_only.body.objects.clear();
  versions_only.body.keys.clear();
  object_only.body.changes.clear();
  Bundle relabelled = object_only;
  relabelled.body.objects.at(later).visibility = Visibility::internal();

  Peer bob("bob");
  // A version is accepted although the object it names is neither in the bundle nor held. Bob then
  // has the entry for e.txt that the later answers are judged by.
  ASSERT_TRUE(apply_to(bob, encoded(versions_only)).has_value());
  const FetchAnswer asked{{later}};
  EXPECT_EQ(error_text(apply_bundle(bob.engine, codec::ByteView(encoded(relabelled)), {}, asked)),
            "backend error: bundle refused: object " + codec::oid_short_hex(later) +
                " for e.txt is labelled internal but its versions name it embargoed until 5000 — "
                "the bundle was damaged on the way");
  EXPECT_FALSE(bob.engine.objects().holds(later));
  EXPECT_TRUE(apply_bundle(bob.engine, codec::ByteView(encoded(object_only)), {}, asked));
  EXPECT_TRUE(bob.engine.objects().holds(later));
}

// The genuine bundle still applies whole after a damaged copy was refused, and a key Bob already
// holds is not what a damaged copy is judged by.
TEST(ApplyBundle, AGenuineBundleAppliesAfterADamagedCopy) {
  Peer alice("alice");
  const Oid v = alice.commit({}, "first", {{"a.txt", "a\n"}});
  const Oid a = alice.address(v, "a.txt");
  const Bytes genuine = alice.everything();
  Bundle damaged = decoded(genuine);
  damaged.body.keys.at(a).data()[0] ^= 1;

  Peer bob("bob");
  // The refusal must leave nothing behind that stands in the way of the genuine bundle, such as
  // the damaged key filed under the object's address.
  EXPECT_FALSE(apply_to(bob, encoded(damaged)).has_value());
  ASSERT_TRUE(apply_to(bob, genuine).has_value());
  EXPECT_EQ(bob.read(v, "a.txt"), "a\n");
  // Held now, with the key that opens it: the damaged copy is still refused, and changes nothing.
  EXPECT_FALSE(apply_to(bob, encoded(damaged)).has_value());
  // Reading again shows that the good key is still the one in the keyring and the refused copy did
  // not replace it.
  EXPECT_EQ(bob.read(v, "a.txt"), "a\n");
}

}  // namespace
}  // namespace varn::core
