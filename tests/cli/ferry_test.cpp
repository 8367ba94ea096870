// `varn ferry` projecting signed history into a git mirror, read back with git itself: the
// refusals, the commits git gets (subjects, trailers, times, author, signature), the references,
// the mirror's files, and what never crosses.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Git reading the mirror, from the working tree.
std::string git_out(const Session& s, const std::string& args) {
  const Result r = s.run_shell("git -C mirror.git " + args, s.work());
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  return r.out;
}

// Two signed changes and an edit in the working change after them, which is never projected.
struct FerryTwoChanges {
  Session s;
  std::string c1;
  std::string c2;

  FerryTwoChanges() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    c1 = word_after(s.run({"new", "-m", "first change"}).out, "finalized working change ", 8);
    s.write_file("a.txt", "two\n");
    c2 = word_after(s.run({"new", "-m", "second change\n\nbody line"}).out,
                    "finalized working change ", 8);
    s.write_file("a.txt", "working, never projected\n");
  }
};

TEST(Ferry, RefusesWithoutABindingAndAnyDockButMain) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  expect_refused(s.run({"ferry", "--git-dir", "mirror.git", "--dock", "Main"}),
                 refusal("designating dock 'Main' for git-main is retired (#253/ADR 0034) — "
                         "git-main tracks the primary. Drop `--dock Main`."));
  EXPECT_FALSE(std::filesystem::exists(s.work() / "mirror.git"));
  EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn" / "git-mirror"));
  expect_refused(s.run({"ferry", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"git_mirror\",\"message\":\"no mirror "
                 "bound — run `varn ferry --git-dir <path>` once to bind one\"}}\n");
  const Result docked = s.run({"ferry", "--git-dir", "mirror.git", "--dock", "main"});
  EXPECT_EQ(docked.status, 0) << docked.err;
  EXPECT_NE(s.read_file(".varn/git-mirror/config").find("dock = main\n"), std::string::npos);
}

TEST(Ferry, ProjectsTwoSignedChangesThatGitReadsAndVerifies) {
  FerryTwoChanges f;
  Session& s = f.s;
  const Result first = s.run({"ferry", "--git-dir", "mirror.git"});
  EXPECT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> lines = text_lines(first.out);
  ASSERT_EQ(lines.size(), 2U) << first.out;
  EXPECT_TRUE(lines[0].starts_with("note: initialized bare mirror at ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("mirror.git")) << lines[0];
  EXPECT_EQ(lines[1], "ferry: ingested 0 git commit(s), projected 2 varn change(s)");
  EXPECT_EQ(git_out(s, "config --bool core.autocrlf"), "false\n");
  EXPECT_EQ(git_out(s, "log --format=%s main"), "second change\nfirst change\n");
  EXPECT_EQ(git_out(s, "log -1 '--format=%an%x20<%ae>%n%cn%x20<%ce>' main"),
            "alice <alice@varn.invalid>\nalice <alice@varn.invalid>\n");
  const std::vector<std::string> keys =
      text_lines(git_out(s, "log -1 '--format=%(trailers:only,unfold)' main"));
  ASSERT_GE(keys.size(), 3U);
  EXPECT_TRUE(keys[0].starts_with("Varn-Change-Id: " + f.c2)) << keys[0];
  EXPECT_TRUE(keys[1].starts_with("Varn-Author: ")) << keys[1];
  EXPECT_TRUE(keys[2].starts_with("Varn-Signature: ")) << keys[2];
  EXPECT_EQ(git_out(s, "log -1 --format=%B main").find("body line"),
            std::string("second change\n\n").size());
  const std::vector<std::string> times = text_lines(git_out(s, "log '--format=%at%x20%ct' main"));
  ASSERT_EQ(times.size(), 2U);
  EXPECT_LT(times[1], times[0]);
  const Result fsck = s.run_shell("git -C mirror.git fsck --strict", s.work());
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const Result verify = s.run_shell(
      "git -C mirror.git -c gpg.ssh.allowedSignersFile=" +
          (std::filesystem::canonical(s.work()) / ".varn/git-mirror/allowed-signers").string() +
          " verify-commit main",
      s.work());
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  const std::vector<std::string> heads =
      text_lines(git_out(s, "for-each-ref '--format=%(refname)' refs/varn/heads/"));
  ASSERT_EQ(heads.size(), 1U);
  EXPECT_EQ(heads[0].size(), std::string("refs/varn/heads/").size() + 64);
  EXPECT_TRUE(heads[0].starts_with("refs/varn/heads/" + f.c2)) << heads[0];
  const std::vector<std::string> marks = text_lines(s.read_file(".varn/git-mirror/marks"));
  ASSERT_EQ(marks.size(), 2U);
  for (const std::string& line : marks) {
    EXPECT_EQ(line.size(), 40U + 1 + 64 + 1 + 4) << line;
    EXPECT_TRUE(line.ends_with(" varn")) << line;
  }
  EXPECT_TRUE(s.read_file(".varn/git-mirror/state")
                  .starts_with("git-main " + git_out(s, "rev-parse main").substr(0, 40)));
  EXPECT_NE(s.read_file(".varn/git-mirror/identity").find(" = alice <alice@varn.invalid>\n"),
            std::string::npos);

  const std::string ops_before = s.run({"op", "log"}).out;
  EXPECT_NE(ops_before.find("ferry (+0 ingested, +2 projected)"), std::string::npos) << ops_before;
  expect_ok(s.run({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
  expect_ok(s.run({"ferry", "--porcelain"}), "");
  expect_ok(s.run({"ferry", "--json"}), "{\"contract\":14,\"verdicts\":[]}\n");
  EXPECT_EQ(s.run({"op", "log"}).out, ops_before);
  EXPECT_EQ(git_out(s, "log --format=%s main"), "second change\nfirst change\n");
}

TEST(Ferry, RebuildsLostMarksFromTrailersWithoutReprojecting) {
  FerryTwoChanges f;
  Session& s = f.s;
  ASSERT_EQ(s.run({"ferry", "--git-dir", "mirror.git"}).status, 0);
  const std::string marks = s.read_file(".varn/git-mirror/marks");
  std::filesystem::remove(s.work() / ".varn/git-mirror/marks");
  expect_ok(s.run({"ferry"}),
            "note: rebuilt 2 mark(s) from commit trailers\n"
            "ferry: up to date (nothing to ingest or project)\n");
  EXPECT_EQ(s.read_file(".varn/git-mirror/marks"), marks);
  EXPECT_EQ(git_out(s, "rev-list --count --all"), "2\n");
}

}  // namespace
}  // namespace varn::test
