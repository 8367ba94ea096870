/*
 * Checks the change-point reduction on hand-made entry tables, then on histories recorded through
 * an engine. The table test feeds reduce_change_points a map lookup, so no graph is involved. The
 * rename test carries one history through the whole chain, from blame_lineage to change points,
 * blame items and line attributions, and contrasts it with the fixed-path lookup. The last test
 * covers lineages of a single version.
 */
#include "varn-work/blame/change_points.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/rename_pairs.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/version_graph.hpp"
#include "varn-work/blame/blame_engine.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

// One version of a lineage: its number and the address its entry holds (0: absent).
struct CpVersion {
  std::uint8_t id;
  std::uint8_t address;
};

struct CpCase {
  std::string name;
  std::vector<CpVersion> lineage;  // newest first
  std::vector<CpVersion> expected;
};

TEST(ChangePoints, KeepTheOldestVersionOfEachRunOfEqualEntries) {
  const std::vector<CpCase> cases = {
      {"one version, present", {{1, 9}}, {{1, 9}}},
      {"one version, absent", {{1, 0}}, {{1, 0}}},
      {"unchanged throughout", {{3, 9}, {2, 9}, {1, 9}}, {{1, 9}}},
      {"added after an absent root", {{3, 9}, {2, 9}, {1, 0}}, {{2, 9}, {1, 0}}},
      {"a return to an earlier address is a change",
       {{4, 8}, {3, 9}, {2, 8}, {1, 8}},
       {{4, 8}, {3, 9}, {1, 8}}},
      {"removed, then still absent", {{3, 0}, {2, 0}, {1, 9}}, {{2, 0}, {1, 9}}},
      {"empty lineage", {}, {}},
  };
  for (const CpCase& c : cases) {
    std::vector<codec::Oid> lineage;
    // The inner optional keeps absent versions in the map with an empty value, so entries.at finds
    // each lineage version and would throw for a version outside the table.
    std::map<codec::Oid, std::optional<codec::Oid>> entries;
    for (const CpVersion& v : c.lineage) {
      lineage.push_back(testing::vid(v.id));
      entries[testing::vid(v.id)] =
          v.address == 0 ? std::nullopt : std::optional(testing::vid(v.address));
    }
    std::vector<ChangePoint> expected;
    for (const CpVersion& v : c.expected) {
      // An absent point must carry a default address, since ChangePoint's equality compares the
      // address even when present is false.
      expected.push_back({testing::vid(v.id), v.address != 0,
                          v.address == 0 ? codec::Oid{} : testing::vid(v.address)});
    }
    EXPECT_EQ(reduce_change_points(lineage, [&](const codec::Oid& v) { return entries.at(v); }),
              expected)
        << c.name;
  }
}

// A history recorded under the engine: a.txt added, renamed to b.txt unchanged, then edited.
struct CpRenamedHistory {
  core::testing::VersionGraph g;
  codec::Oid v1, v2, v3;

  CpRenamedHistory() {
    v1 = g.version({}, "add", g.tree({{"a.txt", "one\ntwo\n"}}));
    std::optional<codec::ChangeId> change;
    // This version goes through add_version, which takes the rename pair from a.txt to b.txt. The
    // tree keeps the same bytes, so the entry's address stays that of v1.
    v2 = core::add_version(g.engine, {{v1}, "rename", g.tree({{"b.txt", "one\ntwo\n"}})}, change,
                           {}, {codec::RenamePair{"a.txt", "b.txt"}})
             .value();
    v3 = g.version({v2}, "edit", g.tree({{"b.txt", "one\nTWO\n"}}));
  }
};

TEST(ChangePoints, FollowTheFileAcrossARename) {
  CpRenamedHistory h;
  const std::vector<LineageEntry> lineage = blame_lineage(h.g.engine, h.v3, "b.txt");
  EXPECT_EQ(lineage,
            (std::vector<LineageEntry>{{h.v3, "b.txt"}, {h.v2, "b.txt"}, {h.v1, "a.txt"}}));

  std::vector<codec::Oid> versions;
  std::map<codec::Oid, std::string> path_of;
  for (const LineageEntry& entry : lineage) {
    versions.push_back(entry.version);
    path_of[entry.version] = entry.path;
  }
  const std::vector<ChangePoint> points = blame_change_points(versions, path_of, h.g.engine);
  // v2 and v1 hold the same address under different names, so their run keeps v1; the edit in v3
  // gives the other point.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].version, h.v3);
  EXPECT_EQ(points[1].version, h.v1) << "the rename alone changes no entry";

  // The fixed-path variant sees b.txt appear at the rename instead.
  const std::vector<ChangePoint> fixed = absorb_targets(versions, h.g.engine, "b.txt");
  // With b.txt asked of every version, v1 has no entry, v2 has the first address and v3 the edited
  // one, so all three are kept.
  ASSERT_EQ(fixed.size(), 3u);
  EXPECT_EQ(fixed[1].version, h.v2);
  EXPECT_FALSE(fixed[2].present);

  const core::ReadView view = core::flush_escrow(h.g.engine, 0);
  const std::vector<BlameItem> items =
      read_blame_items(points, {}, view, h.g.engine.identity_text());
  const BlameAttribution blamed = blame_attribute(items, false);
  // Line one dates from v1 and was not touched again, while TWO replaced two in v3, so the rename
  // version v2 is credited with nothing.
  EXPECT_EQ(blamed.lines, (std::vector<LineAttribution>{{BlameOrigin::kOrigin, h.v1},
                                                        {BlameOrigin::kOrigin, h.v3}}));
}

TEST(ChangePoints, ALineageStopsAtAVersionItHasSeen) {
  core::testing::VersionGraph g;
  const codec::Oid root = g.version({}, "root", g.tree({{"f", "x\n"}}));
  EXPECT_EQ(blame_lineage(g.engine, root, "f"), (std::vector<LineageEntry>{{root, "f"}}));
  // A version the graph does not hold has no parents: the lineage is that version alone.
  EXPECT_EQ(blame_lineage(g.engine, testing::vid(7), "f"),
            (std::vector<LineageEntry>{{testing::vid(7), "f"}}));
}

}  // namespace
}  // namespace varn::work
