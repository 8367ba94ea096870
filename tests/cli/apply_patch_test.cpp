// `varn apply-patch` as a contributor runs it: a patch `format-patch` wrote in one repository
// applied in another, checked, applied, stopped on a conflict and backed out, and refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/lane_fixture.hpp"

namespace varn::test {
namespace {

// Alice's repository records c.txt ("hello"), then "add world" appends a line; the patch of that
// change, as format-patch writes it.
std::string apply_test_patch() {
  Session a;
  a.set_env("VARN_CLOCK", "1700000000");
  EXPECT_EQ(a.run({"init", "--identity", "alice"}).status, 0);
  a.write_file("c.txt", "hello\n");
  EXPECT_EQ(a.run({"new", "-m", "base"}).status, 0);
  a.write_file("c.txt", "hello\nworld\n");
  EXPECT_EQ(a.run({"new", "-m", "add world"}).status, 0);
  const Result exported = a.run({"format-patch", "HEAD", "--stdout"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  return exported.out;
}

// Alice records c.txt ("hello"), then the change `edit` makes with `new` (its own flags); the
// patch of that change.
std::string apply_test_export(const std::function<void(Session&)>& edit) {
  Session a;
  a.set_env("VARN_CLOCK", "1700000000");
  EXPECT_EQ(a.run({"init", "--identity", "alice"}).status, 0);
  a.write_file("c.txt", "hello\n");
  EXPECT_EQ(a.run({"new", "-m", "base"}).status, 0);
  edit(a);
  const Result exported = a.run({"format-patch", "HEAD", "--stdout"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  return exported.out;
}

// Bob's repository with c.txt recorded as `content`.
void apply_test_repo(Session& b, const std::string& content) {
  b.set_env("VARN_CLOCK", "1700000000");
  EXPECT_EQ(b.run({"init", "--identity", "bob"}).status, 0);
  b.write_file("c.txt", content);
  EXPECT_EQ(b.run({"new", "-m", "base"}).status, 0);
}

TEST(ApplyPatch, ChecksThenAppliesAndRecordsTheWorkingChange) {
  const std::string patch = apply_test_patch();
  Session b;
  apply_test_repo(b, "hello\n");
  b.write_file("fix.patch", patch);
  const std::string ops_before = b.run({"op", "log"}).out;
  expect_ok(b.run({"apply-patch", "fix.patch", "--check"}),
            "fix.patch applies to this tree as:\n"
            "  clean    c.txt\n"
            "nothing was written — `--check` decides and reports, and that is all\n");
  EXPECT_EQ(b.read_file("c.txt"), "hello\n");
  EXPECT_EQ(b.run({"op", "log"}).out, ops_before);

  const Result applied = b.run({"apply-patch", "fix.patch"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::vector<std::string> lines = text_lines(applied.out);
  ASSERT_EQ(lines.size(), 4u) << applied.out;
  EXPECT_EQ(lines[0], "applied fix.patch:");
  EXPECT_EQ(lines[1], "  clean    c.txt  internal");
  EXPECT_EQ(lines[2],
            "1 path(s) sealed under THIS repo's .varnattributes, never the patch author's — a "
            "patch carries no tier, so the policy that applied is today's here");
  ASSERT_TRUE(lines[3].starts_with("recorded change ")) << lines[3];
  EXPECT_EQ(lines[3].size(), std::string("recorded change ").size() + 8);
  EXPECT_EQ(b.read_file("c.txt"), "hello\nworld\n");
  expect_ok(b.run({"cat", "c.txt", "@"}), "hello\nworld\n");
  EXPECT_NE(b.run({"op", "log"}).out.find("apply-patch fix.patch (1 path(s))"), std::string::npos);
  EXPECT_NE(b.run({"log"}).out.find("add world"), std::string::npos);
}

// A patch exported, walked back with `undo`, then applied over a local edit above its hunk: the
// parent is held here, so the shifted hunk merges three-way; additions and deletions land as such.
TEST(ApplyPatch, AddsDeletesAndMergesOverALocalEdit) {
  Session a;
  a.set_env("VARN_CLOCK", "1700000000");
  ASSERT_EQ(a.run({"init", "--identity", "alice"}).status, 0);
  const std::string nine = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  a.write_file("d.txt", "d\n");
  a.write_file("m.txt", nine);
  ASSERT_EQ(a.run({"new", "-m", "base"}).status, 0);
  a.write_file("n.txt", "n\n");
  std::filesystem::remove(a.work() / "d.txt");
  a.write_file("m.txt", "1\n2\n3\n4\n5\n6\n7\n8\nNINE\n");
  ASSERT_EQ(a.run({"new", "-m", "rework"}).status, 0);
  const Result exported = a.run({"format-patch", "HEAD", "--stdout"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  a.write_file("../rework.patch", exported.out);
  ASSERT_EQ(a.run({"undo"}).status, 0);
  a.write_file("m.txt", "zero\n" + nine);
  ASSERT_EQ(a.run({"new", "-m", "local"}).status, 0);

  const Result applied = a.run({"apply-patch", "../rework.patch"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::vector<std::string> lines = text_lines(applied.out);
  ASSERT_EQ(lines.size(), 6u) << applied.out;
  EXPECT_EQ(lines[1], "  delete   d.txt");
  EXPECT_EQ(lines[2], "  merged   m.txt  internal");
  EXPECT_EQ(lines[3], "  clean    n.txt  internal");
  EXPECT_TRUE(lines[4].starts_with("3 path(s) sealed under THIS repo's .varnattributes"))
      << lines[4];
  EXPECT_FALSE(std::filesystem::exists(a.work() / "d.txt"));
  EXPECT_EQ(a.read_file("m.txt"), "zero\n1\n2\n3\n4\n5\n6\n7\n8\nNINE\n");
  EXPECT_EQ(a.read_file("n.txt"), "n\n");
  expect_ok(a.run({"cat", "m.txt", "@"}), "zero\n1\n2\n3\n4\n5\n6\n7\n8\nNINE\n");
}

TEST(ApplyPatch, AConflictStopsWithTheTreeUntouchedAndAbortBacksOut) {
  const std::string patch = apply_test_patch();
  Session b;
  apply_test_repo(b, "hola\n");
  b.write_file("fix.patch", patch);
  const Result checked = b.run({"apply-patch", "fix.patch", "--check"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with("fix.patch applies to this tree as:\n  conflict c.txt\n"))
      << checked.out;
  EXPECT_NE(checked.out.find("1 path(s) would conflict, so a real run would record them and "
                             "stop without writing\n"),
            std::string::npos);

  const Result stopped = b.run({"apply-patch", "fix.patch"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(
      stopped.out.starts_with("stopped applying fix.patch: 1 path(s) need resolution and "
                              "the working tree was left untouched\n  c.txt — "))
      << stopped.out;
  EXPECT_NE(stopped.out.find("resolve them (`varn resolve <path> <file>`), then "),
            std::string::npos);
  EXPECT_EQ(b.read_file("c.txt"), "hola\n");
  EXPECT_NE(b.run({"conflicts"}).out.find("conflict at c.txt"), std::string::npos);

  const Result aborted = b.run({"apply-patch", "--abort"});
  EXPECT_EQ(aborted.status, 0) << aborted.err;
  expect_ok(b.run({"conflicts"}), "no conflicts\n");
  EXPECT_EQ(b.read_file("c.txt"), "hola\n");
  EXPECT_EQ(b.run({"apply-patch", "--continue"}).status, 1);
  EXPECT_EQ(b.run({"apply-patch", "--abort", "--continue"}).status, 1);
}

TEST(ApplyPatch, Refusals) {
  const std::string patch = apply_test_patch();
  Session b;
  apply_test_repo(b, "hello\n");
  std::string crlf = patch;
  crlf.replace(crlf.find("lossy: none"), 11, "lossy: none crlf-normalized");
  b.write_file("crlf.patch", crlf);
  std::string evil = patch;
  for (std::size_t at = evil.find("c.txt"); at != std::string::npos; at = evil.find("c.txt", at)) {
    evil.replace(at, 5, "../evil");
    at += 7;
  }
  b.write_file("evil.patch", evil);
  b.write_file("hello.patch", "hello\n");
  const std::string version = patch.substr(std::string("varn-patch 1 ").size(), 8);
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {{"apply-patch"}, "varn: usage: varn apply-patch <file> [--check]"},
      {{"apply-patch", "crlf.patch"},
       "varn: crlf.patch declares `lossy: crlf-normalized`: its author's content used CRLF line "
       "endings and a patch's line space is LF-only, so this text cannot reconstruct the bytes "
       "the change at " +
           version + " recorded."},
      {{"apply-patch", "evil.patch"}, "varn: "},
      {{"apply-patch", "hello.patch"}, "varn: "},
      {{"apply-patch", "missing.patch"}, "varn: "},
      {{"apply-patch", "--abort", "--check"},
       "varn: varn apply-patch: --check reports what a run would do and --abort acts on a "
       "stopped one — pass one"},
      {{"apply-patch", "--check", "--continue"},
       "varn: varn apply-patch: --check reports what a run would do and --continue acts on a "
       "stopped one — pass one"},
  };
  for (const Case& c : cases) {
    const Result r = b.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.starts)) << c.args.back() << ": " << r.err;
    EXPECT_EQ(b.read_file("c.txt"), "hello\n");
  }
}

// A body that is no diff, a hunk no stanza names a path for, and binary content a patch cannot
// carry are refused naming the line, under --check too: none applies as "0 paths" or writes a
// path empty.
TEST(ApplyPatch, ABodyThatIsNoDiffOrBinaryIsRefusedNamingTheLine) {
  const std::string patch = apply_test_patch();
  const std::string head = patch.substr(0, patch.find("\n---\n") + 5);
  const std::size_t number = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const auto at = [&](std::size_t offset) { return std::to_string(number + offset); };
  const struct {
    std::string name;
    std::string body;
    std::string message;
  } cases[] = {
      {"garbage", "this is not\na diff at all\n",
       "the patch's diff section holds no stanza and no closing `--` line: line " + at(1) +
           " (\"this is not\") is not part of a diff — refused rather than applied as a patch "
           "that changes nothing"},
      {"a hunk above every stanza", "@@ -1 +1,2 @@\n hello\n+world\n",
       "the patch carries a hunk at line " + at(1) +
           " (\"@@ -1 +1,2 @@\") that no `diff --git` line above it names a path for, so it "
           "would be skipped — refused rather than applied without it"},
      {"a git binary patch",
       "diff --git a/x.bin b/x.bin\nnew file mode 100644\nindex 0000000..1111111\nGIT binary "
       "patch\nliteral 3\nKcmZQzWMT5F\n\nliteral 0\nHcmV?d00001\n\n--\n",
       "the patch carries binary content at line " + at(4) +
           " (\"GIT binary patch\"), and a varn patch has no binary format, so the path would be "
           "written empty — refused; a bundle (`varn bundle` / `varn apply`) carries content "
           "verbatim"},
      {"binary files differ",
       "diff --git a/x.bin b/x.bin\nnew file mode 100644\nindex 0000000..1111111\nBinary files "
       "/dev/null and b/x.bin differ\n",
       "the patch carries binary content at line " + at(4) +
           " (\"Binary files /dev/null and b/x.bin differ\"), and a varn patch has no binary "
           "format, so the path would be written empty — refused; a bundle (`varn bundle` / "
           "`varn apply`) carries content verbatim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session b;
    apply_test_repo(b, "hello\n");
    b.write_file("../p.patch", head + c.body);
    for (const bool check : {true, false}) {
      std::vector<std::string> args = {"apply-patch", "../p.patch"};
      if (check) args.push_back("--check");
      expect_refused(b.run(args), refusal(c.message));
    }
    EXPECT_EQ(b.read_file("c.txt"), "hello\n");
    EXPECT_FALSE(std::filesystem::exists(b.work() / "x.bin"));
  }
}

// A patch may not create a file, or rename one, to a name of the shape varn stages working-tree
// writes under: no capture would record it, and gc may take it for an interrupted write. The run
// names the path and why, under --check too, and writes nothing of the patch, its clean paths
// included.
TEST(ApplyPatch, ANameOfTheStagingShapeRefusesTheRun) {
  const std::string patch = apply_test_patch();
  const std::string header = patch.substr(0, patch.find("\n---\n") + 5);
  const std::string modify = patch.substr(header.size(), patch.find("\n--\n") + 1 - header.size());
  Session b;
  apply_test_repo(b, "hello\n");
  b.write_file("d/keep.txt", "kept\n");
  ASSERT_EQ(b.run({"new", "-m", "keep"}).status, 0);
  struct Case {
    std::string diff;
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {modify + "diff --git a/.notes.txt.99999.0.varn-tmp b/.notes.txt.99999.0.varn-tmp\n"
                "new file mode 100644\n--- /dev/null\n+++ b/.notes.txt.99999.0.varn-tmp\n"
                "@@ -0,0 +1,1 @@\n+mine\n",
       ".notes.txt.99999.0.varn-tmp", ".notes.txt.99999.0.varn-tmp"},
      {modify + "diff --git a/d/keep.txt b/d/.keep.txt.1.0.varn-tmp\nrename from d/keep.txt\n"
                "rename to d/.keep.txt.1.0.varn-tmp\n",
       "d/.keep.txt.1.0.varn-tmp", ".keep.txt.1.0.varn-tmp"},
  };
  const std::string ops_before = b.run({"op", "log"}).out;
  for (const Case& c : cases) {
    b.write_file("shaped.patch", header + c.diff);
    const std::string refused =
        "varn: refused shaped.patch: 1 of the 2 path(s) it touches cannot be written here, so "
        "NONE of them were";
    const std::string line = "\n  " + c.path + " — its file name " + c.name +
                             " has the shape varn gives a working-tree file while writing it "
                             "(.<name>.<pid>.<n>.varn-tmp): no capture records a file of that "
                             "shape, and `varn gc` may remove it as the leftover of an interrupted "
                             "write — refused rather than writing a file no change would hold\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"apply-patch", "shaped.patch", "--check"}, {"apply-patch", "shaped.patch"}}) {
      const Result r = b.run(args);
      EXPECT_EQ(r.status, 1) << c.path;
      EXPECT_TRUE(r.err.starts_with(refused)) << r.err;
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
    EXPECT_EQ(b.read_file("c.txt"), "hello\n");
    EXPECT_EQ(b.read_file("d/keep.txt"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(b.work() / ".notes.txt.99999.0.varn-tmp"));
    EXPECT_FALSE(std::filesystem::exists(b.work() / "d/.keep.txt.1.0.varn-tmp"));
  }
  EXPECT_EQ(b.run({"op", "log"}).out, ops_before);
}

// Two runs at once in one working tree would each put their files back over the other's: a run
// (or a back-out) that meets another's lock is refused at once and touches nothing.
TEST(ApplyPatch, ARunMeetingAnotherRunIsRefusedAtOnce) {
  const std::string patch = apply_test_patch();
  Session b;
  apply_test_repo(b, "hello\n");
  b.write_file("fix.patch", patch);
  const std::string ops_before = b.run({"op", "log"}).out;
  const int held = ::open((b.work() / ".varn").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"apply-patch", "fix.patch"},
                                             {"apply-patch", "fix.patch", "--check"},
                                             {"apply-patch", "--abort"}}) {
    expect_refused(b.run(args),
                   "varn: another varn run is writing this working tree (an apply-patch, or a "
                   "bisect step) — refused at once rather than waiting, since two runs at once "
                   "would write over each other's files; run it again once that one has "
                   "finished\n");
    EXPECT_EQ(b.read_file("c.txt"), "hello\n");
  }
  EXPECT_EQ(b.run({"op", "log"}).out, ops_before);
  ::close(held);
  expect_ok(b.run({"apply-patch", "fix.patch", "--check"}),
            "fix.patch applies to this tree as:\n"
            "  clean    c.txt\n"
            "nothing was written — `--check` decides and reports, and that is all\n");
}

// A patch may change `.varnattributes`; the capture it ends in is refused as `describe` and `new`
// refuse theirs without an allowance, and every file the run wrote is put back.
TEST(ApplyPatch, ACaptureTheSealingChecksRefuseLeavesTheTreeAsFound) {
  struct Case {
    const char* what;
    std::string patch;
    std::map<std::string, std::string> bob;  // Bob's files recorded before the run
    std::string refusal;                     // the start of the error
  };
  std::vector<Case> cases;
  cases.push_back(
      {"a holder list that leaves this identity out",
       apply_test_export([](Session& a) {
         a.write_file(".varnattributes", "c.txt restricted=mallory\n");
         EXPECT_EQ(a.run({"new", "-m", "lock", "--allow-lockout", "c.txt"}).status, 0);
       }),
       {{"c.txt", "hello\n"}},
       "varn: refusing to seal c.txt to a restricted holder list that does not include you (bob): "
       "the content key would be filed for no one"});
  cases.push_back(
      {"a secret-shaped name sealed Internal by fallthrough",
       apply_test_export([](Session& a) {
         a.write_file("deploy.pem", "not a key\n");
         EXPECT_EQ(a.run({"new", "-m", "key", "--allow-reveal", "deploy.pem"}).status, 0);
       }),
       {{"c.txt", "hello\n"}},
       "varn: refusing to seal deploy.pem at the Internal tier: it matches a built-in "
       "secret-shaped name"});
  // Bob restricted later.txt to himself; a patch dropping the rule would re-seal it for every
  // identity. (An embargo already past is read by everyone: dropping its rule widens nothing.)
  cases.push_back({"a path un-restricted through .varnattributes",
                   apply_test_export([](Session& a) {
                     a.write_file(".varnattributes", "later.txt restricted=bob\n");
                     EXPECT_EQ(a.run({"new", "-m", "rule"}).status, 0);
                     a.write_file(".varnattributes", "# revealed\n");
                     EXPECT_EQ(a.run({"new", "-m", "reveal"}).status, 0);
                   }),
                   {{"c.txt", "hello\n"},
                    {".varnattributes", "later.txt restricted=bob\n"},
                    {"later.txt", "later\n"}},
                   "varn: refusing to demote visibility of later.txt: an attributes change would "
                   "re-seal private content more readably"});
  for (const Case& c : cases) {
    Session b;
    b.set_env("VARN_CLOCK", "1700000000");
    ASSERT_EQ(b.run({"init", "--identity", "bob"}).status, 0);
    for (const auto& [path, bytes] : c.bob) b.write_file(path, bytes);
    ASSERT_EQ(b.run({"new", "-m", "base"}).status, 0);
    b.set_env("VARN_CLOCK", "1950000000");
    b.write_file("../p.patch", c.patch);
    const std::string ops_before = b.run({"op", "log"}).out;
    const std::string status_before = b.run({"status"}).out;
    // `--check` meets the same refusal, before a file is written.
    const Result checked = b.run({"apply-patch", "../p.patch", "--check"});
    EXPECT_EQ(checked.status, 1) << c.what;
    EXPECT_TRUE(checked.err.starts_with(c.refusal)) << c.what << ": " << checked.err;
    EXPECT_TRUE(checked.err.ends_with(
        " (apply-patch takes no `--allow-*` flag: mend the patch or this repository's "
        ".varnattributes and apply it again)\n"))
        << c.what << ": " << checked.err;
    const Result r = b.run({"apply-patch", "../p.patch"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(r.err.starts_with(c.refusal)) << c.what << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(
        " (apply-patch takes no `--allow-*` flag: mend the patch or this repository's "
        ".varnattributes and apply it again); the working tree was put back as it was\n"))
        << c.what << ": " << r.err;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(b.work())) {
      if (entry.path().filename() != ".varn") ++files;
    }
    EXPECT_EQ(files, c.bob.size()) << c.what;
    for (const auto& [path, bytes] : c.bob) EXPECT_EQ(b.read_file(path), bytes) << c.what;
    EXPECT_EQ(b.run({"op", "log"}).out, ops_before) << c.what;
    EXPECT_EQ(b.run({"status"}).out, status_before) << c.what;
  }
}

// A position holds one stop: a run while one stands would replace its record, and its --abort
// would then back out this run's change too. `--check` writes nothing and still reports.
TEST(ApplyPatch, ARunWhileAStopStandsIsRefusedAndCheckStillReports) {
  Session b;
  apply_test_repo(b, "hola\n");
  b.write_file("../fix.patch", apply_test_patch());
  b.write_file("../add.patch", apply_test_export([](Session& a) {
                 a.write_file("n.txt", "n\n");
                 EXPECT_EQ(a.run({"new", "-m", "add n"}).status, 0);
               }));
  ASSERT_EQ(b.run({"apply-patch", "../fix.patch"}).status, 0);
  const std::string ops_before = b.run({"op", "log"}).out;
  for (const char* patch : {"../add.patch", "../fix.patch"}) {
    expect_refused(
        b.run({"apply-patch", patch}),
        "varn: `varn apply-patch` cannot run while `apply-patch ../fix.patch` is stopped here: a "
        "position holds one stopped operation at a time, and its --abort would back out whatever "
        "ran since — once `varn conflicts` is empty, `varn apply-patch --continue` CLOSES the "
        "stop without performing the apply-patch — each resolution is signed as it is made and "
        "is all that lands — or `varn apply-patch --abort` to back out\n");
  }
  // The other verbs that stop on conflicts meet the standing stop the same way.
  const std::vector<std::vector<std::string>> stopping_runs = {
      {"squash"}, {"move", "@", "--onto", "@-"}, {"cherry-pick", "@-"}, {"revert", "@-"}};
  for (const std::vector<std::string>& run : stopping_runs) {
    const Result refused = b.run(run);
    EXPECT_EQ(refused.status, 1) << run[0];
    EXPECT_EQ(refused.err.rfind("varn: `varn " + run[0] +
                                    "` cannot run while `apply-patch ../fix.patch` is stopped here",
                                0),
              0u)
        << refused.err;
  }
  EXPECT_FALSE(std::filesystem::exists(b.work() / "n.txt"));
  EXPECT_EQ(b.run({"op", "log"}).out, ops_before);
  expect_ok(b.run({"apply-patch", "../add.patch", "--check"}),
            "../add.patch applies to this tree as:\n"
            "  clean    n.txt\n"
            "nothing was written — `--check` decides and reports, and that is all\n");
  ASSERT_EQ(b.run({"apply-patch", "--abort"}).status, 0);
  EXPECT_EQ(b.run({"apply-patch", "../add.patch"}).status, 0);
  EXPECT_EQ(b.read_file("n.txt"), "n\n");
}

// A patch written by hand: the header rows applying reads, then the diff section.
std::string apply_test_hand_patch(const std::string& diff) {
  const std::string version(64, 'a');
  return "varn-patch 1 " + version + "\nversion: " + version + "\nmessage: move\n---\n" + diff +
         "--\n";
}

std::string apply_test_rename(const std::string& from, const std::string& to) {
  return "diff --git a/" + from + " b/" + to + "\nrename from " + from + "\nrename to " + to + "\n";
}

// A rename names two paths, and the bytes it moves are this tree's: its author need hold no key
// for them. One whose destination the .varnattributes in force after the patch make less strict
// than its source is refused naming both paths, under --check too, and nothing is written.
TEST(ApplyPatch, ARenameToAWeakerTierIsRefusedNamingBothPaths) {
  const auto reason = [](const std::string& from, const std::string& from_tier,
                         const std::string& to, const std::string& to_tier) {
    return "the rename moves " + from + " (" + from_tier + ") to " + to +
           ", which the .varnattributes in force after the patch make " + to_tier +
           " — not at least as strict, so content the patch's author need never have seen would "
           "reach readers " +
           from + "'s rule keeps out; refused (a rule here at least as strict for " + to +
           " lets it through)";
  };
  const std::string lower_vault =
      "diff --git a/.varnattributes b/.varnattributes\n--- a/.varnattributes\n"
      "+++ b/.varnattributes\n@@ -1,2 +1,2 @@\n secret/** restricted=bob\n"
      "-vault/** restricted=bob\n+vault/** internal\n";
  struct Case {
    const char* what;
    std::string rules;
    std::string from;
    std::string to;
    std::string diff;  // before the rename
    std::string line;  // the refusal's line, or the applied report's row
  };
  const std::vector<Case> refused = {
      {"restricted to internal", "secret/** restricted=bob\n", "secret/a.txt", "plain/a.txt", "",
       reason("secret/a.txt", "restricted=bob", "plain/a.txt", "internal")},
      {"restricted to more holders", "secret/** restricted=bob\nshared/** restricted=bob,carol\n",
       "secret/a.txt", "shared/a.txt", "",
       reason("secret/a.txt", "restricted=bob", "shared/a.txt", "restricted=bob,carol")},
      {"restricted to an embargo", "secret/** restricted=bob\nlater/** embargoed=1900000000\n",
       "secret/a.txt", "later/a.txt", "",
       reason("secret/a.txt", "restricted=bob", "later/a.txt", "embargoed until 2030-03-17")},
      {"an embargo to restricted", "later/** embargoed=1800000000\nsecret/** restricted=bob\n",
       "later/a.txt", "secret/a.txt", "",
       reason("later/a.txt", "embargoed until 2027-01-15", "secret/a.txt", "restricted=bob")},
      {"to a rule the same patch lowers", "secret/** restricted=bob\nvault/** restricted=bob\n",
       "secret/a.txt", "vault/a.txt", lower_vault,
       reason("secret/a.txt", "restricted=bob", "vault/a.txt", "internal")},
  };
  const std::vector<Case> applied = {
      {"restricted to the same holders", "secret/** restricted=bob\nvault/** restricted=bob\n",
       "secret/a.txt", "vault/a.txt", "",
       "  clean    vault/a.txt (renamed from secret/a.txt)  restricted=bob"},
      {"internal to restricted", "vault/** restricted=bob\n", "plain/a.txt", "vault/a.txt", "",
       "  clean    vault/a.txt (renamed from plain/a.txt)  restricted=bob"},
  };
  const auto repo = [](Session& b, const Case& c) {
    b.set_env("VARN_CLOCK", "1700000000");
    ASSERT_EQ(b.run({"init", "--identity", "bob"}).status, 0);
    b.write_file(".varnattributes", c.rules);
    b.write_file(c.from, "s\n");
    ASSERT_EQ(b.run({"new", "-m", "base"}).status, 0);
    // Past every reveal time above, so the embargoed source reads here.
    b.set_env("VARN_CLOCK", "1850000000");
    b.write_file("../p.patch", apply_test_hand_patch(c.diff + apply_test_rename(c.from, c.to)));
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Session b;
    repo(b, c);
    const std::string ops_before = b.run({"op", "log"}).out;
    const std::size_t rows = c.diff.empty() ? 1 : 2;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"apply-patch", "../p.patch", "--check"}, {"apply-patch", "../p.patch"}}) {
      const Result r = b.run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("varn: refused ../p.patch: 1 of the " + std::to_string(rows) +
                                    " path(s) it touches cannot be written here"))
          << r.err;
      EXPECT_NE(r.err.find("\n  " + c.to + " — " + c.line + "\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(b.read_file(c.from), "s\n");
    EXPECT_FALSE(std::filesystem::exists(b.work() / c.to));
    EXPECT_EQ(b.read_file(".varnattributes"), c.rules);
    EXPECT_EQ(b.run({"op", "log"}).out, ops_before);
  }
  for (const Case& c : applied) {
    SCOPED_TRACE(c.what);
    Session b;
    repo(b, c);
    const Result r = b.run({"apply-patch", "../p.patch"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_lines(r.out).at(1), c.line) << r.out;
    EXPECT_EQ(b.read_file(c.to), "s\n");
    EXPECT_FALSE(std::filesystem::exists(b.work() / c.from));
  }
}

// A patch edited from the one `apply_test_patch` writes, and the refusal it must meet.
struct EditedPatch {
  std::string what;
  std::string text;
  std::string refusal;
};

// Each patch is refused under `--check` and when run, leaving the tree and the store untouched.
void expect_each_refused_writing_nothing(const std::vector<EditedPatch>& patches) {
  Session b;
  apply_test_repo(b, "hello\n");
  const std::map<std::string, std::string> store_before = store_file_bytes(b.work());
  for (const EditedPatch& p : patches) {
    SCOPED_TRACE(p.what);
    b.write_file("../p.patch", p.text);
    expect_refused(b.run({"apply-patch", "../p.patch", "--check"}), refusal(p.refusal));
    expect_refused(b.run({"apply-patch", "../p.patch"}), refusal(p.refusal));
    EXPECT_EQ(b.read_file("c.txt"), "hello\n");
    EXPECT_EQ(store_file_bytes(b.work()), store_before);
  }
}

// A patch's line space is LF-only and it carries no binary content: an added line that would lose
// its carriage return, or that holds a zero byte, refuses the run naming the line, and nothing is
// written.
TEST(ApplyPatch, AnAddedCarriageReturnOrZeroByteIsRefusedNamingTheLine) {
  const std::string patch = apply_test_patch();
  const std::size_t at = patch.find("+world\n");
  ASSERT_NE(at, std::string::npos);
  const std::string line = std::to_string(1 + std::count(patch.begin(), patch.begin() + at, '\n'));
  const std::string tail =
      " — a patch's line space is LF-only and CRLF is refused on both sides, "
      "so that byte can be neither dropped nor written before a line feed: "
      "refused rather than applied with content the patch does not show. "
      "Move such a change as a bundle (`varn bundle` / `varn apply`), which "
      "carries content verbatim (#1513)";
  const struct {
    const char* what;
    std::string added;
    std::string refusal;
  } cases[] = {
      {"a carriage return", "+world\r\n",
       "line " + line + " of the patch adds a line ending in a carriage return (\"+world\\r\")" +
           tail},
      {"a zero byte", std::string("+wo\0rld\n", 8),
       "line " + line +
           " of the patch adds a line holding a zero byte (\"+wo\\0rld\") — that is binary "
           "content, which a patch never carries and apply-patch refuses as the export side "
           "does: refused rather than written. Move such a change as a bundle (`varn bundle` / "
           "`varn apply`), which carries content verbatim"},
  };
  std::vector<EditedPatch> edited;
  for (const auto& c : cases) {
    edited.push_back({c.what, std::string(patch).replace(at, 7, c.added), c.refusal});
  }
  expect_each_refused_writing_nothing(edited);
}

// What a patch would record as a change's subject and message is capped, so a stranger cannot
// make every later history read carry megabytes: over 4 KiB of subject or 1 MiB of message the
// run is refused naming the cap, before anything is written.
TEST(ApplyPatch, ASubjectOrMessageOverItsCapIsRefusedBeforeAnythingIsWritten) {
  const std::string patch = apply_test_patch();
  const struct {
    const char* what;
    std::string row;  // replaces "message: add world\n"
    std::string refusal;
  } cases[] = {
      {"a subject row over 4 KiB", "message: add world\nsubject: " + std::string(4097, 's') + "\n",
       "the patch's subject holds 4097 bytes, over the 4 KiB a patch's subject may hold — every "
       "later read of the history would carry it, so the patch is refused and nothing was "
       "written"},
      {"a message's first line over 4 KiB", "message: " + std::string(4097, 'm') + "\n",
       "the first line of the patch's message, the recorded change's subject, holds 4097 bytes, "
       "over the 4 KiB a patch's subject may hold — every later read of the history would carry "
       "it, so the patch is refused and nothing was written"},
      {"a message over 1 MiB",
       "message: add world\n " + std::string(std::size_t{1} << 20, 'm') + "\n",
       "the patch's message holds 1048586 bytes, over the 1 MiB a patch's message may hold — "
       "every later read of the history would carry it, so the patch is refused and nothing was "
       "written"},
  };
  std::vector<EditedPatch> edited;
  for (const auto& c : cases) {
    edited.push_back({c.what,
                      std::string(patch).replace(patch.find("message: add world\n"), 19, c.row),
                      c.refusal});
  }
  expect_each_refused_writing_nothing(edited);
}

// The run records the patch as the working change, under the patch's message: a description of
// the user's own, or edits recorded or not, would be taken over and mixed into the stranger's
// change. It refuses while the working change holds any, saying to run `varn new` first, and
// writes nothing; once that work is a change of its own, the patch applies as one.
TEST(ApplyPatch, TheWorkingChangeHoldingYourOwnWorkRefusesTheRun) {
  const std::string patch = apply_test_patch();
  const struct {
    const char* what;
    std::function<void(Session&)> work;
    std::string listing;
  } cases[] = {
      {"a description",
       [](Session& b) {
         ASSERT_EQ(b.run({"describe", "-m", "my own work"}).status, 0);
       },
       "  described as \"my own work\"\n"},
      {"a description and a file added on disk",
       [](Session& b) {
         ASSERT_EQ(b.run({"describe", "-m", "my own work"}).status, 0);
         b.write_file("own.txt", "mine\n");
       },
       "  described as \"my own work\"\n  1 path(s) hold edits no change records:\n    own.txt\n"},
      {"a file added on disk", [](Session& b) { b.write_file("own.txt", "mine\n"); },
       "  1 path(s) hold edits no change records:\n    own.txt\n"},
      {"an edit to a file the patch leaves alone",
       [](Session& b) { b.write_file("d.txt", "d, edited\n"); },
       "  1 path(s) hold edits no change records:\n    d.txt\n"},
      {"edits recorded without a description",
       [](Session& b) {
         b.write_file("d.txt", "d, edited\n");
         ASSERT_EQ(b.run({"new"}).status, 1);
       },
       "  1 path(s) recorded in it:\n    d.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session b;
    b.set_env("VARN_CLOCK", "1700000000");
    ASSERT_EQ(b.run({"init", "--identity", "bob"}).status, 0);
    b.write_file("c.txt", "hello\n");
    b.write_file("d.txt", "d\n");
    ASSERT_EQ(b.run({"new", "-m", "base"}).status, 0);
    b.write_file("../fix.patch", patch);
    c.work(b);
    const std::string status_before = b.run({"status"}).out;
    const std::string ops_before = b.run({"op", "log"}).out;
    const std::string refused = refusal(
        "refused ../fix.patch: the working change holds work of your own, and "
        "apply-patch records the patch as the working change under the patch's message — "
        "your description would be replaced and your edits recorded as the patch's\n" +
        c.listing +
        "run `varn new` first so your work is a change of its own (`varn new -m "
        "\"<subject>\"` when it has no description yet), then apply the patch again — "
        "nothing was written");
    // `--check` answers as the run does.
    expect_refused(b.run({"apply-patch", "../fix.patch", "--check"}), refused);
    expect_refused(b.run({"apply-patch", "../fix.patch"}), refused);
    EXPECT_EQ(b.read_file("c.txt"), "hello\n");
    EXPECT_EQ(b.run({"status"}).out, status_before);
    EXPECT_EQ(b.run({"op", "log"}).out, ops_before);

    ASSERT_EQ(b.run({"new", "-m", "mine"}).status, 0);
    const Result applied = b.run({"apply-patch", "../fix.patch"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(b.read_file("c.txt"), "hello\nworld\n");
    const std::string status = b.run({"status"}).out;
    EXPECT_NE(status.find("\"add world\""), std::string::npos) << status;
    EXPECT_EQ(status.find("own.txt"), std::string::npos) << status;
    EXPECT_EQ(status.find("d.txt"), std::string::npos) << status;
  }
}

// A primary with lanes live over its store does not author, and applying a patch names a change
// with its message. apply-patch has no `--allow-primary`, so there it is refused before anything
// is written, pointing to a lane (the user's live one, when there is one); `--check` refuses as
// the run does, and in the lane the patch applies.
TEST(ApplyPatch, ASharedPrimaryRefusesTheRunAndPointsToALane) {
  const std::string patch = apply_test_export([](Session& a) {
    a.write_file("n.txt", "n\n");
    EXPECT_EQ(a.run({"new", "-m", "add n"}).status, 0);
  });
  const std::string head =
      "refusing to apply ../p.patch on the PRIMARY working tree — 1 lane live over this store, and "
      "the primary does not author: it catches up, spawns and reaps lanes, and serves reads (map "
      "#983, ADR 0058)\n"
      "  nothing was written — applying records the patch as a change named by its message, and "
      "apply-patch has no `--allow-primary` override\n";
  // A lane registered by no session of this user's: any lane will do.
  {
    Session b;
    apply_test_repo(b, "hello\n");
    b.write_file("../p.patch", patch);
    b.write_file(".varn/lanes/lane1/path", (b.work() / "lanes/lane1").string());
    b.write_file(".varn/lanes/lane1/heartbeat", "1");
    const std::map<std::string, std::string> store_before = store_file_bytes(b.work());
    const std::string shown =
        (std::filesystem::canonical(b.work()).parent_path() / "p.patch").string();
    const std::string refused =
        refusal(head +
                "  apply it in a lane:\n    varn lane new --ticket <ticket-id>\n"
                "    varn apply-patch " +
                shown + "   (in the folder `varn lane new` prints)");
    expect_refused(b.run({"apply-patch", "../p.patch"}), refused);
    EXPECT_EQ(b.run({"apply-patch", "../p.patch", "--allow-primary"}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(b.work() / "n.txt"));
    EXPECT_EQ(store_file_bytes(b.work()), store_before);
    expect_refused(b.run({"apply-patch", "../p.patch", "--check"}), refused);
  }
  // This session's one live lane.
  {
    LanePrimary primary;
    Session& b = primary.s;
    b.write_file("../p.patch", patch);
    ASSERT_EQ(b.run({"lane", "new", "--ticket", "7"}).status, 0);
    const std::string lane = (primary.lanes / "t7").string();
    const std::string shown =
        (std::filesystem::canonical(b.work()).parent_path() / "p.patch").string();
    expect_refused(b.run({"apply-patch", "../p.patch"}),
                   refusal(head + "  apply it in your live lane:\n    cd " + lane +
                           "\n    varn apply-patch " + shown));
    EXPECT_FALSE(std::filesystem::exists(b.work() / "n.txt"));
    const Result in_lane = b.run({"apply-patch", shown}, {}, lane);
    ASSERT_EQ(in_lane.status, 0) << in_lane.err;
    EXPECT_EQ(b.read_file(primary.lanes / "t7" / "n.txt"), "n\n");
    EXPECT_FALSE(std::filesystem::exists(b.work() / "n.txt"));
  }
}

}  // namespace
}  // namespace varn::test
