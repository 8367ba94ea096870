#include "varn-work/seek/seek_sweep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using Action = SweepEntry::Action;

CachePositionEntry seek_entry(std::string path, std::optional<std::uint64_t> refreshed,
                              std::uint64_t size, bool busy = false) {
  CachePositionEntry entry;
  entry.path = fs::path("/home/git") / path;
  entry.refreshed = refreshed;
  entry.size = size;
  entry.busy = busy;
  return entry;
}

std::vector<Action> seek_actions(const std::vector<SweepEntry>& plan) {
  std::vector<Action> actions;
  for (const SweepEntry& planned : plan) actions.push_back(planned.action);
  return actions;
}

TEST(SeekSweep, PlansByAgeThenOldestFirstByTheCap) {
  constexpr std::uint64_t kDay = 86'400;
  constexpr std::uint64_t kNow = 100 * kDay;
  struct Case {
    std::string name;
    std::vector<CachePositionEntry> entries;
    std::optional<std::uint64_t> age_limit;
    std::uint64_t cap;
    std::optional<fs::path> just_refreshed;
    std::vector<Action> expected;
  };
  const std::vector<Case> cases = {
      {"the cap removes the oldest, then the lesser path of a tie",
       {seek_entry("c", 10, 600), seek_entry("b", 20, 600), seek_entry("a", 20, 600)},
       std::nullopt,
       1000,
       std::nullopt,
       {Action::kRemoveByCap, Action::kKeep, Action::kRemoveByCap}},
      {"exactly thirty days is kept, a second more goes",
       {seek_entry("a", kNow - 30 * kDay, 1), seek_entry("b", kNow - 30 * kDay - 1, 1)},
       30 * kDay,
       0,
       std::nullopt,
       {Action::kKeep, Action::kRemoveByAge}},
      {"age 0 removes with or without a record, never a busy or just-refreshed one",
       {seek_entry("a", std::nullopt, 1), seek_entry("b", 5, 1), seek_entry("c", 5, 1, true),
        seek_entry("d", 5, 1)},
       0,
       0,
       fs::path("/home/git/d"),
       {Action::kRemoveByAge, Action::kRemoveByAge, Action::kKeep, Action::kKeep}},
      {"no record, busy and just-refreshed stand against any cap; a future time is age 0",
       {seek_entry("a", std::nullopt, 500), seek_entry("b", 5, 500, true), seek_entry("c", 5, 500),
        seek_entry("d", kNow + 50, 500)},
       kDay,
       1,
       fs::path("/home/git/c"),
       {Action::kKeep, Action::kKeep, Action::kKeep, Action::kRemoveByCap}},
      {"what age removed leaves the cap's total",
       {seek_entry("a", 1, 600), seek_entry("b", kNow, 600)},
       kDay,
       600,
       std::nullopt,
       {Action::kRemoveByAge, Action::kKeep}},
      {"no limit and no cap keep everything",
       {seek_entry("a", 1, 600)},
       std::nullopt,
       0,
       std::nullopt,
       {Action::kKeep}},
  };
  for (const Case& c : cases) {
    const auto plan = plan_cache_sweep(c.entries, kNow, c.age_limit, c.cap, c.just_refreshed);
    EXPECT_EQ(seek_actions(plan), c.expected) << c.name;
  }
}

TEST(SeekSweep, CarriesOutThePlanAndTotalsWhatStands) {
  ScratchDir dir;
  dir.write("home/git/h/a/git/HEAD", "ref: refs/heads/main\n");
  dir.write("home/git/h/b/git/HEAD", "ref: refs/heads/main\n");
  std::vector<SweepEntry> plan = {
      {seek_entry("x", 1, 10), Action::kRemoveByAge, std::nullopt},
      {seek_entry("y", 1, 20), Action::kKeep, std::nullopt},
  };
  plan[0].entry.path = dir.path() / "home/git/h/a/git";
  plan[1].entry.path = dir.path() / "home/git/h/b/git";
  carry_out_sweep(plan);
  EXPECT_FALSE(fs::exists(dir.path() / "home/git/h/a/git"));
  EXPECT_TRUE(fs::exists(dir.path() / "home/git/h/b/git"));
  const SweepTotals totals = sweep_totals(plan);
  EXPECT_EQ(totals.before, 30U);
  EXPECT_EQ(totals.after, 20U);
  EXPECT_EQ(totals.removed, 1U);
  plan[0].failure = "Permission denied";
  EXPECT_EQ(sweep_totals(plan).after, 30U);
  EXPECT_EQ(cap_sweep_note(25, plan),
            "note: the seek cache home held 30 bytes against a cap of 25; removed 0 position(s), "
            "oldest first, now 30 bytes (still over: what stands is the position just refreshed, "
            "busy, or without a record, and the cap removes none of those); could not remove " +
                plan[0].entry.path.string() +
                ": Permission denied — `varn seek --gc` lists what stands, VARN_SEEK_CACHE_CAP "
                "moves the cap");
}

TEST(SeekSweep, SizesFilesWithoutFollowingLinks) {
  ScratchDir dir;
  dir.write("d/a", "12345");
  dir.write("d/sub/b", "123");
  dir.write("outside/big", std::string(1000, 'x'));
  fs::create_symlink(dir.path() / "outside", dir.path() / "d" / "dirlink");
  fs::create_symlink(dir.path() / "outside" / "big", dir.path() / "d" / "filelink");
  EXPECT_EQ(directory_size(dir.path() / "d"), 8U);
  EXPECT_EQ(directory_size(dir.path() / "missing"), 0U);
}

TEST(SeekSweep, ListsPositionsByTheirLeafWithoutEnteringThem) {
  ScratchDir dir;
  const fs::path home = dir.path() / "home";
  dir.write("home/git/h/b/git/HEAD", "x");
  dir.write("home/git/h/b/git/varn-seek-refreshed", "42\n");
  dir.write("home/git/h/b/git/git/HEAD", "inner");  // inside a position: not walked
  dir.write("home/git/h/a/git/HEAD", "x");
  dir.write("home/git/h/a/git/varn-seek-refreshing", "1000\n");
  dir.write("home/git/h/c/git/nohead", "x");  // no HEAD: not a position
  dir.write("home/varn/r/x/varn/.varn/varn-seek-refreshed", "7\nforge=1\n");
  dir.write("home/varn/r/x/varn/.varn/config", "origin = https://u:pw@relay.example/x\n");
  fs::create_symlink(home / "git" / "h", home / "git" / "linked");
  const auto entries = list_cache_positions(home, 1000, true);
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].path, home / "git/h/a/git");
  EXPECT_TRUE(entries[0].busy);
  EXPECT_EQ(entries[0].refreshed, std::nullopt);
  EXPECT_EQ(entries[0].target, "-");
  EXPECT_EQ(entries[1].path, home / "git/h/b/git");
  EXPECT_EQ(entries[1].refreshed, 42U);
  EXPECT_FALSE(entries[1].busy);
  EXPECT_EQ(entries[2].kind, CachePositionKind::kVarn);
  EXPECT_EQ(entries[2].refreshed, 7U);
  EXPECT_EQ(entries[2].target, "https://u:***@relay.example/x");
  EXPECT_TRUE(list_cache_positions(dir.path() / "absent", 0, true).empty());
}

}  // namespace
}  // namespace varn::work
