// `varn apply-patch` as a contributor runs it: a patch `format-patch` wrote in one repository
// applied in another, checked, applied, stopped on a conflict and backed out, and refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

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
  b.write_file("fix.patch", apply_test_patch());
  b.write_file("add.patch", apply_test_export([](Session& a) {
                 a.write_file("n.txt", "n\n");
                 EXPECT_EQ(a.run({"new", "-m", "add n"}).status, 0);
               }));
  ASSERT_EQ(b.run({"apply-patch", "fix.patch"}).status, 0);
  const std::string ops_before = b.run({"op", "log"}).out;
  for (const char* patch : {"add.patch", "fix.patch"}) {
    expect_refused(
        b.run({"apply-patch", patch}),
        "varn: `varn apply-patch` cannot run while `apply-patch fix.patch` is stopped here: a "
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
                                    "` cannot run while `apply-patch fix.patch` is stopped here",
                                0),
              0u)
        << refused.err;
  }
  EXPECT_FALSE(std::filesystem::exists(b.work() / "n.txt"));
  EXPECT_EQ(b.run({"op", "log"}).out, ops_before);
  expect_ok(b.run({"apply-patch", "add.patch", "--check"}),
            "add.patch applies to this tree as:\n"
            "  clean    n.txt\n"
            "nothing was written — `--check` decides and reports, and that is all\n");
  ASSERT_EQ(b.run({"apply-patch", "--abort"}).status, 0);
  EXPECT_EQ(b.run({"apply-patch", "add.patch"}).status, 0);
  EXPECT_EQ(b.read_file("n.txt"), "n\n");
}

}  // namespace
}  // namespace varn::test
