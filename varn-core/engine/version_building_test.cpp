/*
 * Exercises the construction of versions on in-memory engines and, in one case, through a store on
 * disk. Most tests build an engine, add a version through the helpers, then read the node back by
 * its id and compare its fields or its recomputed hash. The id is the shared thread: content that
 * hashes alike lands on one node, so tests that vary an unhashed field need a fresh engine or must
 * expect the first node to stay. The preview tests share a fixture whose base version holds one
 * readable and one unreadable path, and check that the unchanged flag and the id come out without
 * a node being added.
 */
#include "varn-core/engine/version_building.hpp"

#include <gtest/gtest.h>

#include "varn-codec/crypto.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/persisted_store.hpp"

namespace varn::core {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::RenamePair;
using codec::Visibility;
using testing::FixedClock;
using testing::oid;
using testing::PersistedStore;

// Gives all the entries the same visibility; a manifest with mixed visibilities has to be extended
// by hand, as the preview fixture does.
ManifestMap tree(std::initializer_list<std::pair<std::string, Oid>> entries,
                 Visibility visibility = Visibility::internal()) {
  ManifestMap map;
  for (const auto& [path, address] : entries) map.emplace(path, ManifestEntry{address, visibility});
  return map;
}

// Unwraps an id without stopping the test: a failure is recorded with its error text and a default
// id is returned, so later checks still run. The error is read only when the expectation fails,
// because gtest evaluates the streamed part only then.
Oid must(const codec::CodecResult<Oid>& id) {
  EXPECT_TRUE(id.has_value()) << codec::codec_error_display(id.error());
  return id.value_or(Oid{});
}

// Only the public key goes into the engine. That is enough for new versions to carry an author and
// a change id, while signing still needs the whole identity handed to `sign_version`.
Engine authored_engine(const codec::IdentityKeypair& identity) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.author_key = identity.public_key;
  return engine;
}

TEST(AddVersion, TheIdIsTheCodecsHashOfWhatTheNodeHolds) {
  FixedClock clock(1700000000);
  const auto identity = codec::IdentityKeypair::generate();
  for (const bool authored : {false, true}) {
    Engine engine = authored ? authored_engine(identity) : engine_for_new_store("/r", "me");
    // Unsorted and with 9 given twice, so the node must end up with {3, 9}. The parents below stay
    // in the order given, since the first parent has a meaning of its own.
    const std::vector<Oid> preds = {oid(9), oid(3), oid(9)};
    std::optional<codec::ChangeId> slot;
    const Oid id = must(
        add_version(engine, {{oid(1), oid(2)}, "msg", tree({{"a", oid(7)}})}, slot, preds, {}));
    const ChangeNode* node = engine.graph_node(id);
    // Stops the test here on a null node, since the checks below dereference it.
    ASSERT_NE(node, nullptr);
    // Recomputed from the stored node: the node a receiver checks hashes to its own id.
    EXPECT_EQ(codec::compute_node_version_id(*node), id);
    EXPECT_EQ(node->predecessors, (std::vector<Oid>{oid(3), oid(9)}));
    EXPECT_EQ(node->parents, (std::vector<Oid>{oid(1), oid(2)}));
    EXPECT_FALSE(node->signature.has_value());
    if (authored) {
      EXPECT_EQ(node->author_key, identity.public_key);
      ASSERT_TRUE(slot.has_value());
      EXPECT_EQ(node->change_id, slot);
      EXPECT_EQ(node->authored_at, 1700000000u);
    } else {
      EXPECT_FALSE(node->author_key.has_value());
      // Without an author key the caller's slot stays empty too, so a caller can tell from it
      // whether the version belongs to a change.
      EXPECT_FALSE(slot.has_value());
      EXPECT_FALSE(node->change_id.has_value());
      EXPECT_FALSE(node->authored_at.has_value());
    }
  }
}

TEST(AddVersion, WhatIsAndIsNotHashed) {
  const auto identity = codec::IdentityKeypair::generate();
  Engine engine = authored_engine(identity);
  // The slot is new on each call, so each build mints its own change id. Two builds that still
  // give the same id therefore also show that the change id is not part of the hash.
  auto build = [&](ManifestMap manifest, std::vector<Oid> preds, std::string message = "m") {
    std::optional<codec::ChangeId> slot;
    return must(
        add_version(engine, {{oid(1)}, std::move(message), std::move(manifest)}, slot, preds, {}));
  };
  const Oid first = build(tree({{"a", oid(7)}}), {});
  // Only visibility differs: the same id, and the first node stays.
  const Oid restricted = build(tree({{"a", oid(7)}}, Visibility::restricted({"bob"})), {});
  EXPECT_EQ(restricted, first);
  // The second build asked for restricted visibility, but its id was already held, so its node was
  // not inserted and the internal visibility of the first remains.
  EXPECT_TRUE(engine.graph_node(first)->manifest.entries().at("a").visibility.is_internal());
  // Predecessors given twice over and unsorted hash as the sorted, duplicate-free list.
  EXPECT_EQ(build(tree({{"a", oid(7)}}), {oid(5), oid(4), oid(5)}),
            build(tree({{"a", oid(7)}}), {oid(4), oid(5)}));
  // An amended version never shares its id with the version it amends.
  EXPECT_NE(build(tree({{"a", oid(7)}}), {first}), first);
  // Message, address and path each change the id.
  EXPECT_NE(build(tree({{"a", oid(7)}}), {}, "other"), first);
  EXPECT_NE(build(tree({{"a", oid(8)}}), {}), first);
  EXPECT_NE(build(tree({{"b", oid(7)}}), {}), first);
  // The author key is hashed: the same content without an author is another version.
  Engine anonymous = engine_for_new_store("/r", "me");
  // Parents, message and tree match the first build exactly, which leaves the missing author key
  // as the reason for the different id.
  EXPECT_NE(must(add_version_default(anonymous, {{oid(1)}, "m", tree({{"a", oid(7)}})})), first);
}

TEST(AddVersion, PathPairsAreNormalised) {
  struct Case {
    std::vector<RenamePair> given;
    std::vector<RenamePair> kept;
  };
  // Each source and each target survives at most once, and a pair from a path to itself is
  // dropped. Sources are settled before targets: with a to b, c to b and c to d, c keeps its
  // smaller target b, then loses it to a, and c to d does not come back. The order goes by path
  // component, not by raw bytes: a/b sorts before a-b because the component "a" is a prefix of
  // "a-b", although '-' is the smaller byte.
  const std::vector<Case> cases = {
      {{{"a", "b"}, {"a", "c"}}, {{"a", "b"}}},
      {{{"c", "b"}, {"a", "b"}}, {{"a", "b"}}},
      {{{"a", "a"}}, {}},
      {{{"a", "b"}, {"c", "b"}, {"c", "d"}}, {{"a", "b"}}},
      {{{"x/y", "z"}, {"a-b", "q"}, {"a/b", "r"}}, {{"a/b", "r"}, {"a-b", "q"}, {"x/y", "z"}}},
      {{{"d", "e"}, {"d", "e"}}, {{"d", "e"}}},
  };
  for (const Case& c : cases) {
    // A new engine for each case is required. Path pairs are not hashed, so all the cases share
    // one id, and in a common engine the first node would stay and hide the pairs of the later
    // ones.
    Engine engine = engine_for_new_store("/r", "me");
    std::optional<codec::ChangeId> slot;
    const Oid id = must(add_version(engine, {{}, "m", {}}, slot, {}, c.given));
    EXPECT_EQ(engine.graph_path_pairs(id), c.kept);
  }
  // Path pairs are not hashed.
  Engine engine = engine_for_new_store("/r", "me");
  std::optional<codec::ChangeId> slot;
  EXPECT_EQ(must(add_version(engine, {{}, "m", {}}, slot, {}, {{"a", "b"}})),
            must(add_version_default(engine, {{}, "m", {}})));
}

TEST(AmendVersion, KeepsTheChangeAndNamesThePredecessor) {
  FixedClock clock(1800000000);
  const auto identity = codec::IdentityKeypair::generate();
  Engine engine = authored_engine(identity);
  // Starts empty and is filled by `add_version` with the minted id, which the amended version must
  // then carry as well.
  std::optional<codec::ChangeId> slot;
  const Oid first =
      must(add_version(engine, {{}, "m", tree({{"a", oid(7)}})}, slot, {}, {{"a", "b"}}));
  // Put on the first version, like its path pair above, so that the checks below show the amended
  // version starts without either.
  ASSERT_TRUE(set_change_signature(engine, first, codec::Signature{}).has_value());
  const Oid amended = must(amend_version(engine, first));
  const ChangeNode* node = engine.graph_node(amended);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(amended, first);
  EXPECT_EQ(node->change_id, slot);
  EXPECT_EQ(node->predecessors, std::vector<Oid>{first});
  EXPECT_TRUE(node->path_pairs.empty());
  EXPECT_FALSE(node->signature.has_value());
  EXPECT_EQ(node->manifest.entries(), tree({{"a", oid(7)}}));

  // The count is taken before the failing call to show that an unknown id leaves the graph as it
  // was.
  const std::size_t held = engine.change_graph().nodes.size();
  auto unknown = amend_version(engine, oid(0xEE));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), codec::CodecError::not_found(oid(0xEE)));
  EXPECT_EQ(engine.change_graph().nodes.size(), held);
}

TEST(Signatures, StoredOnHeldVersionsOnly) {
  const auto identity = codec::IdentityKeypair::generate();
  Engine engine = authored_engine(identity);
  const Oid id = must(add_version_default(engine, {{}, "m", tree({{"a", oid(7)}})}));
  ASSERT_TRUE(sign_version(engine, id, identity).has_value());
  const ChangeNode* node = engine.graph_node(id);
  ASSERT_TRUE(node->signature.has_value());
  EXPECT_TRUE(codec::verify_received_change(*node).has_value());

  // The message shows only the first eight bytes as hex: 0xAB, the 0xCD set on the next line, then
  // six zero bytes, giving abcd000000000000.
  Oid unknown = oid(0xAB, 0x01);
  unknown[1] = 0xCD;
  auto refused = set_change_signature(engine, unknown, codec::Signature{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codec::codec_error_display(refused.error()),
            "backend error: cannot sign unknown change abcd000000000000");

  // A version authored under another key cannot carry this identity's signature.
  const auto other = codec::IdentityKeypair::generate();
  EXPECT_FALSE(sign_version(engine, id, other).has_value());
  EXPECT_EQ(engine.graph_node(id)->signature, node->signature);
}

TEST(MintChangeIdIfIdentity, OnlyAnAuthoredEngineMints) {
  Engine anonymous = engine_for_new_store("/r", "me");
  EXPECT_EQ(mint_change_id_if_identity(anonymous), std::nullopt);
  const Engine authored = authored_engine(codec::IdentityKeypair::generate());
  const auto first = mint_change_id_if_identity(authored);
  ASSERT_TRUE(first.has_value());
  // Two calls on the same engine give different ids, so a caller that wants several versions in
  // one change must keep the id and pass it on in the slot.
  EXPECT_NE(first, mint_change_id_if_identity(authored));
}

TEST(ImportForeignVersion, CarriesNothingOfTheEngine) {
  const auto identity = codec::IdentityKeypair::generate();
  Engine engine = authored_engine(identity);
  const Oid id = must(import_foreign_version(engine, {{oid(1)}, "git", tree({{"a", oid(7)}})}));
  const ChangeNode* node = engine.graph_node(id);
  EXPECT_FALSE(node->author_key || node->change_id || node->authored_at || node->signature);
  // The engine has an author key, yet the id equals the hash taken with no author, so the import
  // leaves the key out of the hash as well as out of the node.
  EXPECT_EQ(id, must(codec::compute_version_id(std::nullopt, "git", std::vector<Oid>{oid(1)},
                                               tree({{"a", oid(7)}}), {})));
}

TEST(RecordResolutionVersion, SettlesTheConflict) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.conflicts["f"] = ConflictRecord{oid(1), oid(2), oid(3)};
  // A second open conflict, there to show that resolving "f" removes that path alone.
  engine.conflicts["g"] = ConflictRecord{std::nullopt, oid(4), oid(5)};
  auto done = record_resolution_version(
      engine, {"f", {{}, "resolve f", tree({{"f", oid(9)}})}, oid(9), oid(1), oid(2), oid(3)});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->second, oid(9));
  EXPECT_NE(engine.graph_node(done->first), nullptr);
  EXPECT_FALSE(engine.conflicts.contains("f"));
  EXPECT_TRUE(engine.conflicts.contains("g"));
  // The record reads base, ours, theirs. It went in as 1, 2, 3 and is filed as 1, 9, 3: the
  // resolved content replaces ours while the other two sides stay.
  EXPECT_EQ(engine.resolved.at("f"), (ConflictRecord{oid(1), oid(9), oid(3)}));
}

// Versions built, signed and persisted read back from the store with every field.
TEST(AddVersion, PersistedVersionsReadBack) {
  FixedClock clock(1750000000);
  PersistedStore store;
  const auto identity = codec::IdentityKeypair::generate();
  Oid signed_id, working_id;
  // Declared outside the block, like the two ids, because the engine that builds the versions is
  // gone by the time the loaded one is compared with them.
  std::optional<codec::ChangeId> change;
  {
    Engine engine = store.load();
    engine.author_key = identity.public_key;
    auto address = seal_and_store(engine, codec::as_bytes("hello"), Visibility::internal());
    ASSERT_TRUE(address.has_value());
    signed_id = must(add_version(engine, {{}, "first", tree({{"docs/a.txt", *address}})}, change,
                                 std::vector<Oid>{oid(4)}, {{"old.txt", "docs/a.txt"}}));
    ASSERT_TRUE(sign_version(engine, signed_id, identity).has_value());
    // Built on the signed version and left unsigned, so the store has to keep both kinds. It also
    // becomes the only head, which the check on the loaded engine relies on.
    working_id = must(add_version_default(engine, {{signed_id}, "wip", {}}));
    ASSERT_TRUE(persist_engine_checked(engine, store.layout).has_value());
  }
  Engine loaded = store.load();
  const ChangeNode* node = loaded.graph_node(signed_id);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(codec::verify_received_change(*node).has_value());
  EXPECT_EQ(node->change_id, change);
  EXPECT_EQ(node->authored_at, 1750000000u);
  EXPECT_EQ(node->predecessors, std::vector<Oid>{oid(4)});
  EXPECT_EQ(node->path_pairs, (std::vector<RenamePair>{{"old.txt", "docs/a.txt"}}));
  // The unsigned working version came back from the position's working-change file.
  const ChangeNode* working = loaded.graph_node(working_id);
  ASSERT_NE(working, nullptr);
  EXPECT_FALSE(working->signature.has_value());
  EXPECT_EQ(loaded.graph_heads(), std::vector<Oid>{working_id});
  // Reading the content back through the loaded engine shows that the sealed object was persisted
  // along with the graph, not just the address in the manifest.
  auto plain =
      read_content_opt(loaded, node->manifest.entries().at("docs/a.txt").address, "me", 1750000000);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(codec::as_text(*plain), "hello");
}

// An engine with a base version of two paths, one this identity can open and one it cannot, so a
// test can tell a real deletion from a path that was merely never readable here. The engine has no
// author key, so ids are hashed without an author.
struct PreviewFixture {
  Engine engine = engine_for_new_store("/r", "me");
  Oid base;
  Oid readable;    // "a.txt": "alpha"
  Oid restricted;  // "secret": sealed for bob, whose key this identity lacks

  PreviewFixture() {
    readable = seal_and_store(engine, codec::as_bytes("alpha"), Visibility::internal()).value();
    auto sealed = codec::seal_object(codec::as_bytes("s"), Visibility::restricted({"bob"}));
    restricted = sealed->address;
    // The sealed object is placed in the store directly, so it is present but cannot be opened.
    // That is a different case from an object that is missing.
    engine.objects().insert_object(restricted,
                                   std::make_shared<const codec::SealedObject>(sealed->object));
    ManifestMap manifest = tree({{"a.txt", readable}});
    manifest.emplace("secret", ManifestEntry{restricted, Visibility::restricted({"bob"})});
    base = must(add_version_default(engine, {{}, "base", manifest}));
  }

  static CapturedEntry entry(std::string path, std::string_view text,
                             Visibility visibility = Visibility::internal()) {
    // A captured entry carries the digest of the plain bytes, as a scan of the disk would give it,
    // not the address of a sealed object.
    return {std::move(path), codec::crypto::blake3(codec::as_bytes(text)), std::move(visibility)};
  }
  VersionPreview preview(std::optional<Oid> at, std::vector<CapturedEntry> captured) {
    auto result = preview_version(ReadView{engine, 100}, at, captured, "msg");
    EXPECT_TRUE(result.has_value());
    return result.value_or(VersionPreview{});
  }
};

TEST(PreviewVersion, UnchangedFlag) {
  PreviewFixture f;
  struct Case {
    const char* what;
    std::optional<Oid> base;
    std::vector<CapturedEntry> captured;
    bool unchanged;
  };
  // An absent path counts as a deletion only if this identity could have had it on disk: leaving
  // out "secret" changes nothing, leaving out "a.txt" does. Capturing "secret" is a change even
  // with the right bytes, since the base's content cannot be opened to compare. Visibility counts
  // as much as content. An unknown base behaves like no base, so only an empty capture is
  // unchanged.
  const std::vector<Case> cases = {
      {"no base, nothing captured", std::nullopt, {}, true},
      {"no base, a file captured", std::nullopt, {PreviewFixture::entry("a.txt", "alpha")}, false},
      {"same content; the unreadable path is absent from the capture",
       f.base,
       {PreviewFixture::entry("a.txt", "alpha")},
       true},
      {"a readable file deleted from disk", f.base, {}, false},
      {"content edited", f.base, {PreviewFixture::entry("a.txt", "beta")}, false},
      {"visibility changed",
       f.base,
       {PreviewFixture::entry("a.txt", "alpha", Visibility::embargoed(5))},
       false},
      {"a new file",
       f.base,
       {PreviewFixture::entry("a.txt", "alpha"), PreviewFixture::entry("new", "n")},
       false},
      {"an unreadable path captured",
       f.base,
       {PreviewFixture::entry("a.txt", "alpha"), PreviewFixture::entry("secret", "s")},
       false},
      {"an unknown base and no changes", oid(0x77), {}, true},
      {"an unknown base and a change", oid(0x77), {PreviewFixture::entry("x", "x")}, false},
  };
  for (const Case& c : cases) {
    // One fixture serves all the cases because a preview records nothing that a later case could
    // see.
    EXPECT_EQ(f.preview(c.base, c.captured).unchanged, c.unchanged) << c.what;
  }
}

TEST(PreviewVersion, MaterializedAndOffDiskPathsAreSettledWithoutReading) {
  PreviewFixture f;
  // The materialized record vouches for a.txt even though its object is gone now.
  std::array<std::uint8_t, 64> record{};
  const Oid digest = codec::crypto::blake3(codec::as_bytes("alpha"));
  // The front of the record holds the digest of the plain bytes, the same value a captured entry
  // carries, so the two can be compared without the object.
  std::copy(digest.begin(), digest.end(), record.begin());
  f.engine.materialized["a.txt"] = record;
  // With the object gone, opening it cannot settle the comparison; the flag can only come out as
  // unchanged through the record set above.
  f.engine.objects().forget_object(f.readable);
  EXPECT_TRUE(f.preview(f.base, {PreviewFixture::entry("a.txt", "alpha")}).unchanged);

  // A path outside the sparse view cannot be on disk: its absence is no deletion.
  PreviewFixture g;
  // The matcher leaves out just "a.txt". The same empty capture without it counts as a deletion in
  // the cases above.
  g.engine.view_matcher =
      std::make_shared<const ViewMatcher>([](std::string_view p) { return p != "a.txt"; });
  EXPECT_TRUE(g.preview(g.base, {}).unchanged);
  // The matcher is removed first so that the set of never materialized paths has to settle the
  // second check on its own.
  g.engine.view_matcher.reset();
  g.engine.never_materialized_paths.insert("a.txt");
  EXPECT_TRUE(g.preview(g.base, {}).unchanged);
}

// A file still showing the bytes of before an ingest is what the base records, as a recording
// keeps it; other bytes at that path are an edit.
TEST(PreviewVersion, AStaleCopyIsNoEdit) {
  const Oid pre = codec::crypto::blake3(codec::as_bytes("pre-ingest"));
  struct Case {
    const char* what;
    const char* disk;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"the disk shows the pre-ingest bytes", "pre-ingest", true},
      {"the disk shows other bytes", "my edit", false},
  };
  for (const Case& c : cases) {
    PreviewFixture f;
    // Pairs the digest of the bytes from before the ingest with the address the base records. A
    // capture showing the first is read as the second, hence unchanged, while "my edit" matches
    // neither and counts as an edit.
    f.engine.stale_disk_paths["a.txt"] = {pre, f.readable};
    EXPECT_EQ(f.preview(f.base, {PreviewFixture::entry("a.txt", c.disk)}).unchanged, c.unchanged)
        << c.what;
  }
}

TEST(PreviewVersion, TheIdDescribesTheChangedEntriesOnly) {
  PreviewFixture f;
  const auto captured = std::vector<CapturedEntry>{PreviewFixture::entry("a.txt", "beta")};
  const VersionPreview preview = f.preview(std::nullopt, captured);
  ManifestMap hashed;
  hashed.emplace("a.txt", ManifestEntry{captured[0].content_digest, Visibility::internal()});
  // The parents hashed are the engine's heads, here the fixture's base version, even though the
  // preview was given no base: the base only decides what counts as changed. The entry is hashed
  // with its captured digest as the address, and "secret" is not part of it.
  EXPECT_EQ(preview.id, must(codec::compute_version_id(std::nullopt, "msg", f.engine.graph_heads(),
                                                       hashed, {})));
  // The id is only computed; no node with it enters the graph.
  EXPECT_EQ(f.engine.graph_node(preview.id), nullptr);
}

}  // namespace
}  // namespace varn::core
