/*
 * Exercises the manifest queries, address filters, path record filters and a few engine
 * predicates, each test on its own engine from engine_for_new_store. State is put straight into
 * the engine's parts (burn, escrow, materialized, hold_narrowed) or filed as sealed objects with
 * their keys, and the answers are then compared. Lists are mostly compared whole, so their order
 * is tested along with their contents.
 */
#include "varn-core/engine/manifest_queries.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using testing::oid;
using Rows = std::vector<std::pair<std::string, Oid>>;

// A sealed object filed in the engine's store with its key held.
Oid filed(Engine& engine, std::string_view text, const Visibility& visibility) {
  auto sealed = codec::seal_object(codec::as_bytes(text), visibility);
  engine.objects().insert_object(sealed->address,
                                 std::make_shared<const codec::SealedObject>(sealed->object));
  // The key goes in under the object's own address. Comparisons between different addresses depend
  // on it, because they have to open both plaintexts.
  engine.keyring.emplace(sealed->address, sealed->key);
  return sealed->address;
}

TEST(ManifestQueries, BurnedEntriesNeedTombstones) {
  Engine engine = engine_for_new_store("/r", "me");
  ManifestMap tree;
  tree.emplace("a", ManifestEntry{oid(1), {}});
  tree.emplace("b", ManifestEntry{oid(2), {}});
  const Oid version = add_version_default(engine, {{}, "v", tree}).value();
  EXPECT_TRUE(burned_manifest_entries(engine, version).empty());
  // A default tombstone is enough: the query asks whether the address has one, not what it says.
  engine.burn[oid(2)] = Tombstone{};
  EXPECT_EQ(burned_manifest_entries(engine, version), (Rows{{"b", oid(2)}}));
  // A version the graph lacks gives an empty list, not an error.
  EXPECT_TRUE(burned_manifest_entries(engine, oid(0x77)).empty());
}

TEST(ManifestQueries, EscrowDueAndAbsentAddresses) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.escrow.emplace(oid(1), std::pair{codec::crypto::ContentKey::random(), 10});
  engine.escrow.emplace(oid(2), std::pair{codec::crypto::ContentKey::random(), 11});
  engine.escrow.emplace(oid(3), std::pair{codec::crypto::ContentKey::random(), 9});
  // The reveal time is inclusive: at 10, the entries due at 9 and 10 are returned and the one due
  // at 11 waits. The order is by address, so oid(1) with time 10 comes before oid(3) with time 9.
  EXPECT_EQ(due_escrow_addresses(engine.escrow, 10), (std::vector<Oid>{oid(1), oid(3)}));

  const Oid held = filed(engine, "h", Visibility::internal());
  engine.burn[oid(5)] = Tombstone{};
  // The object index drops `held` and the tombstone drops oid(5). The other two keep the caller's
  // order, 6 before 4, which a sorted result would fail.
  EXPECT_EQ(absent_addresses(engine, std::vector<Oid>{oid(6), held, oid(5), oid(4)}),
            (std::vector<Oid>{oid(6), oid(4)}));
}

TEST(PathRecordFilters, MaterializedRecordAndLoosenedVisibility) {
  Engine engine = engine_for_new_store("/r", "me");
  auto record = [](std::string path, std::string_view text, Visibility visibility = {},
                   bool flag = false) {
    CapturedPath r{std::move(path), codec::Bytes(text.begin(), text.end()), {}, visibility, flag};
    // Hashing the record's own bytes makes the recorded hash agree with the content, so both
    // unchanged_by filters must give the same answer for these records.
    r.hash = codec::crypto::blake3(r.bytes);
    return r;
  };
  const std::vector<CapturedPath> records = {record("same", "s"), record("edited", "new"),
                                             record("unrecorded", "u")};
  // Nothing is unchanged while the materialized record is empty, as in a fresh engine.
  EXPECT_TRUE(unchanged_by_content_hash(engine, records).empty());
  EXPECT_TRUE(unchanged_by_recorded_hash(engine, records).empty());
  auto digest_of = [](std::string_view text) {
    // The materialized record's value is a 64-byte array; the digest goes at its front and any
    // bytes past it stay zero.
    std::array<std::uint8_t, 64> value{};
    const Oid digest = codec::crypto::blake3(codec::as_bytes(text));
    std::copy(digest.begin(), digest.end(), value.begin());
    return value;
  };
  // "same" gets the digest of its current bytes, "edited" the digest of bytes it no longer has,
  // and "unrecorded" no digest at all, so just the first record counts as unchanged.
  engine.materialized["same"] = digest_of("s");
  engine.materialized["edited"] = digest_of("old");
  const auto by_content = unchanged_by_content_hash(engine, records);
  ASSERT_EQ(by_content.size(), 1u);
  // Comparing addresses shows that the result points into `records` and holds no copies, so the
  // caller's list must outlive it.
  EXPECT_EQ(by_content[0], &records[0]);
  EXPECT_EQ(unchanged_by_recorded_hash(engine, records), by_content);

  ManifestMap held;
  // Each path stands for one case at time 5. "opened" goes from one reader to Internal. "revealed"
  // was shut to everyone until 9 and now lets "me" in. "still-internal" gains no reader,
  // "tightened" moves its embargo from 9 to 20, and "new" has no entry here to compare with.
  held.emplace("opened", ManifestEntry{oid(1), Visibility::restricted({"me"})});
  held.emplace("revealed", ManifestEntry{oid(2), Visibility::embargoed(9)});
  held.emplace("still-internal", ManifestEntry{oid(3), Visibility::internal()});
  held.emplace("skipped", ManifestEntry{oid(4), Visibility::restricted({"me"})});
  held.emplace("excepted", ManifestEntry{oid(5), Visibility::restricted({"me"})});
  held.emplace("tightened", ManifestEntry{oid(6), Visibility::embargoed(9)});
  const std::vector<CapturedPath> captured = {
      record("opened", "", Visibility::internal()),
      record("revealed", "", Visibility::restricted({"me"})),
      record("still-internal", "", Visibility::internal()),
      record("skipped", "", Visibility::internal()),
      record("excepted", "", Visibility::internal()),
      record("tightened", "", Visibility::embargoed(20)),
      record("new", "", Visibility::internal())};
  // "skipped" and "excepted" are loosened exactly as "opened" is, so nothing but these two lists
  // keeps them out of the result.
  const PathSet skip = {"skipped"};
  const std::vector<std::string> except = {"excepted"};
  std::vector<std::string> loosened;
  for (const CapturedPath* r : visibility_loosened_records(captured, held, skip, except, 5)) {
    loosened.push_back(r->path);
  }
  EXPECT_EQ(loosened, (std::vector<std::string>{"opened", "revealed"}));

  const std::vector<CapturedPath> flagged = {record("a", "", {}, true), record("b", "", {}, true),
                                             record("c", "", {}, false), record("d", "", {}, true)};
  // "a" falls to the first set, "d" to the second and "c" to its missing flag, which leaves "b".
  const auto outside = flagged_records_outside_sets(flagged, PathSet{"a"}, PathSet{"d"});
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0]->path, "b");
}

// Sameness of entries and trees is judged by visibility first, then by plaintext.
TEST(ObjectQueries, SameContentAndSameTree) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid one = filed(engine, "text", Visibility::internal());
  const Oid two = filed(engine, "text", Visibility::internal());
  const Oid other = filed(engine, "other", Visibility::internal());
  // Equal text sealed twice must get two addresses; otherwise the checks below would pass on equal
  // addresses and never compare plaintexts.
  ASSERT_NE(one, two);
  const ManifestEntry a{one, Visibility::internal()}, b{two, Visibility::internal()};
  EXPECT_TRUE(read_entry_content(engine, a, b, 0));
  EXPECT_TRUE(read_entry_content(engine, std::nullopt, std::nullopt, 0));
  EXPECT_FALSE(read_entry_content(engine, a, std::nullopt, 0));
  EXPECT_FALSE(read_entry_content(engine, a, ManifestEntry{other, Visibility::internal()}, 0));
  // The address is the same on both sides, so the differing visibility alone makes the entries
  // unequal.
  EXPECT_FALSE(
      read_entry_content(engine, a, ManifestEntry{one, Visibility::restricted({"me"})}, 0));
  // Without the keys, different addresses cannot be shown equal.
  EXPECT_FALSE(read_entry_content(engine, a, ManifestEntry{oid(9), Visibility::internal()}, 0));

  ManifestMap first, second, bigger;
  first.emplace("f", a);
  second.emplace("f", b);
  // Copied before "g" is added, so `bigger` differs from `second` by that one path.
  bigger = second;
  bigger.emplace("g", a);
  const Oid v1 = add_version_default(engine, {{}, "1", first}).value();
  const Oid v2 = add_version_default(engine, {{}, "2", second}).value();
  const Oid v3 = add_version_default(engine, {{}, "3", bigger}).value();
  // "f" has a different address in each version but the same plaintext and visibility, so the
  // trees count as the same. Against v3 the extra path "g" breaks the match, and an unknown
  // version gives false.
  EXPECT_TRUE(manifest_entry_at(engine, v1, v2, 0));
  EXPECT_FALSE(manifest_entry_at(engine, v1, v3, 0));
  EXPECT_FALSE(manifest_entry_at(engine, v1, oid(0x99), 0));

  // The tier alone is compared with the recorded visibility; an unreadable object matches.
  EXPECT_TRUE(visibility_kind_matches(engine, a, Visibility::internal()));
  EXPECT_FALSE(visibility_kind_matches(engine, a, Visibility::restricted({"me"})));
  const Oid theirs = filed(engine, "r", Visibility::restricted({"bob"}));
  EXPECT_TRUE(visibility_kind_matches(engine, {theirs, {}}, Visibility::restricted({"carol"})));
  EXPECT_TRUE(visibility_kind_matches(engine, {oid(9), {}}, Visibility::embargoed(1)));
}

TEST(ObjectQueries, UsableKeysHoldersAndTheView) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid embargoed = filed(engine, "e", Visibility::embargoed(50));
  // The key is held from the start, but the embargo keeps it unusable until its time is reached:
  // 49 is too early, 50 is enough.
  EXPECT_FALSE(holds_usable_key(engine, embargoed, 49));
  EXPECT_TRUE(holds_usable_key(engine, embargoed, 50));
  EXPECT_FALSE(holds_usable_key(engine, oid(3), 50));

  const std::vector<std::string> everyone = {"*"}, me = {"me"}, nobody = {};
  for (const bool narrowed : {false, true}) {
    engine.hold_narrowed = narrowed;
    for (const bool strict : {false, true}) {
      EXPECT_TRUE(holders_admit(engine, everyone, strict));
      // "me" is refused in one of the four combinations, narrowed and strict together. The
      // wildcard passes in each of them and an empty list in none.
      EXPECT_EQ(holders_admit(engine, me, strict), !(narrowed && strict));
      EXPECT_FALSE(holders_admit(engine, nobody, strict));
    }
  }
  EXPECT_FALSE(holders_include("me", nobody));
  // Names match as whole strings: neither a prefix nor a trailing space is forgiven.
  EXPECT_FALSE(holders_include("me", std::vector<std::string>{"m", "me "}));

  EXPECT_TRUE(in_view(engine, "anything"));
  set_view_filter(engine, [](std::string_view path) { return path.starts_with("src/"); });
  EXPECT_TRUE(in_view(engine, "src/a"));
  EXPECT_FALSE(in_view(engine, "doc/a"));
  // Passing nullopt removes the filter, so a path it had hidden is in view again.
  set_view_filter(engine, std::nullopt);
  EXPECT_TRUE(in_view(engine, "doc/a"));
}

}  // namespace
}  // namespace varn::core
