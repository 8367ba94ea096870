#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/lane_fixture.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The lane tests' primary, with readers of its registry entries.
struct LaneRepo : LanePrimary {
  std::string entry(std::string_view id, std::string_view file) const {
    return s.read_file(fs::path(".varn/lanes") / id / file);
  }
  bool entry_has(std::string_view id, std::string_view file) const {
    return fs::exists(s.work() / ".varn/lanes" / id / file);
  }
  // The lane id the porcelain row of `lane new` names.
  static std::string porcelain_id(const Result& r) {
    const std::vector<std::string> lines = text_lines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
    return lines.empty() ? "" : tab_fields(lines.front()).at(1);
  }
};

std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LaneNew, SpawnsASealedLaneBesideThePrimaryOwnedByThisSession) {
  LaneRepo repo;
  const Result r = repo.s.run({"lane", "new"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = word_after(r.out, "lane '", 11);
  ASSERT_TRUE(std::regex_match(id, std::regex("lane-[0-9a-f]{6}"))) << r.out;
  const fs::path dir = repo.lanes / id;
  expect_ok(r, "lane '" + id + "' at " + dir.string() +
                   " — sealed over this repo's store, born at the finalized tip\n"
                   "  hold: every Internal key, no Restricted key — restricted paths are absent "
                   "from its tree (`varn lane new --hold-restricted` overrides)\n"
                   "  ephemeral — `varn lane gc` reaps it once it lands or goes stale; `varn lane "
                   "name <n>` (inside it) keeps it\n"
                   "  session 'agent-1' — `varn lane rm`/`gc` from another session will refuse "
                   "it (#532)\n");

  // The registry entry: canonical path, the clock as heartbeat, the owner; no name, no hold.
  EXPECT_EQ(dir_names(repo.s.work() / ".varn/lanes" / id),
            (std::vector<std::string>{"heartbeat", "owner", "path"}));
  EXPECT_EQ(repo.entry(id, "path"), dir.string());
  EXPECT_EQ(repo.entry(id, "heartbeat"), kFixedClock);
  EXPECT_EQ(repo.entry(id, "owner"), "agent-1");
  // The lane's pointers, and the fork point's tree without the restricted path.
  EXPECT_EQ(repo.s.read_file(dir / ".varn/store"),
            (fs::canonical(repo.s.work()) / ".varn").string());
  EXPECT_EQ(repo.s.read_file(dir / ".varn/lane-id"), id);
  EXPECT_EQ(dir_names(dir), (std::vector<std::string>{".varn", ".varnattributes", "a.txt"}));
  EXPECT_EQ(repo.s.read_file(dir / "a.txt"), "a\n");
  const std::string base = logged_versions(repo.s).at("base").version;
  EXPECT_EQ(repo.s.read_file(dir / ".varn/tip").size(), 32u);

  // The spawn is one operation of the primary's log.
  const Result ops = repo.s.run({"op", "log"});
  EXPECT_NE(ops.out.find("lane new    spawn lane " + id + " (session agent-1)"), std::string::npos)
      << ops.out;

  // The lane works over the shared store: a change recorded in it is the primary's to see.
  repo.s.write_file(dir / "b.txt", "b\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "in the lane"}, {}, dir).status, 0);
  const Result rows = repo.s.run({"lanes", "--porcelain"});
  EXPECT_EQ(tab_fields(text_lines(rows.out).at(0)).at(1), id);
  EXPECT_EQ(repo.s.run({"verify"}).status, 0);
  EXPECT_EQ(logged_versions(repo.s).at("base").version, base);
}

TEST(LaneNew, WithoutASessionLabelTheDerivedIdIsRecordedAndTheHintShown) {
  LaneRepo repo;
  repo.s.unset_env("VARN_SESSION");
  const Result r = repo.s.run({"lane", "new"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = word_after(r.out, "lane '", 11);
  const std::string session = word_after(r.out, "session '", 14);
  EXPECT_TRUE(std::regex_match(session, std::regex("session-[0-9a-f]{6}"))) << r.out;
  EXPECT_EQ(repo.entry(id, "owner"), session);
  EXPECT_NE(r.out.find("  session '" + session +
                       "' — `varn lane rm`/`gc` from another session will refuse it (#532); "
                       "export $VARN_SESSION to a stable label so your own later runs match it\n"),
            std::string::npos)
      << r.out;
  // Set to blanks, the label is derived but the variable is set: no hint.
  repo.s.set_env("VARN_SESSION", "  ");
  const Result blank = repo.s.run({"lane", "new"});
  EXPECT_EQ(blank.out.find("export $VARN_SESSION"), std::string::npos) << blank.out;
}

TEST(LaneNew, AHeldRestrictedNamedLaneInTheMachineShapes) {
  LaneRepo repo;
  const Result r =
      repo.s.run({"lane", "new", "--hold-restricted", "--name", "keep", "--porcelain"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = LaneRepo::porcelain_id(r);
  const fs::path dir = repo.lanes / id;
  const std::vector<std::string> row = tab_fields(text_lines(r.out).at(0));
  const std::string tip = row.at(4);
  EXPECT_EQ(r.out, "L\t" + id + "\tkeep\t" + dir.string() + "\t" + tip + "\t" + row.at(5) +
                       "\t-\tclean\t0\tunsealed\n");
  EXPECT_EQ(tip.size(), 64u);
  EXPECT_EQ(repo.entry(id, "name"), "keep");
  EXPECT_EQ(repo.entry(id, "hold-restricted"), "1");
  // Its hold carries the restricted key: the restricted path is written.
  EXPECT_EQ(repo.s.read_file(dir / "secret.txt"), "classified\n");

  const Result human = repo.s.run({"lane", "new", "--hold-restricted", "--name", "kept"});
  ASSERT_EQ(human.status, 0) << human.err;
  const std::vector<std::string> lines = text_lines(human.out);
  ASSERT_EQ(lines.size(), 4u) << human.out;
  EXPECT_EQ(lines.at(1),
            "  UNSEALED (--hold-restricted) — its hold carries this repo's restricted keys; `varn "
            "lanes` marks it so a second agent can see what it stands next to");
  EXPECT_EQ(lines.at(2), "  named 'kept' — persists until `varn lane rm kept`");

  const Result json = repo.s.run({"lane", "new", "--json", "--porcelain"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(std::regex_match(
      json.out, std::regex("\\{\"contract\":14,\"lanes\":\\[\\{\"id\":\"lane-[0-9a-f]{6}\","
                           "\"name\":null,\"path\":\"[^\"]+\",\"tip\":\"" +
                           tip +
                           "\",\"change\":\"[0-9a-f]{32}\",\"pr\":null,\"dirty\":false,"
                           "\"heartbeat_age\":0,\"landed\":false,\"stale\":false,"
                           "\"unsealed\":false\\}\\]\\}\n")))
      << json.out;
}

TEST(LaneNew, TicketHandlesClaimTheirTicket) {
  LaneRepo repo;
  const auto spawn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"lane", "new"});
    args.push_back("--porcelain");
    return LaneRepo::porcelain_id(repo.s.run(args));
  };
  EXPECT_EQ(spawn({"--ticket", "#232"}), "t232");
  EXPECT_EQ(spawn({"--ticket", "kmpqrstu"}), "kmpqrstu");

  const auto before = store_file_bytes(repo.s.work());
  const std::string claim =
      "lane 't232' already claims this ticket (yours) — refusing to spawn a second one.\n"
      "  a repeated `--ticket` is nearly always a repeated command, not a second slice of work, "
      "and the spawn would hand you 't232-2' while 't232' kept the claim.\n"
      "  work in it:      " +
      (repo.lanes / "t232").string() +
      "\n"
      "  retire it:       varn lane rm t232\n"
      "  really want two: varn lane new --ticket 232 --again";
  expect_refused(repo.s.run({"lane", "new", "--ticket", "##232"}), refusal(claim));
  EXPECT_EQ(store_file_bytes(repo.s.work()), before);
  // Another session's claimant names its owner; a ticket id is retried as itself.
  repo.s.set_env("VARN_SESSION", "agent-2");
  const Result other = repo.s.run({"lane", "new", "--ticket", "kmpqrstu"});
  EXPECT_NE(other.err.find("lane 'kmpqrstu' already claims this ticket (owned by 'agent-1', not "
                           "this session)"),
            std::string::npos)
      << other.err;
  EXPECT_NE(other.err.find("really want two: varn lane new --ticket kmpqrstu --again"),
            std::string::npos);

  EXPECT_EQ(spawn({"--ticket", "232", "--again"}), "t232-2");
  EXPECT_EQ(spawn({"--ticket", "232", "--again"}), "t232-3");
  // A landed claimant no longer holds the ticket.
  repo.s.write_file(".varn/lanes/t232/landed", "");
  EXPECT_EQ(spawn({"--ticket", "232"}), "t232-4");
}

TEST(LaneNew, AtNamesTheLaneAfterItsDirectoryWhenItCan) {
  LaneRepo repo;
  const Result named = repo.s.run({"lane", "new", "--at", "../elsewhere/feature-x", "--porcelain"});
  ASSERT_EQ(named.status, 0) << named.err;
  const fs::path feature = fs::canonical(repo.s.work()).parent_path() / "elsewhere/feature-x";
  EXPECT_EQ(LaneRepo::porcelain_id(named), "feature-x");
  EXPECT_EQ(tab_fields(named.out).at(3), feature.string());
  EXPECT_EQ(repo.s.read_file(feature / ".varn/lane-id"), "feature-x");
  // Not a dock name: a minted id, the directory as given.
  const Result dotted = repo.s.run({"lane", "new", "--at", "../elsewhere/x.y", "--porcelain"});
  EXPECT_TRUE(std::regex_match(LaneRepo::porcelain_id(dotted), std::regex("lane-[0-9a-f]{6}")));
  // Nor is a name that would read as a flag wherever the lane is named.
  const Result dashed = repo.s.run({"lane", "new", "--at", "../elsewhere/-x", "--porcelain"});
  EXPECT_TRUE(std::regex_match(LaneRepo::porcelain_id(dashed), std::regex("lane-[0-9a-f]{6}")));
  // An empty directory is a fine place; a taken name gets the suffix.
  repo.s.make_dir("../empty/feature-x");
  const Result again = repo.s.run({"lane", "new", "--at", "../empty/feature-x", "--porcelain"});
  EXPECT_EQ(LaneRepo::porcelain_id(again), "feature-x-2");
}

TEST(LaneNew, RefusalsWriteNothing) {
  LaneRepo repo;
  repo.s.write_file("../full/notes.txt", "mine\n");
  const std::string inside = (fs::canonical(repo.s.work()) / "sub/lane").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--ticket", "main"}, "lane handle: 'main' is the default dock — it always exists"},
      {{"--ticket", "a.b"},
       "lane handle: invalid dock name 'a.b' — use only letters, digits, "
       "'-' and '_'"},
      {{"--name", "main"}, "'main' is the default dock — it always exists"},
      {{"--name", "a\x1b[31m"},
       "invalid dock name 'a\xe2\x90\x9b[31m' — use only letters, digits, '-' and '_'"},
      // No verb could name a lane whose id reads as a flag.
      {{"--ticket", "-x"},
       "lane handle: '-x' starts with '-', which would read as a flag wherever the lane is named"},
      {{"--at", "."}, ". is already a varn position (its .varn exists)"},
      {{"--at", ".."},
       ".. already holds files — a lane's directory holds the lane alone, and `varn lane rm` "
       "deletes everything in it; pick a new or empty directory"},
      {{"--at", "../full"},
       "../full already holds files — a lane's directory holds the lane alone, and `varn lane "
       "rm` deletes everything in it; pick a new or empty directory"},
      {{"--at", "sub/lane"},
       "a lane cannot live inside the primary's working tree (" + inside +
           ") — pick a sibling directory (the default is <repo>-lanes/)"},
      // Judged where the lane would really be: past a directory still to be made, and through
      // a link.
      {{"--at", "nothere/../.."},
       "nothere/../.. already holds files — a lane's directory holds the lane alone, and `varn "
       "lane rm` deletes everything in it; pick a new or empty directory"},
      {{"--at", "../full-link"},
       "../full-link already holds files — a lane's directory holds the lane alone, and `varn "
       "lane rm` deletes everything in it; pick a new or empty directory"},
      // Paths the registry could not give back.
      {{"--at", "../sp "},
       "../sp  cannot hold a lane: its path ends in white space, and the lane registry keeps a "
       "lane's path as trimmed UTF-8 text — pick another directory"},
      {{"--at", "../bad\xff"},
       "../bad\xef\xbf\xbd cannot hold a lane: its path is not UTF-8, and the lane registry "
       "keeps a lane's path as trimmed UTF-8 text — pick another directory"},
  };
  fs::create_directory_symlink("full", repo.s.work() / "../full-link");
  const auto before = store_file_bytes(repo.s.work());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lane", "new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_refused(repo.s.run(args), refusal(c.message));
    EXPECT_EQ(store_file_bytes(repo.s.work()), before) << c.args.back();
  }
  // The directory made for the refused lane inside the primary is gone again.
  EXPECT_FALSE(fs::exists(repo.s.work() / "sub"));
  EXPECT_FALSE(fs::exists(repo.s.work() / "nothere"));
  EXPECT_FALSE(fs::exists(repo.s.work() / "../sp "));
  EXPECT_FALSE(fs::exists(repo.lanes));
  EXPECT_EQ(repo.s.read_file("../full/notes.txt"), "mine\n");

  // A name another lane has as its id or its name.
  const std::string first =
      LaneRepo::porcelain_id(repo.s.run({"lane", "new", "--name", "keep", "--porcelain"}));
  for (const std::string& taken : {std::string("keep"), first}) {
    expect_refused(repo.s.run({"lane", "new", "--name", taken}),
                   refusal("lane name '" + taken + "' is taken (by lane '" + first + "')"));
  }
  // Inside another lane's directory, or its store pointer's directory: that lane's removal
  // would delete this one.
  for (const std::string& at : {first + "/inner", first + "/.varn/inner"}) {
    expect_refused(repo.s.run({"lane", "new", "--at", (repo.lanes / at).string()}),
                   refusal((repo.lanes / at).string() + " lies inside another varn position (" +
                           (repo.lanes / first).string() +
                           ") — removing that one would delete this lane with it; pick a "
                           "directory outside it"));
  }
  // Inside a lane.
  expect_refused(repo.s.run({"lane", "new"}, {}, repo.lanes / first),
                 refusal("`varn lane new` must run from the primary directory — this is lane '" +
                         first + "', which owns only its own position (ADR 0034)"));
}

// The spawn registers the lane before it makes anything at the lane's place. Refused after that
// (here by the save that retries a stopped burn, whose target sits inside a pack), it takes back
// its folder and its registry entry: no lane is listed, and the name stays free.
TEST(LaneNew, ARefusalAfterRegisteringLeavesNoLaneBehind) {
  LaneRepo repo;
  ASSERT_EQ(repo.s.run({"gc", "--pack"}).status, 0);
  const Result burn = repo.s.run({"burn", "a.txt"});
  ASSERT_EQ(burn.status, 1);
  ASSERT_NE(burn.err.find("its ciphertext is inside a pack"), std::string::npos) << burn.err;

  const Result refused = repo.s.run({"lane", "new", "--name", "ln"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("its ciphertext is inside a pack"), std::string::npos) << refused.err;
  EXPECT_EQ(repo.s.run({"lanes", "--porcelain"}).out, "");
  EXPECT_TRUE(!fs::exists(repo.s.work() / ".varn/lanes") ||
              fs::is_empty(repo.s.work() / ".varn/lanes"));
  EXPECT_TRUE(!fs::exists(repo.lanes) || fs::is_empty(repo.lanes));

  ASSERT_EQ(repo.s.run({"gc", "--pack"}).status, 0);
  ASSERT_EQ(repo.s.run({"burn", "a.txt"}).status, 0);
  const Result spawned = repo.s.run({"lane", "new", "--name", "ln"});
  EXPECT_EQ(spawned.status, 0) << spawned.err;
}

// A named spawn killed before its lane is whole leaves the lane registered under its name,
// early (before the lane's own `.varn`) or late (while its tree is written, or with the lane
// whole but its spawn not yet done). Run again, the spawn says whose the name is and the command
// that reaps it; after that the name is free again.
TEST(LaneNew, ANamedSpawnKilledPartWaySaysHowToReapItsLane) {
  const std::vector<std::string> spawn = {"lane", "new", "--name", "ln"};
  const std::pair<const char*, const char*> kills[] = {
      {"lane: mkdir .varn", "/.varn"},
      {"tree: write", "/a.txt"},
      {"lanes: unmark spawn", "/spawning"},
  };
  for (const auto& [label, detail] : kills) {
    SCOPED_TRACE(label);
    const std::size_t step = lane_step_of(spawn, label, detail);
    if (step == 0) GTEST_SKIP() << "this build has no crash points";

    LaneRepo repo;
    repo.s.set_env("VARN_CRASH_AT", std::to_string(step));
    EXPECT_NE(repo.s.run(spawn).status, 0);
    repo.s.unset_env("VARN_CRASH_AT");
    const std::vector<std::string> ids = dir_names(repo.s.work() / ".varn/lanes");
    ASSERT_EQ(ids.size(), 1u);
    const std::string& id = ids.front();

    expect_refused(repo.s.run(spawn),
                   refusal("lane name 'ln' is taken by lane '" + id + "', whose directory " +
                           (repo.lanes / id).string() +
                           " is missing or half made — reap it with `varn lane rm " + id +
                           "`, then run this again"));
    const Result reaped = repo.s.run({"lane", "rm", id});
    EXPECT_EQ(reaped.status, 0) << reaped.err;
    EXPECT_FALSE(fs::exists(repo.lanes / id));
    const Result spawned = repo.s.run(spawn);
    EXPECT_EQ(spawned.status, 0) << spawned.err;
    // Finished, the lane is one its user has: the name is plainly taken.
    expect_refused(repo.s.run(spawn),
                   refusal("lane name 'ln' is taken (by lane '" +
                           LaneRepo::porcelain_id(repo.s.run({"lanes", "--porcelain"})) + "')"));
  }
}

// What someone puts at the lane's place, or into its fresh folder, while the spawn runs between
// its checks and the folder's making is never written over, taken into the lane (where `lane rm`
// would delete it) nor removed: the spawn refuses naming the place and takes back only what it
// made, its registration included. Each spawn is stopped just before the step named and the
// thing is put there meanwhile.
TEST(LaneNew, WhatAppearsAtTheLanesPlaceMeanwhileIsLeftAlone) {
  const std::string appeared =
      "create ../place: something was put there while the lane was being made — it is left as it "
      "is; pick another directory";
  const std::string filled =
      "../place changed while the lane was being made (something else was put in it) — it is "
      "left as it is; pick another directory";
  struct Case {
    std::string what;
    bool stood;  // the user made ../place, empty, before the spawn
    std::string label, detail, meanwhile, message;
    std::vector<std::pair<std::string, std::string>> kept;  // file under ../ and its bytes
  };
  const Case cases[] = {
      {"a file at the place",
       false,
       "lane: mkdir",
       "/place",
       "echo mine > ../place",
       appeared,
       {{"place", "mine\n"}}},
      {"a folder with a file at the place",
       false,
       "lane: mkdir",
       "/place",
       "mkdir ../place && echo mine > ../place/mine.txt",
       appeared,
       {{"place/mine.txt", "mine\n"}}},
      {"a file in the new folder",
       false,
       "lane: mkdir .varn",
       "/place/.varn",
       "echo mine > ../place/mine.txt",
       filled,
       {{"place/mine.txt", "mine\n"}}},
      {"a file in the folder the user named",
       true,
       "lane: mkdir .varn",
       "/place/.varn",
       "echo mine > ../place/mine.txt",
       filled,
       {{"place/mine.txt", "mine\n"}}},
      {"a .varn linked elsewhere in the new folder",
       false,
       "lane: mkdir .varn",
       "/place/.varn",
       "mkdir ../outside && echo mine > ../outside/mine.txt && ln -s ../outside ../place/.varn",
       "../place changed while the lane was being made (its .varn appeared) — it is left as it is",
       {{"outside/mine.txt", "mine\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto prepare = [&c](const Session& s) {
      if (c.stood) s.make_dir("../place");
    };
    const std::size_t step =
        lane_step_of({"lane", "new", "--at", "../place"}, c.label, c.detail, prepare);
    if (step == 0) GTEST_SKIP() << "this build has no crash points";

    LaneRepo repo;
    prepare(repo.s);
    const Result raced = run_stopped_at(repo.s, step, "lane new --at ../place", c.meanwhile);
    EXPECT_EQ(raced.out, "exit 1\n");
    EXPECT_EQ(raced.err, refusal(c.message));
    for (const auto& [file, bytes] : c.kept) {
      EXPECT_EQ(repo.s.read_file("../" + file), bytes) << file;
    }
    // Only the thing put there: no `.varn` of the spawn's, nothing else of its own.
    const fs::path place = repo.s.work() / "../place";
    if (fs::is_directory(fs::symlink_status(place))) {
      EXPECT_EQ(dir_names(place).size(), 1u);
    }
    if (c.what.find(".varn linked") != std::string::npos) {
      EXPECT_EQ(dir_names(repo.s.work() / "../outside"), std::vector<std::string>{"mine.txt"});
    }
    EXPECT_EQ(repo.s.run({"lanes", "--porcelain"}).out, "");
    EXPECT_TRUE(dir_names(repo.s.work() / ".varn/lanes").empty());
  }
}

TEST(LaneNew, NeedsAKeyAndSomethingRecorded) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  expect_refused(s.run({"lane", "new"}),
                 refusal("nothing to fork yet — record a change first (`varn new`)"));
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  fs::rename(s.work() / ".varn/id", s.work() / "../id");
  fs::rename(s.work() / ".varn/id.pub", s.work() / "../id.pub");
  expect_refused(s.run({"lane", "new"}),
                 refusal("lanes require a keyed repo — only signed changes cross the seal; run "
                         "`varn keygen` first"));
}

TEST(LaneNew, UncapturedPrimaryEditsAreRecordedFirstAndStayOutOfTheLane) {
  LaneRepo repo;
  repo.s.write_file("a.txt", "edited\n");
  ASSERT_EQ(repo.s.run({"describe", "-m", "wip"}).status, 0);
  repo.s.write_file("a.txt", "edited again\n");
  const auto working_line = [&] {
    for (const std::string& line : text_lines(repo.s.run({"log", "--porcelain"}).out)) {
      if (line.starts_with("~")) return tab_fields(line);
    }
    return std::vector<std::string>{};
  };
  const std::vector<std::string> before = working_line();
  ASSERT_FALSE(before.empty());
  const Result r = repo.s.run({"lane", "new", "--porcelain"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = LaneRepo::porcelain_id(r);
  // The lane is born at the finalized tip, not at the working change.
  EXPECT_EQ(repo.s.read_file(repo.lanes / id / "a.txt"), "a\n");
  EXPECT_EQ(tab_fields(r.out).at(4), logged_versions(repo.s).at("base").version);
  // The primary's edit was recorded into its working change (a new version of the same change)
  // before the spawn.
  const std::vector<std::string> after = working_line();
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.at(1), before.at(1));
  EXPECT_EQ(after.at(2), before.at(2));
  EXPECT_EQ(repo.s.read_file("a.txt"), "edited again\n");
}

TEST(LaneNew, TwoLanesRecordAtOnceOverTheOneStore) {
  LaneRepo repo;
  std::vector<fs::path> dirs;
  for (const std::string name : {"one", "two"}) {
    const Result r = repo.s.run({"lane", "new", "--name", name, "--porcelain"});
    ASSERT_EQ(r.status, 0) << r.err;
    dirs.push_back(repo.lanes / LaneRepo::porcelain_id(r));
  }
  std::vector<std::thread> runners;
  std::vector<std::vector<int>> statuses(dirs.size());
  for (std::size_t k = 0; k < dirs.size(); ++k) {
    runners.emplace_back([&, k] {
      for (int i = 1; i <= 5; ++i) {
        repo.s.write_file(dirs[k] / "f.txt", std::to_string(i));
        statuses[k].push_back(
            repo.s
                .run({"new", "-m", "lane " + std::to_string(k) + " step " + std::to_string(i)}, {},
                     dirs[k])
                .status);
      }
    });
  }
  for (std::thread& t : runners) t.join();
  for (const auto& lane : statuses) EXPECT_EQ(lane, (std::vector<int>{0, 0, 0, 0, 0}));
  for (std::size_t k = 0; k < dirs.size(); ++k) {
    const Result log = repo.s.run({"log", "--porcelain"}, {}, dirs[k]);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_NE(log.out.find("\tlane " + std::to_string(k) + " step " + std::to_string(i) + "\n"),
                std::string::npos)
          << log.out;
    }
  }
  const Result verify = repo.s.run({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_FALSE(fs::exists(repo.s.work() / ".varn/store.lock"));
}

}  // namespace
}  // namespace varn::test
