#include "varn-core/sync/custody_scan.hpp"

#include <gtest/gtest.h>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using testing::oid;

// A sealed object filed in the engine's store with its key held.
Oid filed_with_key(Engine& engine, std::string_view text, const Visibility& visibility) {
  return seal_and_store(engine, codec::as_bytes(text), visibility).value();
}

// Two versions, the second over the first: a pair both name is scanned once, newest first, and
// a path whose address changed (or an address under a second path) is a pair of its own.
TEST(CustodyScan, EveryPairOnceFromTheHeadsDown) {
  Engine engine = engine_for_new_store("/r", "me");
  ManifestMap first;
  first.emplace("a", ManifestEntry{oid(1), {}});
  first.emplace("b", ManifestEntry{oid(2), Visibility::restricted({"me"})});
  const Oid base = add_version_default(engine, {{}, "one", first}).value();
  ManifestMap second = first;
  second["a"] = ManifestEntry{oid(3), {}};
  second.emplace("c", ManifestEntry{oid(2), Visibility::restricted({"me"})});
  add_version_default(engine, {{base}, "two", second}).value();

  EXPECT_EQ(runner_version_scan(engine).entries,
            (std::vector<ScanEntry>{{"a", oid(3), {}},
                                    {"b", oid(2), Visibility::restricted({"me"})},
                                    {"c", oid(2), Visibility::restricted({"me"})},
                                    {"a", oid(1), {}}}));
  EXPECT_TRUE(runner_version_scan(engine_for_new_store("/r", "me")).entries.empty());
}

// The rows a deposit carries: the tier the object records decides, a failed read keeps the
// entry with what the manifest says, and only an embargoed key may wait in escrow.
TEST(CustodyScan, RowsFollowTheRecordedTier) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid embargoed = filed_with_key(engine, "e", Visibility::embargoed(700));
  const Oid now_internal = filed_with_key(engine, "i", Visibility::internal());
  const Oid restricted = filed_with_key(engine, "r", Visibility::restricted({"me"}));
  const Oid escrowed = oid(0x40);  // not in the store: its read fails
  engine.escrow.emplace(escrowed, std::pair{codec::crypto::ContentKey::random(), 900});
  const Oid escrowed_restricted = oid(0x43);
  engine.escrow.emplace(escrowed_restricted, std::pair{codec::crypto::ContentKey::random(), 900});
  engine.keyring.emplace(oid(0x42), codec::crypto::ContentKey::random());
  VersionScan scan;
  scan.entries = {
      {"a-embargoed", embargoed, Visibility::embargoed(100)},
      {"b-now-internal", now_internal, Visibility::embargoed(100)},
      {"c-escrowed", escrowed, Visibility::embargoed(300)},
      {"d-unkeyed", oid(0x41), Visibility::embargoed(5)},
      {"e-restricted", restricted, Visibility::restricted({"me"})},
      {"f-internal", now_internal, Visibility::internal()},
      {"g-lost", oid(0x42), Visibility::restricted({"me"})},
      {"h-recorded-internal", now_internal, Visibility::restricted({"me"})},
      {"i-escrowed-restricted", escrowed_restricted, Visibility::restricted({"me"})},
  };

  EXPECT_EQ(
      embargoed_rows(engine, scan),
      (std::vector<EmbargoedRow>{{"a-embargoed", embargoed, 700}, {"c-escrowed", escrowed, 300}}));
  EXPECT_EQ(
      gate_visibility_rows_2(engine, scan),
      (std::vector<VisibilityRow>{{"e-restricted", 1, restricted}, {"g-lost", 1, oid(0x42)}}));
  EXPECT_EQ(gate_visibility_rows(engine, scan),
            (std::vector<VisibilityRow>{{"f-internal", 0, now_internal}}));
  // A caller's filter passes entries over before anything else is asked of them.
  const ScanFilter not_g = [](const ScanEntry& entry) { return entry.path != "g-lost"; };
  EXPECT_EQ(gate_visibility_rows_2(engine, scan, not_g),
            (std::vector<VisibilityRow>{{"e-restricted", 1, restricted}}));
}

}  // namespace
}  // namespace varn::core
