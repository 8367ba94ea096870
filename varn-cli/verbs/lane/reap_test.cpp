/*
 * Checks the lane sweep from its pure parts up to real directories. Two table tests pin the
 * threshold parsing and the reason rule at their boundaries, where one second or one hour changes
 * the answer. The sweep tests then build a sealed repository with lanes beside it, run
 * `sweep_lanes`, and compare verdicts as well as what is left on disk and in the registry. Results
 * are matched to lanes by index, so lane ids have to be added in sorted order. The last test fixes
 * the report's exact text.
 */
#include "varn-cli/verbs/lane/reap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::cli::verbs {
namespace {

namespace fs = std::filesystem;

TEST(StaleThreshold, HoursAreDigitsWithAnOptionalPlus) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::string> hours;
    std::optional<std::uint64_t> secs;  // none: refused
  };
  // The last row is one past the 64-bit maximum and fails to parse, while the maximum itself
  // parses and saturates. The two neighbouring 16-digit rows sit on either side of the largest
  // hour count whose seconds still fit.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 86'400},
           {"0", 0},
           {"+2", 7'200},
           {"24", 86'400},
           // Past what seconds can count: every lane is younger, none is swept.
           {"18446744073709551615", kMax},
           {"5124095576030432", kMax},
           {"5124095576030431", 5'124'095'576'030'431ULL * 3'600},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-1", std::nullopt},
           {"1.5", std::nullopt},
           {" 1", std::nullopt},
           {"18446744073709551616", std::nullopt},
       }) {
    auto secs = stale_threshold_secs(c.hours);
    const std::string label = c.hours.value_or("(none)");
    if (!c.secs) {
      ASSERT_FALSE(secs.has_value()) << label;
      // Dereferencing `hours` relies on refused rows having a value; the one row without hours
      // expects the default instead. Keep that so when adding rows.
      EXPECT_EQ(secs.error().message, "--stale-hours: not a number: " + *c.hours);
      continue;
    }
    ASSERT_TRUE(secs.has_value()) << label << ": " << secs.error().message;
    EXPECT_EQ(*secs, *c.secs) << label;
  }
}

TEST(SweepReason, LandedFirstThenAHeartbeatStrictlyOlderThanTheThreshold) {
  struct Case {
    bool landed;
    std::uint64_t heartbeat;
    std::uint64_t threshold;
    std::optional<std::string> reason;
    // Comes last with a default so that rows about a readable heartbeat can leave it out.
    bool unread = false;
  };
  // Large enough that `now - 86'401` stays positive (13'599); a smaller clock would wrap the
  // unsigned heartbeats in the table.
  const std::uint64_t now = 100'000;
  for (const Case& c : std::vector<Case>{
           {true, 0, 86'400, "landed"},
           {true, now, 86'400, "landed"},
           {false, now - 86'400, 86'400, std::nullopt},
           {false, now - 86'401, 86'400, "stale heartbeat, never landed"},
           {false, now - 1, 0, "stale heartbeat, never landed"},
           {false, now, 0, std::nullopt},
           {false, now + 50, 0, std::nullopt},
           // A beat that did not read, with no time to fall back on: age unknown, kept.
           {false, 0, 0, std::nullopt, true},
           {true, 0, 0, "landed", true},
           // One that fell back on the entry's write time ages from it.
           {false, now - 86'401, 86'400, "stale heartbeat, never landed", true},
       }) {
    core::LaneRecord lane;
    lane.id = "lane-aaaaaa";
    lane.landed = c.landed;
    lane.heartbeat = c.heartbeat;
    lane.heartbeat_unread = c.unread;
    EXPECT_EQ(sweep_reason(lane, now, c.threshold), c.reason)
        << c.landed << " " << c.heartbeat << " " << c.threshold;
  }
}

// A primary at clock 1000 with lanes registered beside it, each a real lane directory of this
// store unless asked otherwise.
struct SweepRepo : testing::SealedRepo {
  // `kNone` stands for a lane entry with no owner file at all, which the sweep treats as unowned,
  // not as this session's.
  enum class Owner { kMine, kOther, kNone };
  struct Lane {
    std::string id;
    Owner owner = Owner::kMine;
    std::uint64_t heartbeat = 1000;
    bool landed = false;
    std::optional<std::string> name{};
    bool marker = true;  // the directory still carries its lane-id
  };

  fs::path lane_dir(const std::string& id) const { return dir.path() / "lanes" / id; }

  // Builds the lane in two halves: the directory with its pointers and a work file, then the
  // registry entry with its owner and landed files. It returns void because gtest's fatal
  // assertions need that; a failed one ends this helper but not the test calling it.
  void add(const Lane& lane) {
    const fs::path root = lane_dir(lane.id);
    ASSERT_TRUE(core::write_lane_pointers(root / ".varn", handle.store_dir, lane.id));
    dir.write(fs::path("lanes") / lane.id / "work.txt", "unrecorded\n");
    // Removed after the pointers were written, so the directory and its work file remain but can
    // no longer be recognised as this lane.
    if (!lane.marker) fs::remove(root / ".varn" / "lane-id");
    ASSERT_TRUE(
        core::write_lane_entry(handle.layout, lane.id, root, lane.name, false, lane.heartbeat));
    const fs::path entry = fs::path(".varn/lanes") / lane.id;
    if (lane.owner == Owner::kMine) dir.write(entry / "owner", session_id());
    // The newline is not part of the owner: the expected texts name 'agent-7' without it.
    if (lane.owner == Owner::kOther) dir.write(entry / "owner", "agent-7\n");
    if (lane.landed) dir.write(entry / "landed");
  }
};

TEST(SweepLanes, ReapsOnlyThisSessionsUnnamedLandedOrStaleLanes) {
  SweepRepo repo;
  using Owner = SweepRepo::Owner;
  const std::string agent = "owned by 'agent-7', not this session";
  const std::string unowned =
      "unowned (spawned before lanes carried an owner, or by a session that recorded none)";
  struct Case {
    SweepRepo::Lane lane;
    SweepVerdict verdict;
    bool reaped;
  };
  // With the clock at 1000 and a threshold of 10, a beat of 990 is exactly 10 old and still live,
  // 1 is 999 old and stale, and 5000 counts as age 0. The landed rows keep the default beat of
  // 1000, so landing alone makes them eligible. The letter prefixes keep the ids in the sorted
  // order the sweep returns.
  const std::vector<Case> cases = {
      {{.id = "a-named-landed", .landed = true, .name = "keep"},
       {SweepVerdict::Kind::kKept, "named — persists until `varn lane rm`"},
       false},
      {{.id = "b-live-mine", .heartbeat = 990}, {SweepVerdict::Kind::kKept, "live, yours"}, false},
      {{.id = "c-live-other", .owner = Owner::kOther, .heartbeat = 995},
       {SweepVerdict::Kind::kKept, "live — " + agent},
       false},
      {{.id = "d-stale-mine", .heartbeat = 1},
       {SweepVerdict::Kind::kReaped, "stale heartbeat, never landed"},
       true},
      {{.id = "e-landed-other", .owner = Owner::kOther, .landed = true},
       {SweepVerdict::Kind::kKept,
        "landed, but " + agent + " — `varn lane gc --reap-others` sweeps it anyway"},
       false},
      {{.id = "f-stale-unowned", .owner = Owner::kNone, .heartbeat = 1},
       {SweepVerdict::Kind::kKept, "stale heartbeat, never landed, but " + unowned +
                                       " — `varn lane gc --reap-others` sweeps it anyway"},
       false},
      {{.id = "g-future-mine", .heartbeat = 5000},
       {SweepVerdict::Kind::kKept, "live, yours"},
       false},
  };
  for (const Case& c : cases) repo.add(c.lane);
  // Ten seconds of silence is stale for this sweep, a heartbeat ahead of the clock never is.
  auto swept = sweep_lanes(repo.handle, 10, false);
  ASSERT_TRUE(swept.has_value()) << swept.error().message;
  // Fatal on purpose: the loop below indexes `swept` by the position of the case.
  ASSERT_EQ(swept->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ((*swept)[i].lane.id, c.lane.id);
    EXPECT_EQ((*swept)[i].verdict, c.verdict) << c.lane.id << ": " << (*swept)[i].verdict.text;
    // Directory and entry are both checked, since a reaped lane must lose the two together and a
    // kept one must lose neither.
    EXPECT_EQ(fs::exists(repo.lane_dir(c.lane.id)), !c.reaped) << c.lane.id;
    EXPECT_EQ(core::lane_entry_exists(repo.handle.layout, c.lane.id), !c.reaped) << c.lane.id;
  }
}

TEST(SweepLanes, ReapOthersSweepsEveryEligibleLaneAndAFailureStopsNothing) {
  SweepRepo repo;
  using Owner = SweepRepo::Owner;
  // Owned by this session and landed, so it is eligible, but its missing lane-id makes the reap
  // fail. Its id sorts first, which shows that the lanes after it are still swept.
  repo.add({.id = "a-lost-marker", .landed = true, .marker = false});
  repo.add({.id = "b-landed-other", .owner = Owner::kOther, .landed = true});
  repo.add({.id = "c-stale-unowned", .owner = Owner::kNone, .heartbeat = 1});
  // One second old against a threshold of 10: live, so it must survive even with `reap_others`
  // set.
  repo.add({.id = "d-live-other", .owner = Owner::kOther, .heartbeat = 999});
  auto swept = sweep_lanes(repo.handle, 10, true);
  ASSERT_TRUE(swept.has_value()) << swept.error().message;
  ASSERT_EQ(swept->size(), 4u);
  EXPECT_EQ((*swept)[0].verdict.kind, SweepVerdict::Kind::kFailed);
  EXPECT_NE((*swept)[0].verdict.text.find("does not look like lane 'a-lost-marker'"),
            std::string::npos)
      << (*swept)[0].verdict.text;
  // A refused reap must leave the work file and the registry entry alone, since the directory
  // could not be confirmed as the lane.
  EXPECT_TRUE(fs::exists(repo.lane_dir("a-lost-marker") / "work.txt"));
  EXPECT_TRUE(core::lane_entry_exists(repo.handle.layout, "a-lost-marker"));
  EXPECT_EQ((*swept)[1].verdict,
            (SweepVerdict{SweepVerdict::Kind::kReaped,
                          "landed; owned by 'agent-7', not this session — swept under "
                          "`--reap-others`"}));
  EXPECT_EQ((*swept)[2].verdict.kind, SweepVerdict::Kind::kReaped);
  EXPECT_EQ((*swept)[3].verdict.kind, SweepVerdict::Kind::kKept);
  EXPECT_FALSE(fs::exists(repo.lane_dir("b-landed-other")));
  EXPECT_FALSE(fs::exists(repo.lane_dir("c-stale-unowned")));
  EXPECT_TRUE(fs::exists(repo.lane_dir("d-live-other") / "work.txt"));
}

TEST(SweepReportText, PadsIdsAndEndsWithTheSession) {
  EXPECT_EQ(sweep_report_text({}, "agent-1"), "no lanes to sweep\n");
  // Built by hand, as the report prints lanes in the order given and does not sort. An
  // 11-character id gets 5 spaces of padding plus the separator, and "t232" gets 12 plus the
  // separator.
  std::vector<SweptLane> swept(3);
  swept[0].lane.id = "lane-aaaaaa";
  swept[0].verdict = {SweepVerdict::Kind::kReaped, "landed"};
  swept[1].lane.id = "t232";
  swept[1].verdict = {SweepVerdict::Kind::kKept, "live, yours"};
  swept[2].lane.id = "lane-cccccc";
  swept[2].verdict = {SweepVerdict::Kind::kFailed, "remove /x: Device or resource busy"};
  EXPECT_EQ(sweep_report_text(swept, "agent-1"),
            "reaped lane-aaaaaa      (landed)\n"
            "kept   t232             (live, yours)\n"
            "FAILED lane-cccccc      — remove /x: Device or resource busy\n"
            "\n(this session: 'agent-1')\n");
}

}  // namespace
}  // namespace varn::cli::verbs
