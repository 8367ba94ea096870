// `varn ferry` as a team uses it: git history taken into a repository that has none of its own, a
// checkout that becomes a repository, and two holders of sealed paths whose mirror carries only
// what git may hold while a git commit comes back through it. After every pass the position keeps
// a working change, so `status` and `diff` name the same edits.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

const std::string kGitAsBob = "git -c user.name=Bob -c user.email=bob@example.invalid ";

std::string git_sh(const Session& s, const std::string& line, const fs::path& cwd) {
  const Result r = s.run_shell(line, cwd);
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
  return r.out;
}

// Two git commits in the repository at `dir`: README and zutil.h, then b.txt.
void two_git_commits(const Session& s, const fs::path& dir) {
  git_sh(s,
         "git init -q -b main && printf 'hello\\n' > README && printf 'int z;\\n' > zutil.h && git "
         "add "
         "-A && " +
             kGitAsBob + "commit -q -m first && printf 'b\\n' > b.txt && git add -A && " +
             kGitAsBob + "commit -q -m second",
         dir);
}

// The change rows of `status` (those after its first line) and of `diff`: the same edits.
void expect_status_lists_the_diff(const Session& s, const std::vector<std::string>& rows) {
  const Result status = s.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  std::vector<std::string> lines = text_lines(status.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("working change ")) << status.out;
  lines.erase(lines.begin());
  EXPECT_EQ(lines, rows) << status.out;
  EXPECT_EQ(text_lines(s.run({"diff"}).out), rows);
}

TEST(FerryRoundTrip, ACheckoutTakenInKeepsAWorkingChangeForItsEdits) {
  Session s;
  two_git_commits(s, s.work());
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const Result ferried = s.run({"ferry", "--git-dir", ".git"});
  ASSERT_EQ(ferried.status, 0) << ferried.err;
  EXPECT_TRUE(
      ferried.out.ends_with("ferry: ingested 2 git commit(s), projected 0 varn change(s)\n"))
      << ferried.out;
  EXPECT_NE(s.run({"status"}).out.find(" is empty (no changes since the last `new`)"),
            std::string::npos);

  s.write_file("newfile.txt", "x\n");
  s.write_file("zutil.h", "int z;\nmore\n");
  const std::vector<std::string> rows = {"  +  newfile.txt            internal",
                                         "  M  zutil.h                internal"};
  expect_status_lists_the_diff(s, rows);
  // A pass with nothing to take in leaves the edits where they were, still one working change.
  const Result again = s.run({"ferry"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("ferry: up to date (nothing to ingest or project)\n"))
      << again.out;
  expect_status_lists_the_diff(s, rows);
  // The edits are signed on top of git's history, and git gets them.
  ASSERT_EQ(s.run({"new", "-m", "after git"}).status, 0);
  EXPECT_EQ(s.run({"cat", "newfile.txt", "HEAD"}).out, "x\n");
}

TEST(FerryRoundTrip, GitHistoryIsTakenIntoAnEmptyRepository) {
  Session s;
  s.make_dir("src");
  two_git_commits(s, s.work() / "src");
  git_sh(s, "git clone -q --bare src z150.git", s.work());
  s.make_dir("w");
  ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "w").status, 0);
  const Result ferried = s.run({"ferry", "--git-dir", "../z150.git"}, {}, "w");
  ASSERT_EQ(ferried.status, 0) << ferried.err;
  EXPECT_TRUE(
      ferried.out.ends_with("ferry: ingested 2 git commit(s), projected 0 varn change(s)\n"))
      << ferried.out;
  for (const char* path : {"README", "zutil.h", "b.txt"}) {
    EXPECT_EQ(s.read_file(fs::path("w") / path), s.read_file(fs::path("src") / path)) << path;
  }
  // No version that deletes git's files was recorded, let alone signed.
  const Result status = s.run({"status"}, {}, "w");
  EXPECT_NE(status.out.find(" is empty (no changes since the last `new`)"), std::string::npos)
      << status.out;
  const Result heads = s.run({"heads", "--porcelain"}, {}, "w");
  EXPECT_EQ(text_lines(heads.out).size(), 1U) << heads.out;

  s.write_file("w/c.txt", "mine\n");
  ASSERT_EQ(s.run({"new", "-m", "mine on git's history"}, {}, "w").status, 0);
  const Result projected = s.run({"ferry"}, {}, "w");
  ASSERT_EQ(projected.status, 0) << projected.err;
  EXPECT_EQ(projected.out, "ferry: ingested 0 git commit(s), projected 1 varn change(s)\n");
  EXPECT_EQ(git_sh(s, "git --git-dir=z150.git log --format=%s main", s.work()),
            "mine on git's history\nsecond\nfirst\n");
  EXPECT_EQ(git_sh(s, "git --git-dir=z150.git ls-tree -r --name-only main", s.work()),
            "README\nb.txt\nc.txt\nzutil.h\n");
}

// The rules are written first, as `init` suggests: they stay the working change's one file,
// carried onto git's history, whether or not a verb captured them before the ferry.
TEST(FerryRoundTrip, RulesWrittenBeforeGitHistoryAreCarriedOntoIt) {
  for (const bool captured_first : {false, true}) {
    SCOPED_TRACE(captured_first ? "captured first" : "not captured");
    Session s;
    s.make_dir("src");
    two_git_commits(s, s.work() / "src");
    git_sh(s, "git clone -q --bare src z150.git", s.work());
    s.make_dir("w");
    ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "w").status, 0);
    s.write_file("w/.varnattributes", "** internal\n");
    if (captured_first) {
      ASSERT_EQ(s.run({"status"}, {}, "w").status, 0);
    }
    const Result ferried = s.run({"ferry", "--git-dir", "../z150.git"}, {}, "w");
    ASSERT_EQ(ferried.status, 0) << ferried.err;
    EXPECT_TRUE(
        ferried.out.ends_with("ferry: ingested 2 git commit(s), projected 0 varn change(s)\n"))
        << ferried.out;
    for (const char* path : {"README", "zutil.h", "b.txt"}) {
      EXPECT_EQ(s.read_file(fs::path("w") / path), s.read_file(fs::path("src") / path)) << path;
    }
    const Result status = s.run({"status"}, {}, "w");
    const std::vector<std::string> lines = text_lines(status.out);
    ASSERT_EQ(lines.size(), 2U) << status.out;
    EXPECT_EQ(lines[1], "  +  .varnattributes        internal");
    const Result heads = s.run({"heads", "--porcelain"}, {}, "w");
    EXPECT_EQ(text_lines(heads.out).size(), 1U) << heads.out;

    ASSERT_EQ(s.run({"new", "-m", "rules"}, {}, "w").status, 0);
    const Result projected = s.run({"ferry"}, {}, "w");
    ASSERT_EQ(projected.status, 0) << projected.err;
    EXPECT_EQ(projected.out, "ferry: ingested 0 git commit(s), projected 1 varn change(s)\n");
    EXPECT_EQ(git_sh(s, "git --git-dir=z150.git log --format=%s main", s.work()),
              "rules\nsecond\nfirst\n");
    EXPECT_EQ(git_sh(s, "git --git-dir=z150.git ls-tree -r --name-only main", s.work()),
              ".varnattributes\nREADME\nb.txt\nzutil.h\n");
  }
}

// alice and bob both hold `team/**`; bob binds the mirror, and a plain git commit comes back to
// him through it.
TEST(FerryRoundTrip, AGitCommitComesBackToAHolderOfSealedPaths) {
  RelayPeers p;
  const auto key_line = [&](const std::string& who) {
    std::string line = p.s.read_file(fs::path(who) / ".varn/id.pub");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
  ASSERT_EQ(p.alice({"peer", "add", "bob", key_line("bob")}).status, 0);
  ASSERT_EQ(p.bob({"peer", "add", "alice", key_line("alice")}).status, 0);
  p.s.write_file("alice/.varnattributes", "team/** restricted=alice,bob\n");
  p.s.write_file("alice/README", "pub\n");
  for (const char* name : {"a", "b", "c"}) {
    p.s.write_file(fs::path("alice/team") / (std::string(name) + ".txt"),
                   std::string("secret ") + name + "\n");
  }
  p.alice_pushes("README", "pub\n", "base");
  for (const char* path : {"team/a.txt", "team/b.txt", "team/c.txt"}) {
    const Result granted = p.alice({"grant", "--relay", "origin", path, "bob"});
    ASSERT_EQ(granted.status, 0) << granted.err;
  }
  ASSERT_EQ(p.bob({"pull-grants"}).status, 0);
  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  ASSERT_EQ(p.s.read_file("bob/team/a.txt"), "secret a\n");

  const Result bound = p.bob({"ferry", "--git-dir", "../mirror.git"});
  ASSERT_EQ(bound.status, 0) << bound.err;
  git_sh(p.s, "git clone -q mirror.git clone", p.s.work());
  git_sh(p.s,
         "printf 'more\\n' >> README && " + kGitAsBob + "commit -q -a -m 'git edit' && git push -q",
         p.s.work() / "clone");

  expect_ok(p.bob({"ferry"}), "ferry: ingested 1 git commit(s), projected 0 varn change(s)\n");
  EXPECT_EQ(p.s.read_file("bob/README"), "pub\nmore\n");
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(p.s.read_file(fs::path("bob/team") / (std::string(name) + ".txt")),
              std::string("secret ") + name + "\n");
  }
  EXPECT_EQ(git_sh(p.s, "git --git-dir=mirror.git ls-tree -r --name-only main", p.s.work()),
            ".varnattributes\nREADME\n");
  expect_ok(p.bob({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
}

}  // namespace
}  // namespace varn::test
