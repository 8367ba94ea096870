// Ending and keeping lanes: `varn lane rm` (with `--reap-others` and `--deregister`), `varn lane
// gc` and `varn lane name`; and lane directories moved, deleted or replaced by hand, which must
// lose no file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/lane_fixture.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr long long kReapClock = 1767323045;  // the harness's fixed clock

// A primary of alice with one finalized change, working as the session agent-1.
struct ReapRepo {
  Session s;

  ReapRepo() {
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    const Result base = s.run({"new", "-m", "base"});
    EXPECT_EQ(base.status, 0) << base.err;
  }

  // Spawns a lane at ../<dir> (so its id is <dir>), optionally as another session or at another
  // clock, and puts one unrecorded file in it.
  fs::path spawn(const std::string& dir, const std::vector<std::string>& extra = {},
                 const std::string& session = "agent-1", long long clock = kReapClock) {
    s.set_env("VARN_SESSION", session);
    s.set_env("VARN_CLOCK", std::to_string(clock));
    std::vector<std::string> args = {"lane", "new", "--at", "../" + dir};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result spawned = s.run(args);
    EXPECT_EQ(spawned.status, 0) << spawned.err;
    s.set_env("VARN_SESSION", "agent-1");
    s.set_env("VARN_CLOCK", std::to_string(kReapClock));
    const fs::path lane = fs::canonical(s.work().parent_path() / dir);
    s.write_file(lane / "wip.txt", "unrecorded\n");
    return lane;
  }

  bool registered(const std::string& id) const {
    return fs::exists(s.work() / ".varn" / "lanes" / id);
  }
};

std::string reaped_text(const std::string& id, const fs::path& dir) {
  return "reaped lane '" + id + "' (" + dir.string() +
         ") — unsigned WIP died with the directory; signed changes stay in the store\n";
}

std::string not_the_lane_text(const fs::path& dir, const std::string& id,
                              const std::string& reason = "no matching lane-id") {
  return dir.string() + " does not look like lane '" + id + "' (" + reason +
         ") — refusing to delete it. If that directory is the lane and "
         "only its .varn/lane-id is gone, `varn lane rm " +
         id + " --deregister` drops the registry entry and leaves the directory as it is";
}

const std::string kOtherStore =
    "its .varn/store names another repository's store, or it is not a real directory";

TEST(LaneRm, ReapsByIdOrNameDirectoryFirstThenEntry) {
  ReapRepo r;
  const fs::path a = r.spawn("lane-a");
  const fs::path b = r.spawn("lane-b", {"--name", "docked"});
  expect_ok(r.s.run({"lane", "rm", "lane-a"}), reaped_text("lane-a", a));
  expect_ok(r.s.run({"lane", "rm", "docked"}), reaped_text("lane-b", b));
  for (const auto& [id, dir] : {std::pair{"lane-a", a}, std::pair{"lane-b", b}}) {
    EXPECT_FALSE(fs::exists(dir)) << id;
    EXPECT_FALSE(r.registered(id)) << id;
  }
  // The signed history the lanes stood on stays in the store.
  EXPECT_EQ(r.s.run({"verify"}).status, 0);
  expect_refused(r.s.run({"lane", "rm", "lane-a"}),
                 refusal("no such lane 'lane-a' (see `varn lane list`)"));
}

TEST(LaneRm, AnotherSessionsOrAnUnownedLaneNeedsReapOthers) {
  ReapRepo r;
  const fs::path foreign = r.spawn("lane-f", {}, "agent-2");
  const fs::path unowned = r.spawn("lane-u");
  fs::remove(r.s.work() / ".varn/lanes/lane-u/owner");
  const std::string agent2 = "owned by 'agent-2', not this session";
  const std::string nobody =
      "unowned (spawned before lanes carried an owner, or by a session that recorded none)";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"lane", "rm", "lane-f"},
            "lane 'lane-f' is " + agent2 +
                " — refusing to delete it (its uncaptured work dies with the directory). Re-run "
                "with `--reap-others` if you are sure."},
           {{"lane", "rm", "lane-u"},
            "lane 'lane-u' is " + nobody +
                " — refusing to delete it (its uncaptured work dies with the directory). Re-run "
                "with `--reap-others` if you are sure."},
           {{"lane", "rm", "lane-f", "--deregister"},
            "lane 'lane-f' is " + agent2 +
                " — refusing to drop its registry entry. Re-run with `--reap-others` if you are "
                "sure."},
       }) {
    expect_refused(r.s.run(c.args), refusal(c.message));
  }
  EXPECT_EQ(r.s.read_file(foreign / "wip.txt"), "unrecorded\n");
  EXPECT_EQ(r.s.read_file(unowned / "wip.txt"), "unrecorded\n");

  expect_ok(r.s.run({"lane", "rm", "lane-f", "--reap-others"}), reaped_text("lane-f", foreign));
  expect_ok(r.s.run({"lane", "rm", "--reap-others", "lane-u"}), reaped_text("lane-u", unowned));
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(unowned));
}

TEST(LaneRm, RunsFromThePrimaryOnly) {
  ReapRepo r;
  const fs::path a = r.spawn("lane-a");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lane", "rm", "lane-a"},
        std::vector<std::string>{"lane", "rm", "lane-a", "--deregister"},
        std::vector<std::string>{"lane", "gc"}}) {
    const std::string command = args[1] == "gc"                 ? "`varn lane gc`"
                                : args.back() == "--deregister" ? "`varn lane rm --deregister`"
                                                                : "`varn lane rm`";
    expect_refused(
        r.s.run(args, {}, a),
        refusal(command + " must run from the primary directory — this is lane 'lane-a', which "
                          "owns only its own position (ADR 0034)"));
  }
  EXPECT_TRUE(fs::exists(a / "wip.txt"));
}

TEST(LaneRm, ALaneWhoseDirectoryIsGoneIsReapedFromTheRegistry) {
  ReapRepo r;
  const fs::path a = r.spawn("lane-a");
  fs::remove_all(a);
  expect_ok(r.s.run({"lane", "rm", "lane-a"}), reaped_text("lane-a", a));
  EXPECT_FALSE(r.registered("lane-a"));
}

TEST(LaneRm, DeregisterDropsOnlyTheEntryOfADirectoryThatLostItsMarker) {
  ReapRepo r;
  const fs::path a = r.spawn("lane-a");
  expect_refused(r.s.run({"lane", "rm", "lane-a", "--deregister"}),
                 refusal(a.string() +
                         " is still lane 'lane-a' (its lane-id matches) — refusing to drop only "
                         "its registry entry, which is what lets a retried reap finish. Run `varn "
                         "lane rm lane-a` instead; if it fails on a held path, re-run it once the "
                         "holder is gone."));
  EXPECT_TRUE(r.registered("lane-a"));

  fs::remove(a / ".varn/lane-id");
  expect_refused(r.s.run({"lane", "rm", "lane-a"}), refusal(not_the_lane_text(a, "lane-a")));
  EXPECT_EQ(r.s.read_file(a / "wip.txt"), "unrecorded\n");
  expect_ok(r.s.run({"lane", "rm", "lane-a", "--deregister"}),
            "dropped lane 'lane-a' from the registry — its directory (" + a.string() +
                ") was left as it is, and no lane sweep will reap it now\n");
  EXPECT_FALSE(r.registered("lane-a"));
  EXPECT_EQ(r.s.read_file(a / "wip.txt"), "unrecorded\n");
}

TEST(LaneGc, SweepsThisSessionsUnnamedStaleLanesAndSaysWhyItKeptTheRest) {
  ReapRepo r;
  const long long old = kReapClock - 90'000;
  const fs::path named = r.spawn("a-named", {"--name", "keep"}, "agent-1", old);
  const fs::path live = r.spawn("b-mine-live");
  const fs::path stale = r.spawn("c-mine-stale", {}, "agent-1", old);
  const fs::path other = r.spawn("d-other-stale", {}, "agent-2", old);
  const fs::path lost = r.spawn("e-lost-marker", {}, "agent-1", old);
  fs::remove(lost / ".varn/lane-id");

  const std::string agent2 = "owned by 'agent-2', not this session";
  const std::string failed =
      "FAILED e-lost-marker    — " + not_the_lane_text(lost, "e-lost-marker") + "\n";
  expect_ok(r.s.run({"lane", "gc"}),
            "kept   a-named          (named — persists until `varn lane rm`)\n"
            "kept   b-mine-live      (live, yours)\n"
            "reaped c-mine-stale     (stale heartbeat, never landed)\n"
            "kept   d-other-stale    (stale heartbeat, never landed, but " +
                agent2 + " — `varn lane gc --reap-others` sweeps it anyway)\n" + failed +
                "\n(this session: 'agent-1')\n");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(r.registered("c-mine-stale"));
  for (const fs::path& kept : {named, live, other, lost}) {
    EXPECT_EQ(r.s.read_file(kept / "wip.txt"), "unrecorded\n") << kept;
  }

  // A landed lane is swept whatever its heartbeat; --reap-others takes another session's too.
  r.s.write_file(".varn/lanes/b-mine-live/landed", "");
  expect_ok(r.s.run({"lane", "gc", "--reap-others"}),
            "kept   a-named          (named — persists until `varn lane rm`)\n"
            "reaped b-mine-live      (landed)\n"
            "reaped d-other-stale    (stale heartbeat, never landed; " +
                agent2 + " — swept under `--reap-others`)\n" + failed +
                "\n(this session: 'agent-1')\n");
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(r.registered("e-lost-marker"));

  // Zero hours: anything whose heartbeat is in the past.
  r.spawn("f-fresh", {}, "agent-1", kReapClock - 1);
  const Result zero = r.s.run({"lane", "gc", "--stale-hours", "0"});
  EXPECT_NE(zero.out.find("reaped f-fresh          (stale heartbeat, never landed)\n"),
            std::string::npos)
      << zero.out;
}

// A spawn that ended before it made its lane's folder left a registered name and nothing else:
// the sweep takes it for no live lane, and reaps it as it reaps a stale one (a name keeps it, and
// another session's needs --reap-others). One still at work,
// stopped there, is kept as any live lane is, and finishes its lane afterwards.
TEST(LaneGc, ReapsALaneWhoseSpawnEndedBeforeItsDirectoryButNotOneStillSpawning) {
  const std::vector<std::string> spawn = {"lane", "new", "--name", "early", "--at", "../early"};
  const std::size_t step = lane_step_of(spawn, "lane: mkdir", "/early");
  if (step == 0) GTEST_SKIP() << "this build has no crash points";

  const std::string kept =
      "kept   early            (named — persists until `varn lane rm`)\n"
      "\n(this session: 'agent-1')\n";
  {
    // Still spawning: stopped just before the folder is made.
    LanePrimary running;
    const Result raced =
        run_stopped_at(running.s, step, "lane new --name early --at ../early >/dev/null",
                       "\"$1\" lane gc; \"$1\" lane gc --reap-others --stale-hours 0");
    EXPECT_EQ(raced.out, kept + kept + "exit 0\n") << raced.err;
    EXPECT_TRUE(fs::exists(running.s.work() / "../early/.varn/lane-id"));
    expect_ok(running.s.run({"lane", "gc"}), kept);
  }

  // A spawn killed at its step as another session ('agent-2'); the primary's user is 'agent-1'
  // again afterwards.
  const auto killed_as_another = [](Session& s, const std::vector<std::string>& args,
                                    std::size_t at) {
    s.set_env("VARN_SESSION", "agent-2");
    s.set_env("VARN_CRASH_AT", std::to_string(at));
    EXPECT_NE(s.run(args).status, 0);
    s.unset_env("VARN_CRASH_AT");
    s.set_env("VARN_SESSION", "agent-1");
  };

  // Killed there, as another session: nothing of it but its entry.
  LanePrimary p;
  killed_as_another(p.s, spawn, step);
  ASSERT_TRUE(fs::exists(p.s.work() / ".varn/lanes/early"));
  ASSERT_FALSE(fs::exists(p.s.work() / "../early"));
  expect_ok(p.s.run({"lane", "gc"}), kept);

  // Unnamed, another session's: swept under --reap-others, as a stale lane of theirs would be.
  const std::vector<std::string> unnamed = {"lane", "new", "--at", "../plain"};
  const std::size_t unnamed_step = lane_step_of(unnamed, "lane: mkdir", "/plain");
  LanePrimary q;
  killed_as_another(q.s, unnamed, unnamed_step);
  ASSERT_TRUE(fs::exists(q.s.work() / ".varn/lanes/plain"));
  const Result swept = q.s.run({"lane", "gc"});
  EXPECT_NE(swept.out.find("kept   plain            (its spawn ended before it made the lane's "
                           "directory, but "),
            std::string::npos)
      << swept.out;
  const Result others = q.s.run({"lane", "gc", "--reap-others"});
  EXPECT_NE(others.out.find("reaped plain            (its spawn ended before it made the lane's "
                            "directory; "),
            std::string::npos)
      << others.out;
  EXPECT_FALSE(fs::exists(q.s.work() / ".varn/lanes/plain"));
  EXPECT_EQ(p.s.run({"lane", "rm", "early", "--reap-others"}).status, 0);
  EXPECT_FALSE(fs::exists(p.s.work() / ".varn/lanes/early"));
  const Result again = p.s.run(spawn);
  EXPECT_EQ(again.status, 0) << again.err;

  // A finished lane whose folder was deleted by hand is no spawn's remains: it is kept until it
  // goes stale, as the sweep keeps any lane.
  fs::remove_all(p.s.work() / "../early");
  expect_ok(p.s.run({"lane", "gc"}), kept);
}

// A spawn killed at any step before it made its lane's folder leaves an entry that whoever spawned
// it can sweep: its owner goes in with the entry's first files. The leftover is no live lane, so
// the primary still names changes, and the sweep leaves no entry behind, visible or not.
TEST(LaneGc, ASpawnKilledBeforeItsFolderLeavesNothingTheSameSessionsSweepKeeps) {
  const std::vector<std::string> spawn = {"lane", "new", "--at", "../plain"};
  const struct {
    const char* label;
    const char* detail_end;
  } steps[] = {
      {"lanes: mark spawn", "/lanes/plain/spawning"},  // the entry's folder alone
      {"rename", "/lanes/plain/owner"},                // its mark, owner not yet in place
      {"rename", "/lanes/plain/path"},                 // its mark and owner, no `path`
      {"rename", "/lanes/plain/heartbeat"},            // listed, without a beat
      {"lane: mkdir", "/plain"},                       // whole entry, no folder
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.label) + " " + step.detail_end);
    const std::size_t at = lane_step_of(spawn, step.label, step.detail_end);
    if (at == 0) GTEST_SKIP() << "this build has no crash points";
    LanePrimary p;
    p.s.set_env("VARN_CRASH_AT", std::to_string(at));
    EXPECT_NE(p.s.run(spawn).status, 0);
    p.s.unset_env("VARN_CRASH_AT");
    ASSERT_TRUE(fs::exists(p.s.work() / ".varn/lanes/plain"));
    ASSERT_FALSE(fs::exists(p.s.work() / "../plain"));

    p.s.write_file("b.txt", "b\n");
    const Result named = p.s.run({"new", "-m", "primary work"});
    EXPECT_EQ(named.status, 0) << named.err;
    const Result swept = p.s.run({"lane", "gc"});
    EXPECT_EQ(swept.status, 0) << swept.err;
    EXPECT_TRUE(swept.out.starts_with("reaped plain ")) << swept.out;
    EXPECT_FALSE(fs::exists(p.s.work() / ".varn/lanes/plain")) << swept.out;
    const Result again = p.s.run(spawn);
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

// A registration that fails part way (here a folder stands where `path` goes; a full disk fails
// the same write) is taken back: no entry is left to count as a live lane.
TEST(LaneNew, ARegistrationThatFailsIsTakenBack) {
  const std::vector<std::string> spawn = {"lane", "new", "--at", "../plain"};
  const std::size_t step = lane_step_of(spawn, "rename", "/lanes/plain/path");
  if (step == 0) GTEST_SKIP() << "this build has no crash points";
  LanePrimary p;
  const Result failed =
      run_stopped_at(p.s, step, "lane new --at ../plain", "mkdir .varn/lanes/plain/path");
  EXPECT_TRUE(failed.out.ends_with("exit 1\n")) << failed.out;
  EXPECT_NE(failed.err.find("register lane: Is a directory — the registration is taken back and "
                            "nothing was made at the lane's place"),
            std::string::npos)
      << failed.err;
  EXPECT_FALSE(fs::exists(p.s.work() / ".varn/lanes/plain"));
  EXPECT_FALSE(fs::exists(p.s.work() / "../plain"));
  p.s.write_file("b.txt", "b\n");
  const Result named = p.s.run({"new", "-m", "primary work"});
  EXPECT_EQ(named.status, 0) << named.err;
  expect_ok(p.s.run({"lane", "gc"}), "no lanes to sweep\n");
}

TEST(LaneGc, ThresholdIsCheckedBeforeTheRepositoryAndAnEmptyRegistrySaysSo) {
  ReapRepo r;
  expect_ok(r.s.run({"lane", "gc"}), "no lanes to sweep\n");
  for (const std::string hours : {"x", "-1", "+", "1.5", "18446744073709551616"}) {
    expect_refused(r.s.run({"lane", "gc", "--stale-hours", hours}, {}, r.s.home()),
                   refusal("--stale-hours: not a number: " + hours));
  }
}

TEST(LaneName, NamesTheLaneItRunsInAndKeepsItFromTheSweep) {
  ReapRepo r;
  const fs::path a = r.spawn("lane-a", {}, "agent-1", kReapClock - 90'000);
  r.spawn("lane-b", {"--name", "other-dock"});
  struct Case {
    std::string name;
    fs::path cwd;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"dock", r.s.work(),
            "`varn lane name` runs inside a lane — the primary is not a lane (`varn lane new` "
            "spawns one)"},
           {"lane-b", a, "lane name 'lane-b' is taken (by lane 'lane-b')"},
           {"other-dock", a, "lane name 'other-dock' is taken (by lane 'lane-b')"},
           {"main", a, "'main' is the default dock — it always exists"},
       }) {
    expect_refused(r.s.run({"lane", "name", c.name}, {}, c.cwd), refusal(c.message));
  }
  EXPECT_FALSE(fs::exists(r.s.work() / ".varn/lanes/lane-a/name"));

  const std::string named =
      "lane 'lane-a' named 'dock' — now a dock; persists until `varn lane rm dock`\n";
  expect_ok(r.s.run({"lane", "name", "dock"}, {}, a), named);
  expect_ok(r.s.run({"lane", "name", "dock"}, {}, a), named);
  EXPECT_EQ(r.s.read_file(".varn/lanes/lane-a/name"), "dock");
  // Running in the lane refreshed its heartbeat; a landed marker makes it sweepable but for the
  // name.
  r.s.write_file(".varn/lanes/lane-a/landed", "");
  const Result swept = r.s.run({"lane", "gc"});
  EXPECT_NE(swept.out.find("kept   lane-a           (named — persists until `varn lane rm`)"),
            std::string::npos)
      << swept.out;
  expect_ok(r.s.run({"lane", "rm", "dock"}), reaped_text("lane-a", a));
}

TEST(LanesByHand, AnotherRepositorysLaneAtTheRegistryPathKeepsEveryFile) {
  ReapRepo r;
  // This repository's lane-x is deleted by hand and another repository spawns its own lane-x at
  // the same place.
  const fs::path spot = r.spawn("spot");
  fs::remove_all(spot);
  const fs::path other = r.s.work().parent_path() / "other";
  r.s.make_dir(other);
  EXPECT_EQ(r.s.run({"init", "--identity", "bob"}, {}, other).status, 0);
  r.s.write_file(other / "theirs.txt", "theirs\n");
  EXPECT_EQ(r.s.run({"new", "-m", "theirs"}, {}, other).status, 0);
  EXPECT_EQ(r.s.run({"lane", "new", "--at", "../spot"}, {}, other).status, 0);
  r.s.write_file(spot / "their-wip.txt", "their unrecorded work\n");
  r.s.write_file(".varn/lanes/spot/landed", "");
  r.s.write_file("a.txt", "edited\n");

  expect_refused(r.s.run({"lane", "take", "spot", "a.txt"}),
                 refusal("lane 'spot' has no live directory at " + spot.string() +
                         " — reap it (`varn lane rm spot`) or re-spawn it"));
  expect_refused(r.s.run({"lane", "rm", "spot"}),
                 refusal(not_the_lane_text(spot, "spot", kOtherStore)));
  expect_ok(r.s.run({"lane", "gc"}), "FAILED spot             — " +
                                         not_the_lane_text(spot, "spot", kOtherStore) +
                                         "\n\n(this session: 'agent-1')\n");
  EXPECT_EQ(r.s.read_file(spot / "their-wip.txt"), "their unrecorded work\n");
  EXPECT_EQ(r.s.read_file(spot / "theirs.txt"), "theirs\n");
  EXPECT_FALSE(fs::exists(spot / "a.txt"));
  const Result listed = r.s.run({"lanes", "--porcelain"});
  EXPECT_EQ(tab_fields(listed.out).at(7), "-") << listed.out;  // unreadable, not that lane's state

  // The way out drops only this repository's entry; their lane goes on working.
  const Result dropped = r.s.run({"lane", "rm", "spot", "--deregister"});
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_FALSE(r.registered("spot"));
  EXPECT_EQ(r.s.run({"status"}, {}, spot).status, 0);
  EXPECT_EQ(r.s.read_file(spot / "their-wip.txt"), "their unrecorded work\n");
  EXPECT_TRUE(fs::exists(other / ".varn/lanes/spot"));
}

TEST(LanesByHand, MovedLanesKeepTheirFilesAndReRegisterWhereTheyNowAre) {
  ReapRepo r;
  const fs::path old_m = r.spawn("lane-m");
  const fs::path old_n = r.spawn("lane-n");
  const fs::path moved_m = r.s.work().parent_path() / "moved-m";
  const fs::path moved_n = r.s.work().parent_path() / "moved-n";
  fs::rename(old_m, moved_m);
  fs::rename(old_n, moved_n);
  r.s.write_file("a.txt", "edited\n");

  expect_refused(r.s.run({"lane", "take", "lane-m", "a.txt"}),
                 refusal("lane 'lane-m' has no live directory at " + old_m.string() +
                         " — reap it (`varn lane rm lane-m`) or re-spawn it"));
  const Result listed = r.s.run({"lanes", "--porcelain"});
  ASSERT_EQ(text_lines(listed.out).size(), 2u) << listed.out;
  for (const std::string& line : text_lines(listed.out)) EXPECT_EQ(tab_fields(line).at(7), "-");
  // Nothing stands at the registered paths any more: reaping one by `rm` and one by the sweep
  // deletes nothing and drops only the entries.
  expect_ok(r.s.run({"lane", "rm", "lane-m"}), reaped_text("lane-m", old_m));
  r.s.write_file(".varn/lanes/lane-n/landed", "");
  expect_ok(r.s.run({"lane", "gc"}),
            "reaped lane-n           (landed)\n\n(this session: 'agent-1')\n");
  for (const fs::path& moved : {moved_m, moved_n}) {
    EXPECT_EQ(r.s.read_file(moved / "wip.txt"), "unrecorded\n") << moved;
    EXPECT_EQ(r.s.read_file(moved / "a.txt"), "a\n") << moved;
  }

  // The next verb run in a moved lane finds it working and registers it at its new place.
  const Result status = r.s.run({"status"}, {}, moved_m);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(r.s.read_file(".varn/lanes/lane-m/path"), fs::canonical(moved_m).string());
  const Result taken = r.s.run({"lane", "take", "lane-m", "a.txt"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(r.s.read_file(moved_m / "a.txt"), "edited\n");
}

}  // namespace
}  // namespace varn::test
