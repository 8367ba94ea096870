/*
 * Tests how a resolution is described, recognised and composed. The message tests build engines
 * whose versions carry little but a description and parents, since the walk back from the tip
 * reads nothing else. The composing tests use a fixture with real sealed objects and one open
 * conflict at "a.txt", add versions to it, and then compare the parents, message, tree and address
 * that come back. Composing leaves the engine's conflict maps alone; one test goes on to record
 * the result and sees them change.
 */
#include "varn-core/merge/conflict_resolution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using codec::Visibility;

// A chain of versions, the tip first: each names the next as its only parent. Ids are 1, 2, ...
Engine resolution_chain_engine(const std::vector<std::string>& messages) {
  Engine engine = engine_for_new_store("/r", "me");
  // Runs from the last message to the first, so a parent is inserted before the version that names
  // it. Testing before the decrement keeps the unsigned index from wrapping, also for an empty
  // list.
  for (std::size_t i = messages.size(); i-- > 0;) {
    std::vector<Oid> parents;
    // The version at index i has id i + 1, so its parent at index i + 1 has id i + 2. With two
    // messages, id 2 goes in first without a parent, then id 1 on top of it. Ids are one byte, so
    // a chain may hold at most 255 versions.
    if (i + 1 < messages.size()) parents.push_back(testing::oid(static_cast<std::uint8_t>(i + 2)));
    engine.insert_version(
        testing::node(testing::oid(static_cast<std::uint8_t>(i + 1)), parents, messages[i]));
  }
  return engine;
}

// Puts `resolves` descriptions that name no work in front of `last`, which makes `last` version
// number `resolves` + 1 counted from the tip. With 63 it is the 64th, the last one that
// kResolutionWalkLimit lets the walk look at; with 64 it is the 65th and out of reach.
std::vector<std::string> resolution_messages(std::size_t resolves, std::string last) {
  std::vector<std::string> out(resolves, "resolve conflict at y");
  out.push_back(std::move(last));
  return out;
}

// Each case gives a chain and the description expected for a resolution on its tip. A closed
// marker is cut at its last occurrence and a new one added, so repeated resolutions do not pile up
// markers: "fix parser (conflict resolution: a.txt)" resolved at b.txt keeps just "fix parser" as
// the work.
TEST(ResolutionMessage, WalksBackToTheWorkBeingResolved) {
  const struct {
    const char* what;
    std::vector<std::string> chain;  // the tip first
    const char* path;
    std::string expected;
  } cases[] = {
      {"a resolution on a resolution keeps naming the work",
       {"fix parser (conflict resolution: a.txt)"},
       "b.txt",
       "fix parser (conflict resolution: b.txt)"},
      {"the working change's placeholder is passed over",
       {"(working change)", "add parser"},
       "a.txt",
       "add parser (conflict resolution: a.txt)"},
      {"an empty message is passed over",
       {"", "add parser"},
       "a.txt",
       "add parser (conflict resolution: a.txt)"},
      {"a message that is only the marker is passed over",
       {" (conflict resolution: x)", "add parser"},
       "a.txt",
       "add parser (conflict resolution: a.txt)"},
      {"an earlier resolution with no parent names nothing",
       {"resolve conflict at x"},
       "a.txt",
       "resolve conflict at a.txt"},
      {"an unclosed marker stays in the work",
       {"fix (conflict resolution: x"},
       "b.txt",
       "fix (conflict resolution: x (conflict resolution: b.txt)"},
      {"the last marker is the one cut",
       {"a (conflict resolution: b) c (conflict resolution: d)"},
       "e",
       "a (conflict resolution: b) c (conflict resolution: e)"},
      {"the work at the 64th version is found", resolution_messages(63, "work"), "a.txt",
       "work (conflict resolution: a.txt)"},
      {"a 65th version is never looked at", resolution_messages(64, "work"), "a.txt",
       "resolve conflict at a.txt"},
      {"a chain of resolutions to its root", resolution_messages(64, "resolve conflict at z"),
       "a.txt", "resolve conflict at a.txt"},
  };
  for (const auto& c : cases) {
    const Engine engine = resolution_chain_engine(c.chain);
    EXPECT_EQ(resolution_message(engine, testing::oid(1), c.path), c.expected) << c.what;
  }
}

TEST(ResolutionMessage, MergesFollowTheirFirstParentAndUnknownTipsNameNothing) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.insert_version(testing::node(testing::oid(2), {}, "left work"));
  engine.insert_version(testing::node(testing::oid(3), {}, "right work"));
  engine.insert_version(
      testing::node(testing::oid(1), {testing::oid(2), testing::oid(3)}, "merge right into left"));
  // The merge's own description is skipped because it has two parents, and the walk goes to the
  // first of them, id 2. "right work" is not considered.
  EXPECT_EQ(resolution_message(engine, testing::oid(1), "a"), "left work (conflict resolution: a)");
  // Id 9 is not in the graph, so the walk ends at once and the plain form is used, the same as
  // with no tip at all.
  EXPECT_EQ(resolution_message(engine, testing::oid(9), "a"), "resolve conflict at a");
  EXPECT_EQ(resolution_message(engine, std::nullopt, "a"), "resolve conflict at a");
}

// A resolution is told by the description it was recorded under, for its own path only.
TEST(ResolutionMessage, RecordsAResolutionOfThePathItNames) {
  // The path has to fill the whole place between marker and bracket. For "dir/a.txt" asked as
  // "a.txt", taking off the bracket and the path leaves text ending in "dir/", not in the marker.
  // The plain form needs an exact match after its prefix, and a marker with no work before it is
  // refused.
  const struct {
    const char* message;
    const char* path;
    bool resolves;
  } cases[] = {
      {"fix parser (conflict resolution: a.txt)", "a.txt", true},
      {"resolve conflict at a.txt", "a.txt", true},
      {"fix parser (conflict resolution: a.txt)", "b.txt", false},
      {"fix parser (conflict resolution: dir/a.txt)", "a.txt", false},
      {"resolve conflict at dir/a.txt", "a.txt", false},
      {"resolve conflict at a.txt and more", "a.txt", false},
      {" (conflict resolution: a.txt)", "a.txt", false},
      {"fix parser (conflict resolution: a.txt", "a.txt", false},
      {"converge diverged head into 'main'", "a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(records_resolution_of(c.message, c.path), c.resolves);
  }
}

// An engine whose versions carry real objects, with one open conflict at "a.txt".
struct ResolutionFixture {
  // Declared first because the constructor body seals the three conflict sides into this engine.
  Engine engine = engine_for_new_store("/r", "me");
  codec::PublicKey author = codec::IdentityKeypair::generate().public_key;
  ConflictRecord conflict;

  ResolutionFixture() {
    // The three sides are distinct stored objects, so a test can tell from an address which one
    // ended up in a record or a tree.
    conflict = ConflictRecord{store("base"), store("ours"), store("theirs")};
    engine.conflicts["a.txt"] = conflict;
  }
  Oid store(std::string_view text) {
    return seal_and_store(engine, codec::as_bytes(text), Visibility::internal()).value();
  }
  // A version with the entries; signed, authored and unsigned, or not authored at all.
  enum class Signing { kSigned, kUnsigned, kUnauthored };
  // Inserts a version directly, without the signing path. The head walk passes through a version
  // that has an author but no signature; one with both, or with neither, is kept as a parent.
  void version(const Oid& id, std::vector<Oid> parents, std::string message,
               std::vector<std::pair<std::string, Oid>> entries,
               Signing signing = Signing::kSigned) {
    codec::ChangeNode node = testing::node(id, std::move(parents), std::move(message), entries);
    if (signing != Signing::kUnauthored) node.author_key = author;
    // Only the presence of a signature matters to these tests, so a default value is enough.
    if (signing == Signing::kSigned) node.signature = codec::Signature{};
    engine.insert_version(std::move(node));
  }
  // A failed read gives the text "error", so the comparison in the test fails visibly instead of
  // reading through an empty result.
  std::string text_at(const Oid& address) {
    auto plain = read_content_opt(engine, address, "me", 0);
    return plain ? std::string(codec::as_text(*plain)) : "error";
  }
};

TEST(ResolveConflict, BuildsOnTheTipWithTheResolvedEntry) {
  ResolutionFixture f;
  const Oid other = f.store("other");
  // The tip's tree holds the conflicted path and an unrelated one, to show that the first is
  // replaced and the second carried over.
  f.version(testing::oid(1), {}, "fix parser", {{"a.txt", f.conflict.ours}, {"b.txt", other}});
  const Visibility visibility = Visibility::restricted({"me"});
  auto resolved =
      resolve_conflict(f.engine, testing::oid(1), "a.txt", codec::as_bytes("merged\n"), visibility);
  ASSERT_TRUE(resolved.has_value()) << codec::codec_error_display(resolved.error());
  EXPECT_EQ(resolved->path, "a.txt");
  EXPECT_EQ(resolved->parents, std::vector<Oid>{testing::oid(1)});
  EXPECT_EQ(resolved->message, "fix parser (conflict resolution: a.txt)");
  EXPECT_EQ(resolved->conflict, f.conflict);
  EXPECT_EQ(f.text_at(resolved->address), "merged\n");
  // "a.txt" gets the new address and the requested visibility, while "b.txt" keeps its address and
  // its internal visibility.
  EXPECT_EQ(resolved->manifest, (codec::ManifestMap{{"a.txt", {resolved->address, visibility}},
                                                    {"b.txt", {other, Visibility::internal()}}}));
  // Nothing is settled until the version is recorded.
  EXPECT_TRUE(f.engine.conflicts.contains("a.txt"));
  EXPECT_TRUE(f.engine.resolved.empty());

  // Copied out now because the next statement moves the resolution away, and the address is needed
  // for the last check.
  const Oid address = resolved->address;
  auto recorded = record_resolution_version(f.engine, resolution_record(std::move(*resolved)));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(f.engine.graph_parents(recorded->first), std::vector<Oid>{testing::oid(1)});
  EXPECT_FALSE(f.engine.conflicts.contains("a.txt"));
  // The settled record keeps the base and their side, and the address of the merged content takes
  // the place of our side.
  EXPECT_EQ(f.engine.resolved.at("a.txt"),
            (ConflictRecord{f.conflict.base, address, f.conflict.theirs}));
}

TEST(ResolveConflict, RefusesAPathWithNoOpenConflict) {
  ResolutionFixture f;
  f.version(testing::oid(1), {}, "work", {{"b.txt", f.conflict.ours}});
  // The path is present in the tip's tree, yet it is the conflict map that decides. That lookup
  // comes before the base is chosen, so the refusal is the same with and without a tip.
  for (const std::optional<Oid>& tip :
       {std::optional<Oid>(testing::oid(1)), std::optional<Oid>()}) {
    auto refused =
        resolve_conflict(f.engine, tip, "b.txt", codec::as_bytes("x"), Visibility::internal());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(codec::codec_error_display(refused.error()),
              "backend error: no conflict recorded at b.txt");
  }
}

TEST(ResolveConflict, ATipTheGraphLacksGivesAnEmptyBase) {
  ResolutionFixture f;
  // An unknown tip is not refused: it still becomes the only parent, its tree counts as empty, and
  // the resolved path is the one entry of the result.
  auto resolved = resolve_conflict(f.engine, testing::oid(9), "a.txt", codec::as_bytes("m"),
                                   Visibility::internal());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->parents, std::vector<Oid>{testing::oid(9)});
  EXPECT_EQ(resolved->message, "resolve conflict at a.txt");
  EXPECT_EQ(resolved->manifest.size(), 1u);
}

TEST(ResolveConflict, WithoutATipBuildsOnEverySignedHead) {
  ResolutionFixture f;
  const Oid left = f.store("left"), right = f.store("right"), wip = f.store("wip");
  f.version(testing::oid(1), {}, "root", {{"shared", left}});
  f.version(testing::oid(2), {testing::oid(1)}, "left", {{"shared", left}, {"l", left}});
  // This version has no author and no signature. It is kept as a parent all the same, because only
  // an authored version without a signature is passed through.
  f.version(testing::oid(3), {testing::oid(1)}, "right", {{"shared", right}, {"r", right}},
            ResolutionFixture::Signing::kUnauthored);
  // A working version waiting for its signature is a head too, and is passed through to the
  // signed version it stands on.
  f.version(testing::oid(4), {testing::oid(2)}, "(working change)", {{"w", wip}},
            ResolutionFixture::Signing::kUnsigned);
  // Version 2 is no head, since 4 stands on it. It can reach the parents only through 4.
  ASSERT_EQ(f.engine.graph_heads(), (std::vector<Oid>{testing::oid(3), testing::oid(4)}));
  f.version(testing::oid(5), {testing::oid(1)}, "third", {{"t", left}});
  auto resolved = resolve_conflict(f.engine, std::nullopt, "a.txt", codec::as_bytes("m"),
                                   Visibility::internal());
  ASSERT_TRUE(resolved.has_value()) << codec::codec_error_display(resolved.error());
  // Parents follow the order of the heads 3, 4, 5, with 2 standing in the place of 4. The root is
  // not among them, as the walk stops at the first version it can keep.
  EXPECT_EQ(resolved->parents,
            (std::vector<Oid>{testing::oid(3), testing::oid(2), testing::oid(5)}));
  EXPECT_EQ(resolved->message, "resolve conflict at a.txt");
  // The union of the kept versions' trees: nothing of the working version passed through.
  EXPECT_TRUE(resolved->manifest.contains("r"));
  EXPECT_TRUE(resolved->manifest.contains("t"));
  // "l" is held by version 2 alone, so it shows that the tree of a version reached through an
  // unsigned head is merged in too.
  EXPECT_TRUE(resolved->manifest.contains("l"));
  EXPECT_FALSE(resolved->manifest.contains("w"));
}

TEST(ResolveConflict, APathSeveralHeadsHoldTakesTheLaterHeadsEntry) {
  ResolutionFixture f;
  const Oid left = f.store("left"), right = f.store("right");
  f.version(testing::oid(1), {}, "root", {});
  f.version(testing::oid(2), {testing::oid(1)}, "left", {{"shared", left}});
  f.version(testing::oid(3), {testing::oid(1)}, "right", {{"shared", right}});
  // Versions 2 and 3 are siblings, so a topological order may put either one first. The test asks
  // the engine for its order instead of assuming one.
  const std::vector<Oid> order = f.engine.graph_ids_topo();
  // Searching from the back finds whichever of the two comes later; its entry is inserted last and
  // overwrites the other.
  const auto later = std::find_if(order.rbegin(), order.rend(), [](const Oid& id) {
    return id == testing::oid(2) || id == testing::oid(3);
  });
  auto resolved = resolve_conflict(f.engine, std::nullopt, "a.txt", codec::as_bytes("m"),
                                   Visibility::internal());
  ASSERT_TRUE(resolved.has_value());
  // The parents keep the order of the heads, whichever sibling decides the shared path.
  EXPECT_EQ(resolved->parents, (std::vector<Oid>{testing::oid(2), testing::oid(3)}));
  EXPECT_EQ(resolved->manifest.at("shared").address, *later == testing::oid(2) ? left : right);
}

TEST(ResolveConflict, RefusesWhenNoSignedHeadIsLeft) {
  ResolutionFixture f;
  // With no versions there are no heads and no unsigned ones were counted, which selects the first
  // of the two refusals.
  auto empty = resolve_conflict(f.engine, std::nullopt, "a.txt", codec::as_bytes("m"),
                                Visibility::internal());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(codec::codec_error_display(empty.error()),
            "backend error: cannot record a resolution of a.txt: this repository holds no "
            "recorded change to build it on");

  // The only head is unsigned and has no parents to pass through to, so no parent is left but one
  // unsigned version was counted, which selects the other refusal.
  f.version(testing::oid(1), {}, "(working change)", {}, ResolutionFixture::Signing::kUnsigned);
  auto refused = resolve_conflict(f.engine, std::nullopt, "a.txt", codec::as_bytes("m"),
                                  Visibility::internal());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codec::codec_error_display(refused.error()),
            "backend error: cannot record a resolution of a.txt: every head of this position is "
            "a version still waiting for its signature, and a signed resolution built on one "
            "could never be pushed — sign it first (`varn new`), then resolve again");
  // Nothing was sealed for a refused resolution.
  EXPECT_EQ(f.engine.conflicts.size(), 1u);
}

TEST(ResolveConflict, APublishedPathStaysPublished) {
  ResolutionFixture f;
  const Oid published = file_sealed_content(f.engine, codec::as_bytes("world")).value();
  f.version(testing::oid(1), {}, "w", {{"a.txt", published}});
  // A restricted visibility is asked for on purpose: whether the new object is published follows
  // the object the base tree holds at the path, not this argument.
  auto resolved = resolve_conflict(f.engine, testing::oid(1), "a.txt", codec::as_bytes("m"),
                                   Visibility::restricted({"me"}));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(object_is_published(f.engine, resolved->address).value());

  // A held entry whose object cannot be read fails the resolution with the read's error.
  f.version(testing::oid(2), {}, "gone", {{"a.txt", testing::oid(0x77)}});
  auto failed = resolve_conflict(f.engine, testing::oid(2), "a.txt", codec::as_bytes("m"),
                                 Visibility::internal());
  ASSERT_FALSE(failed.has_value());
  // The error equals the one from asking about the object directly, so it is handed on without
  // added text.
  EXPECT_EQ(failed.error(), object_is_published(f.engine, testing::oid(0x77)).error());
}

}  // namespace
}  // namespace varn::core
