/*
 * Runs `varn lanes` and its other spellings against a scratch repository and compares the human,
 * porcelain and JSON listings with the lanes really spawned. Most tests spawn through ListedRepo,
 * take the id, path, tip and change from the row the spawn prints, then alter the registry entry
 * under `.varn/lanes/<id>` or the lane's directory by hand and list again. Spawn and listing share
 * one porcelain layout, read here by position: 1 id, 2 name, 3 path, 4 tip, 5 change, 6 pull
 * request, 7 dirt, 8 heartbeat age, 9 flags.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/lane_fixture.hpp"
#include "varn-core/store/position_files.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Follows the last row of a human listing; the leading newline makes the blank line between them.
// An empty listing prints its hint without this footer.
constexpr std::string_view kFooter =
    "\n* = spawned by this session ('agent-1'); reaping anything else needs `--reap-others`\n";

// The lane tests' primary; its lanes are spawned by the sessions the tests name, and listed by
// "agent-1".
struct ListedRepo : LanePrimary {
  // Spawns a lane as the session, returning its porcelain row's fields.
  std::vector<std::string> spawn(std::string_view session, std::vector<std::string> args = {}) {
    // The session is switched for the spawn alone and put back before the row is parsed: the `*`,
    // the `mine` flag and the footer all depend on "agent-1" being the one that lists.
    s.set_env("VARN_SESSION", std::string(session));
    args.insert(args.begin(), {"lane", "new"});
    args.push_back("--porcelain");
    const Result r = s.run(args);
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(r.status, 0) << r.err;
    // at() throws when the spawn printed no row, so a failed spawn ends the test here instead of
    // reading past the end.
    return tab_fields(text_lines(r.out).at(0));
  }
};

TEST(LanesList, AnEmptyRegistryInEveryShapeAndSpelling) {
  ListedRepo repo;
  for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
           {"lanes"}, {"lane"}, {"lane", "list"}, {"lane", "ls"}}) {
    std::vector<std::string> human = verb;
    expect_ok(repo.s.run(human), "no lanes  (spawn one with `varn lane new`)\n");
    std::vector<std::string> porcelain = verb;
    porcelain.push_back("--porcelain");
    // No lanes means no output at all in porcelain; the hint belongs to the human form only.
    expect_ok(repo.s.run(porcelain), "");
    std::vector<std::string> json = verb;
    json.push_back("--json");
    expect_ok(repo.s.run(json), "{\"contract\":14,\"lanes\":[]}\n");
  }
}

// The session never runs `init`, so the sub-verb has to be judged before a repository is looked
// for.
TEST(LanesList, UnknownSubVerbsAreNamedEvenOutsideARepository) {
  Session s;
  expect_refused(
      s.run({"lane", "frobnicate"}),
      refusal("unknown lane subcommand 'frobnicate'\n\nusage: varn lane new [--ticket "
              "<ticket-id>] [--name <n>] [--at <dir>] | list | take <id-or-name> <path>... | "
              "name <n> | rm <id-or-name> [--reap-others] [--deregister] | gc [--stale-hours "
              "<h>] [--reap-others]"));
  // A value of a leaf's value flag is not the sub-verb.
  const Result listed = s.run({"lane", "--name", "frobnicate"});
  // Only the absence of this message is checked; the status and the rest of the error are left
  // open.
  EXPECT_EQ(listed.err.find("unknown lane subcommand"), std::string::npos) << listed.err;
}

TEST(LanesList, RowsShowOwnershipTheHoldAndTheDirt) {
  ListedRepo repo;
  const std::vector<std::string> mine = repo.spawn("agent-1", {"--name", "keep"});
  const std::vector<std::string> theirs = repo.spawn("agent-2", {"--hold-restricted"});
  const std::vector<std::string> nobody = repo.spawn("agent-3");
  // Without its owner file the lane stays registered but reads as `unowned`, with no session
  // named.
  fs::remove(repo.s.work() / ".varn/lanes" / nobody.at(1) / "owner");
  // An edit inside one lane; the sealed lanes lack the restricted file and are still clean.
  repo.s.write_file(fs::path(theirs.at(3)) / "a.txt", "edited\n");
  // Guards the clean rows below: they show that a withheld file is not counted as a deletion only
  // if the file really is missing here.
  ASSERT_FALSE(fs::exists(fs::path(mine.at(3)) / "secret.txt"));

  // All three lanes fork from the same tip, so one abbreviation of 8 characters serves every row.
  const std::string tip8 = mine.at(4).substr(0, 8);
  std::vector<std::pair<std::string, std::string>> rows = {
      {mine.at(1), "* " + mine.at(1) + "      keep             " + mine.at(3) + "  tip " + tip8 +
                       "  (heartbeat 0s ago)  [mine]\n"},
      {theirs.at(1), "  " + theirs.at(1) + "      (unnamed)        " + theirs.at(3) + "  tip " +
                         tip8 + "  (heartbeat 0s ago)  [dirty, UNSEALED, session agent-2]\n"},
      {nobody.at(1), "  " + nobody.at(1) + "      (unnamed)        " + nobody.at(3) + "  tip " +
                         tip8 + "  (heartbeat 0s ago)  [unowned]\n"},
  };
  // Rows are listed by id, and the ids are known only after the spawns, so the expected lines are
  // sorted by id as well.
  std::sort(rows.begin(), rows.end());
  std::string human;
  for (const auto& [id, line] : rows) human += line;
  expect_ok(repo.s.run({"lanes"}), human + std::string(kFooter));

  const Result porcelain = repo.s.run({"lane", "list", "--porcelain"});
  ASSERT_EQ(porcelain.status, 0);
  for (const std::string& line : text_lines(porcelain.out)) {
    const std::vector<std::string> f = tab_fields(line);
    ASSERT_EQ(f.size(), 10u) << line;
    const bool dirty = f.at(1) == theirs.at(1);
    EXPECT_EQ(f.at(7), dirty ? "dirty" : "clean") << line;
    // Porcelain flags leave ownership out: the lane spawned by this session and the unowned one
    // both read `-`.
    EXPECT_EQ(f.at(9), dirty ? "unsealed" : "-") << line;
    EXPECT_EQ(f.at(4), mine.at(4));
    EXPECT_EQ(f.at(5).size(), 32u);
  }
  const Result json = repo.s.run({"lanes", "--json"});
  EXPECT_NE(
      json.out.find("\"id\":\"" + theirs.at(1) + "\",\"name\":null,\"path\":\"" + theirs.at(3) +
                    "\",\"tip\":\"" + mine.at(4) + "\",\"change\":\"" + theirs.at(5) +
                    "\",\"pr\":null,\"dirty\":true,\"heartbeat_age\":0,\"landed\":false,"
                    "\"stale\":false,\"unsealed\":true}"),
      std::string::npos)
      << json.out;
}

// The limit is exclusive: 86,400 seconds, exactly one day, is not stale, and 86,401 is. A named
// lane is exempt even at 900,000 seconds, over ten days.
TEST(LanesList, StaleOnlyWhenUnnamedAndSilentForMoreThanADay) {
  ListedRepo repo;
  const std::string clock(kFixedClock);
  const std::uint64_t now = std::stoull(clock);
  struct Case {
    std::vector<std::string> args;
    std::uint64_t age;
    std::string flags;
  };
  const Case cases[] = {
      {{}, 86'400, "-"},
      {{}, 86'401, "stale"},
      {{"--name", "kept"}, 900'000, "-"},
  };
  // Rows come back in id order, not spawn order, so each is matched to its case through its id.
  // The pointers stay valid because `cases` outlives the map.
  std::map<std::string, const Case*> by_id;
  for (const Case& c : cases) {
    const std::string id = repo.spawn("agent-1", c.args).at(1);
    repo.s.write_file(fs::path(".varn/lanes") / id / "heartbeat", std::to_string(now - c.age));
    by_id[id] = &c;
  }
  for (const std::string& line : text_lines(repo.s.run({"lanes", "--porcelain"}).out)) {
    const std::vector<std::string> f = tab_fields(line);
    const Case& c = *by_id.at(f.at(1));
    EXPECT_EQ(f.at(8), std::to_string(c.age));
    EXPECT_EQ(f.at(9), c.flags) << line;
  }
  const Result human = repo.s.run({"lanes"});
  // 86,401 seconds is shown in whole days, as `1d`. Unlike porcelain, the human row puts `mine`
  // beside `stale`.
  EXPECT_NE(human.out.find("(heartbeat 1d ago)  [stale, mine]\n"), std::string::npos) << human.out;
}

TEST(LanesList, APullRequestFromThePrMap) {
  ListedRepo repo;
  const std::vector<std::string> lane = repo.spawn("agent-1");
  // Two lines carry this lane's change and the third is malformed. The listing shows 41, from the
  // first line, and the others neither replace it nor make the command fail.
  repo.s.write_file(".varn/git-mirror/pr-map", lane.at(5) + " lane-branch 41\n" + lane.at(5) +
                                                   " other 42 open extra\nnot a line\n");
  EXPECT_NE(repo.s.run({"lanes"}).out.find("[PR #41, mine]"), std::string::npos);
  EXPECT_EQ(tab_fields(text_lines(repo.s.run({"lanes", "--porcelain"}).out).at(0)).at(6), "41");
  EXPECT_NE(repo.s.run({"lanes", "--json"}).out.find("\"pr\":41,"), std::string::npos);
}

// Registry files anyone can edit: a name or owner holding control characters reaches the
// terminal caged and cannot split a porcelain row.
TEST(LanesList, EditedRegistryTextIsCagedAndCannotForgeARow) {
  ListedRepo repo;
  const std::vector<std::string> lane = repo.spawn("agent-1");
  const fs::path entry = fs::path(".varn/lanes") / lane.at(1);
  // Printed raw, the newline followed by `L` and a tab would start a second porcelain row, and the
  // escape would recolour the terminal.
  repo.s.write_file(entry / "name", "bad\x1b[31mname\tx\nL\tforged");
  repo.s.write_file(entry / "owner", "evil\x1b[2J");
  const Result human = repo.s.run({"lanes"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << human.out;
  // The escape byte comes out as the visible symbol U+241B, which leaves `[2J` as harmless plain
  // text.
  EXPECT_NE(human.out.find("session evil\xe2\x90\x9b[2J"), std::string::npos) << human.out;
  const std::vector<std::string> rows = text_lines(repo.s.run({"lanes", "--porcelain"}).out);
  ASSERT_EQ(rows.size(), 1u);
  // The name is dropped whole rather than cleaned up, and the row count above shows that it added
  // no line.
  EXPECT_EQ(tab_fields(rows.at(0)).at(2), "-");
}

// Three lanes are broken in different ways: directory deleted, directory renamed, and directory
// replaced by foreign content. A fourth, cut short during its spawn, follows further down.
TEST(LanesList, LaneDirectoriesChangedByHandAreUnreadableAndKeepTheirFiles) {
  ListedRepo repo;
  const std::vector<std::string> deleted = repo.spawn("agent-1");
  const std::vector<std::string> moved = repo.spawn("agent-1");
  const std::vector<std::string> replaced = repo.spawn("agent-1");
  fs::remove_all(deleted.at(3));
  const fs::path moved_to = repo.lanes.parent_path() / "moved-lane";
  fs::rename(moved.at(3), moved_to);
  // Another repository's lane of the same id now sits at the registered path.
  fs::remove_all(replaced.at(3));
  repo.s.write_file(fs::path(replaced.at(3)) / "their-work.txt", "not ours\n");
  repo.s.write_file(fs::path(replaced.at(3)) / ".varn/store", "/elsewhere/.varn");
  // The lane id matches the registry entry, so only the store path, which points elsewhere, tells
  // this directory from the registered lane.
  repo.s.write_file(fs::path(replaced.at(3)) / ".varn/lane-id", replaced.at(1));

  for (const std::string& line : text_lines(repo.s.run({"lanes", "--porcelain"}).out)) {
    const std::vector<std::string> f = tab_fields(line);
    // Tip, change and dirt are all reported as unknown; an unreadable lane must not pass for a
    // clean one.
    EXPECT_EQ(f.at(4), "-") << line;
    EXPECT_EQ(f.at(5), "-") << line;
    EXPECT_EQ(f.at(7), "-") << line;
  }
  const Result human = repo.s.run({"lanes"});
  EXPECT_NE(human.out.find("tip -  (heartbeat 0s ago)  [unreadable, mine]"), std::string::npos);
  EXPECT_NE(repo.s.run({"lanes", "--json"}).out.find("\"dirty\":null"), std::string::npos);
  EXPECT_EQ(repo.s.read_file(fs::path(replaced.at(3)) / "their-work.txt"), "not ours\n");
  EXPECT_EQ(repo.s.read_file(fs::path(replaced.at(3)) / ".varn/store"), "/elsewhere/.varn");

  // A spawn cut short before the lane first opened: its hold was never sealed and its tree
  // never written. Read with no key, every path would pass as withheld and the lane as clean.
  const std::vector<std::string> cut = repo.spawn("agent-1");
  for (const char* written : {"keyring", "escrow", "materialized-by", "next-change"}) {
    fs::remove_all(fs::path(cut.at(3)) / ".varn" / written);
  }
  for (const auto& file : fs::directory_iterator(cut.at(3))) {
    if (file.path().filename() != ".varn") fs::remove_all(file.path());
  }
  // What the spawn seeds before it writes the tree: every path of the fork point unwritten.
  core::StoreLayout cut_layout;
  // The store is the primary's while the position is the lane's own, so the list saved below lands
  // in the cut lane and not in the primary.
  cut_layout.store_dir = fs::canonical(repo.s.work()) / ".varn";
  cut_layout.position_dir = fs::path(cut.at(3)) / ".varn";
  ASSERT_TRUE(core::save_never_materialized(cut_layout, {".varnattributes", "a.txt", "secret.txt"}));
  for (const std::string& line : text_lines(repo.s.run({"lanes", "--porcelain"}).out)) {
    // The three broken lanes are still registered, so the row has to be picked out by id.
    if (tab_fields(line).at(1) == cut.at(1)) {
      EXPECT_EQ(tab_fields(line).at(7), "-") << line;
    }
  }
  // Its first capture records the work done in it, and no deletion of what it never held.
  repo.s.write_file(fs::path(cut.at(3)) / "n.txt", "n\n");
  const Result recorded = repo.s.run({"new", "-m", "in the cut lane"}, {}, cut.at(3));
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Result shown = repo.s.run({"show", "HEAD"}, {}, cut.at(3));
  EXPECT_NE(shown.out.find("n.txt"), std::string::npos) << shown.out;
  // a.txt is in the fork point but was never written here; its name in the change would mean that
  // its absence had been recorded as a deletion.
  EXPECT_EQ(shown.out.find("a.txt"), std::string::npos) << shown.out;

  // The moved lane still works where it went; its entry names where it was until dropped, and
  // its next open registers it afresh at its new place.
  repo.s.write_file(moved_to / "b.txt", "b\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "after the move"}, {}, moved_to).status, 0);
  // Dropping the stale entry comes first, because it still names the old place. The `status` run
  // from the new directory then has to write a fresh one, holding the canonical path.
  fs::remove_all(repo.s.work() / ".varn/lanes" / moved.at(1));
  ASSERT_EQ(repo.s.run({"status"}, {}, moved_to).status, 0);
  EXPECT_EQ(repo.s.read_file(fs::path(".varn/lanes") / moved.at(1) / "path"),
            fs::canonical(moved_to).string());
}

}  // namespace
}  // namespace varn::test
