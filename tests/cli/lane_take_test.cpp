// `varn lane take`: the primary's uncaptured edits copied into a lane, judged path by path, never
// over the lane's own unrecorded work and never a restricted path into a sealed lane.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Every file under a lane's working tree (not its `.varn`), with its bytes.
std::map<std::string, std::string> take_lane_files(const fs::path& lane) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(lane); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".varn") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[fs::relative(it->path(), lane).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A primary of alice whose finalized tip holds a.txt, b.txt and a `.varnattributes` restricting
// secret.txt to alice, and one sealed lane "lane-a" beside it, spawned by this session.
struct TakeRepo {
  Session s;
  fs::path lane;

  explicit TakeRepo(bool with_secret = false) {
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    s.write_file("b.txt", "b\n");
    if (with_secret) s.write_file("secret.txt", "recorded secret\n");
    s.write_file(".varnattributes", "secret.txt restricted=alice\n");
    const Result base = s.run({"new", "-m", "base"});
    EXPECT_EQ(base.status, 0) << base.err;
    lane = spawn("lane-a");
  }

  fs::path spawn(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"lane", "new", "--at", "../" + name};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result spawned = s.run(args);
    EXPECT_EQ(spawned.status, 0) << spawned.err;
    return fs::canonical(s.work().parent_path() / name);
  }

  Result take(const std::vector<std::string>& paths, const fs::path& cwd = {}) const {
    std::vector<std::string> args = {"lane", "take", "lane-a"};
    args.insert(args.end(), paths.begin(), paths.end());
    return s.run(args, {}, cwd);
  }

  std::string header() const { return "take into lane 'lane-a' (" + lane.string() + "):\n"; }
  std::string footer() const {
    return "the primary keeps its bytes — once the taken change lands unamended they read as "
           "covered and its next catch-up clears them without a signature (ADR 0058)\nname the "
           "work in the lane:  cd " +
           lane.string() + " && varn describe -m \"<subject>\"\n";
  }
};

const std::string kTaken = "taken";
const std::string kDeletion = "taken (deletion — the lane's copy was removed to match)";
const std::string kAlready = "already taken (lane and primary agree — no-op)";
const std::string kNothing =
    "nothing to take (content already landed or anchored — not uncaptured work)";
const std::string kLaneWork =
    "REFUSED — the lane holds its own unrecorded work here; an overlay would destroy it (capture "
    "it in the lane first, or take into another lane)";
const std::string kRestricted =
    "REFUSED — restricted path, and this lane is sealed (its hold carries no Restricted key, ADR "
    "0047)";

TEST(LaneTake, CopiesEditsAndDeletionsThenReadsAsAlreadyTaken) {
  TakeRepo r;
  r.s.write_file("a.txt", "edited\n");
  fs::remove(r.s.work() / "b.txt");
  r.s.write_file("c/new.txt", "new\n");
  expect_ok(r.take({"a.txt", "b.txt", "c/new.txt"}),
            r.header() + "  a.txt  " + kTaken + "\n  b.txt  " + kDeletion + "\n  c/new.txt  " +
                kTaken + "\n" + r.footer());
  EXPECT_EQ(take_lane_files(r.lane), (std::map<std::string, std::string>{
                                         {".varnattributes", "secret.txt restricted=alice\n"},
                                         {"a.txt", "edited\n"},
                                         {"c/new.txt", "new\n"}}));
  // A copy, never a move.
  EXPECT_EQ(r.s.read_file("a.txt"), "edited\n");
  EXPECT_EQ(r.s.read_file("c/new.txt"), "new\n");

  // Again, from a subdirectory, whose PATH reads relative to it: nothing left to do, and that
  // is success.
  const Result again = r.take({"new.txt", "../a.txt", "../b.txt"}, "c");
  EXPECT_EQ(again.out, r.header() + "  c/new.txt  " + kAlready + "\n  a.txt  " + kAlready +
                           "\n  b.txt  " + kAlready + "\n");
  EXPECT_EQ(again.status, 0) << again.err;
  const std::string ops = r.s.run({"op", "log"}).out;
  EXPECT_NE(ops.find("take 3 path(s) into lane lane-a"), std::string::npos) << ops;
  EXPECT_EQ(ops.find("take 0 path(s)"), std::string::npos) << ops;
}

TEST(LaneTake, WhenNothingIsTakenTheWholeReportIsTheErrorAndNoLaneFileChanges) {
  TakeRepo r;
  // The lane's own unrecorded work: an edit of a recorded file, and a file it never recorded.
  r.s.write_file(r.lane / "a.txt", "lane's own\n");
  r.s.write_file(r.lane / "d.txt", "lane's d\n");
  r.s.write_file("a.txt", "primary's a\n");
  r.s.write_file("d.txt", "primary's d\n");
  r.s.write_file("secret.txt", "restricted to alice\n");
  const auto before = take_lane_files(r.lane);

  std::string report = r.header() + "  a.txt  " + kLaneWork + "\n  d.txt  " + kLaneWork +
                       "\n  b.txt  " + kNothing + "\n  secret.txt  " + kRestricted;
  expect_refused(r.take({"a.txt", "d.txt", "b.txt", "secret.txt"}), refusal(report));
  EXPECT_EQ(take_lane_files(r.lane), before);
  EXPECT_EQ(r.s.read_file("a.txt"), "primary's a\n");
  EXPECT_EQ(r.s.run({"op", "log"}).out.find("into lane"), std::string::npos);

  // One path taken makes the take a success that still reports the refusals.
  r.s.write_file("e.txt", "e\n");
  expect_ok(r.take({"a.txt", "e.txt"}),
            r.header() + "  a.txt  " + kLaneWork + "\n  e.txt  " + kTaken + "\n" + r.footer());
  EXPECT_EQ(r.s.read_file(r.lane / "a.txt"), "lane's own\n");
  EXPECT_EQ(r.s.read_file(r.lane / "e.txt"), "e\n");
}

TEST(LaneTake, ALinkInThePrimaryIsTakenAsTheFileItsCaptureRecorded) {
  TakeRepo r;
  r.s.write_file("a.txt", "edited\n");
  fs::create_symlink("a.txt", r.s.work() / "alias.txt");
  expect_ok(r.take({"alias.txt"}), r.header() + "  alias.txt  " + kTaken + "\n" + r.footer());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.lane / "alias.txt")));
  EXPECT_EQ(r.s.read_file(r.lane / "alias.txt"), "edited\n");
}

// A link records its target's bytes at its own path: one leading to a restricted file is a
// restricted path, and its bytes stay out of a sealed lane.
TEST(LaneTake, ALinkToARestrictedFileIsRefusedForASealedLane) {
  TakeRepo r(true);
  fs::create_directory(r.s.work() / "plain");
  fs::create_symlink("../secret.txt", r.s.work() / "plain" / "alias.txt");
  expect_refused(r.take({"plain/alias.txt"}),
                 refusal(r.header() + "  plain/alias.txt  " + kRestricted));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.lane / "plain" / "alias.txt")));
  for (const auto& [path, bytes] : take_lane_files(r.lane)) {
    EXPECT_EQ(bytes.find("recorded secret"), std::string::npos) << path;
  }
}

// A hard link is the restricted file under another name, sealed as that file: kept from a
// sealed lane, and owner-only in a lane that holds the keys, as a symbolic link to it is.
TEST(LaneTake, AnyLinkToARestrictedFileIsSealedAsThatFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& work)> make;
    std::string warning;  // what the capture says first
  };
  const Case cases[] = {
      {"symbolic",
       [](const fs::path& work) {
         fs::create_symlink("../secret.txt", work / "plain" / "alias.txt");
       },
       ""},
      {"hard",
       [](const fs::path& work) {
         fs::create_hard_link(work / "secret.txt", work / "plain" / "alias.txt");
       },
       "warning: `plain/alias.txt` is one file on disk with `secret.txt` (a hard link), which is "
       "sealed restricted=alice, stricter than the internal its own rule gives: its bytes are "
       "recorded at `plain/alias.txt` sealed restricted=alice too, and a copy read through it is "
       "refused where it would be sealed for more readers. Replace it by a copy if it should hold "
       "other bytes.\n"},
  };
  for (const Case& c : cases) {
    TakeRepo r(true);
    const fs::path open = r.spawn("lane-open", {"--hold-restricted"});
    fs::create_directory(r.s.work() / "plain");
    c.make(r.s.work());
    expect_refused(r.take({"plain/alias.txt"}),
                   c.warning + refusal(r.header() + "  plain/alias.txt  " + kRestricted));
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.lane / "plain" / "alias.txt"))) << c.name;
    for (const auto& [path, bytes] : take_lane_files(r.lane)) {
      EXPECT_EQ(bytes.find("recorded secret"), std::string::npos) << c.name << ": " << path;
    }
    const Result taken = r.s.run({"lane", "take", "lane-open", "plain/alias.txt"});
    EXPECT_EQ(taken.status, 0) << c.name << ": " << taken.err;
    EXPECT_EQ(r.s.read_file(open / "plain" / "alias.txt"), "recorded secret\n") << c.name;
    EXPECT_EQ(fs::status(open / "plain" / "alias.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
  }
}

// The sealed lane lacks the recorded restricted file because it is withheld there: the
// primary's deletion of it agrees with nothing and could never travel with the lane.
TEST(LaneTake, DeletingARestrictedPathIsRefusedForASealedLane) {
  TakeRepo r(true);
  ASSERT_FALSE(fs::exists(r.lane / "secret.txt"));
  fs::remove(r.s.work() / "secret.txt");
  expect_refused(r.take({"secret.txt"}), refusal(r.header() + "  secret.txt  " + kRestricted));
}

TEST(LaneTake, ARestrictedPathGoesOnlyIntoALaneThatHoldsRestrictedKeys) {
  TakeRepo r;
  const fs::path open = r.spawn("lane-open", {"--hold-restricted"});
  r.s.write_file("secret.txt", "restricted to alice\n");
  expect_refused(r.take({"secret.txt"}), refusal(r.header() + "  secret.txt  " + kRestricted));
  EXPECT_FALSE(fs::exists(r.lane / "secret.txt"));
  const Result taken = r.s.run({"lane", "take", "lane-open", "secret.txt"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(r.s.read_file(open / "secret.txt"), "restricted to alice\n");
}

TEST(LaneTake, RefusesBeforeTakingAnything) {
  TakeRepo r;
  r.s.write_file("a.txt", "edited\n");
  const std::string lane_text = r.lane.string();
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"lane", "take", "nope", "a.txt"}, {}, "no such lane 'nope' (see `varn lane list`)"},
           {{"lane", "take", "lane-a", "a.txt"},
            r.lane,
            "`varn lane take` must run from the primary directory — this is lane 'lane-a', "
            "which owns only its own position (ADR 0034)"},
           {{"lane", "take", "lane-a", "a.txt", ".varn/heads"},
            {},
            ".varn/heads: the take names repo-relative paths, exactly as the refusal listed "
            "them"},
           {{"lane", "take", "lane-a", "."},
            {},
            ".: the take names repo-relative paths, exactly as the refusal listed them"},
       }) {
    expect_refused(r.s.run(c.args, {}, c.cwd), refusal(c.message));
  }
  // A PATH outside the repository never reaches the take.
  const Result outside = r.take({"../outside.txt"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("outside"), std::string::npos) << outside.err;
  EXPECT_EQ(r.s.read_file(r.lane / "a.txt"), "a\n");
  // Refused before the snapshot: the primary's edit is still uncaptured.
  EXPECT_EQ(r.s.run({"op", "log"}).out.find("(working change)"), std::string::npos);
}

TEST(LaneTake, ALaneWithoutItsDirectoryIsNamedForReaping) {
  TakeRepo r;
  r.s.write_file("a.txt", "edited\n");
  const std::string gone = "lane 'lane-a' has no live directory at " + r.lane.string() +
                           " — reap it (`varn lane rm lane-a`) or re-spawn it";
  fs::remove_all(r.lane);
  expect_refused(r.take({"a.txt"}), refusal(gone));
  EXPECT_FALSE(fs::exists(r.lane));
}

}  // namespace
}  // namespace varn::test
