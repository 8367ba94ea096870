// `varn ferry` taking in what reached git `main` outside varn: a commit made with git comes back
// as an unsigned version carrying its git author, the position folds onto it, and a git checkout
// sharing the working tree teaches the mirror a `main` it had not seen.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

const std::string kBob = "git -c user.name=Bob -c user.email=bob@example.invalid ";

// Runs the shell line from the session's home, where the mirror and the clone live beside the
// working tree (inside it, the working change would capture them).
std::string sh(const Session& s, const std::string& line) {
  const Result r = s.run_shell(line, s.home());
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
  return r.out;
}

// One signed change projected into a bare mirror beside the working tree, and a git clone of it
// where Bob works.
struct FerryWithClone {
  Session s;
  std::string mirror = (std::filesystem::absolute(s.home()) / "mirror.git").string();

  FerryWithClone() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "alpha\n");
    EXPECT_EQ(s.run({"new", "-m", "first change"}).status, 0);
    const Result bound = s.run({"ferry", "--git-dir", mirror});
    EXPECT_EQ(bound.status, 0) << bound.err;
    sh(s, "git clone -q " + shell_word(mirror) + " clone");
  }

  // Bob's commit of a text file and a binary one in a subdirectory, pushed to the mirror's main.
  std::string bob_pushes() {
    sh(s,
       "cd clone && printf 'from bob\\n' > bob.txt && mkdir -p bin && printf '\\000\\001\\377x' > "
       "bin/data.bin && git add -A && " +
           kBob + "commit -q -m 'bob adds two files' && git push -q origin main");
    return sh(s, "git -C clone rev-parse HEAD").substr(0, 40);
  }
  std::string git_mirror(const std::string& args) {
    return sh(s, "git --git-dir=" + shell_word(mirror) + " " + args);
  }
  // The marks line of the commit.
  std::string mark_of(const std::string& commit) {
    for (const std::string& line : text_lines(s.read_file(".varn/git-mirror/marks"))) {
      if (line.starts_with(commit)) return line;
    }
    return {};
  }
};

TEST(FerryIngest, ACommitMadeWithGitComesBackAndThePositionCatchesUp) {
  FerryWithClone f;
  Session& s = f.s;
  const std::string bob = f.bob_pushes();
  expect_ok(s.run({"ferry"}), "ferry: ingested 1 git commit(s), projected 0 varn change(s)\n");

  const std::string mark = f.mark_of(bob);
  ASSERT_EQ(mark.size(), 40U + 1 + 64 + 1 + 3) << mark;
  EXPECT_TRUE(mark.ends_with(" git")) << mark;
  const std::string version = mark.substr(41, 64);
  // Every file git holds reads back through varn byte for byte, and the tree caught up.
  for (const std::string& path : text_lines(f.git_mirror("ls-tree -r --name-only main"))) {
    const std::string bytes = f.git_mirror("cat-file blob main:" + path);
    expect_ok(s.run({"cat", path, version}), bytes);
    EXPECT_EQ(s.read_file(path), bytes) << path;
  }
  const Result log = s.run({"log", "--json", "-n", "1", version});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_NE(log.out.find("bob adds two files\\n\\nGit-Author: Bob <bob@example.invalid>\""),
            std::string::npos)
      << log.out;
  EXPECT_NE(log.out.find("\"author\":null"), std::string::npos) << log.out;

  // A varn change on top becomes a commit whose parent is Bob's, and git pulls it.
  s.write_file("c.txt", "after bob\n");
  ASSERT_EQ(s.run({"new", "-m", "after bob"}).status, 0);
  expect_ok(s.run({"ferry"}), "ferry: ingested 0 git commit(s), projected 1 varn change(s)\n");
  EXPECT_EQ(f.git_mirror("log -1 --format=%P main"), bob + "\n");
  sh(s, "git -C clone pull -q --ff-only");
  EXPECT_EQ(sh(s, "cat clone/c.txt"), "after bob\n");
  expect_ok(s.run({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
}

TEST(FerryIngest, RefusalsLeaveTheHeadsAsTheyWere) {
  struct Row {
    const char* name;
    std::string commit;  // shell run in the clone before the commit
    std::string message;
    std::string error;  // after "commit {12}: "
  };
  const std::vector<Row> rows = {
      {"provisional", "printf 'p\\n' > p.txt", "review round\n\nVarn-Provisional: true",
       "carries Varn-Provisional — a provisional review commit reached the mirrored branch; review "
       "lanes land through varn, never a git merge"},
      {"into the store", "mkdir -p .varn && printf 'evil\\n' > .varn/peers", "peers",
       "unsafe repository path \".varn/peers\": it names a \".varn\" or \".git\" directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FerryWithClone f;
    Session& s = f.s;
    sh(s, "cd clone && printf 'ok\\n' > ok.txt && git add -A && " + kBob + "commit -q -m ok && " +
              row.commit + " && git add -A && " + kBob + "commit -q -m " + shell_word(row.message) +
              " && git push -q origin main");
    const std::string bad = sh(s, "git -C clone rev-parse HEAD").substr(0, 12);
    const std::string heads = s.run({"heads", "--porcelain"}).out;
    const Result r = s.run({"ferry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal("commit " + bad + ": " + row.error));
    EXPECT_EQ(s.run({"heads", "--porcelain"}).out, heads);
    EXPECT_FALSE(std::filesystem::exists(s.work() / "ok.txt"));
    EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn" / "peers"));
  }
}

TEST(FerryIngest, AGitCheckoutAheadOfTheMirrorIsLearned) {
  FerryWithClone f;
  Session& s = f.s;
  // The working tree is also a git checkout of the mirror's main, which moves one commit ahead.
  const std::string at = f.git_mirror("rev-parse main").substr(0, 40);
  const std::string work = shell_word(s.work());
  sh(s, "cd " + work + " && git init -q -b main && git fetch -q " + shell_word(f.mirror) +
            " main && git update-ref refs/heads/main FETCH_HEAD && git reset -q && printf "
            "'landed\\n' > landed.txt && git add landed.txt && " +
            kBob + "commit -q -m 'landed in the checkout'");
  const std::string ahead = sh(s, "git -C " + work + " rev-parse main").substr(0, 40);
  ASSERT_NE(ahead, at);
  expect_ok(s.run({"ferry"}), "note: learned landed main " + ahead.substr(0, 12) +
                                  " from the checkout — the mirror was behind it (a second "
                                  "machine's mirror never advances on its own, #1000)\n"
                                  "ferry: ingested 1 git commit(s), projected 0 varn change(s)\n");
  EXPECT_EQ(f.git_mirror("rev-parse main refs/varn/checkout-main"), ahead + "\n" + ahead + "\n");
  EXPECT_TRUE(f.mark_of(ahead).ends_with(" git"));
  expect_ok(s.run({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
}

TEST(FerryIngest, DivergedWorkFoldsOnlyOnceDescribedAndSealed) {
  FerryWithClone f;
  Session& s = f.s;
  const std::string bob = f.bob_pushes();
  s.write_file("mine.txt", "my signed work\n");
  ASSERT_EQ(s.run({"new", "-m", "my change"}).status, 0);
  s.write_file("wip.txt", "unfinished\n");

  const Result undescribed = s.run({"ferry"});
  EXPECT_EQ(undescribed.status, 1);
  EXPECT_TRUE(undescribed.err.ends_with(refusal(
      "refusing to sign your un-described working change as a merge parent — this merge seals "
      "your local work into signed history, and its message becomes the permanent subject on git "
      "`main`\n  name it:  varn describe -m \"<subject>\"\n  then re-run the same command\n  "
      "(your edits are captured and safe — only the merge waits for the name)")))
      << undescribed.err;
  // The version taken in for Bob's commit was rolled back, and its mark never written.
  const std::string heads = s.run({"heads", "--porcelain"}).out;
  EXPECT_EQ(text_lines(heads).size(), 1U) << heads;
  EXPECT_EQ(heads.find("bob adds"), std::string::npos) << heads;
  EXPECT_EQ(f.mark_of(bob), "");

  ASSERT_EQ(s.run({"describe", "-m", "wip work"}).status, 0);
  const Result unsealed = s.run({"ferry", "--json"});
  EXPECT_EQ(unsealed.status, 1);
  EXPECT_NE(unsealed.err.find("\"code\":\"seal_wip\""), std::string::npos) << unsealed.err;
  EXPECT_EQ(f.mark_of(bob), "");

  const Result sealed = s.run({"ferry", "--seal-wip"});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const std::vector<std::string> lines = text_lines(sealed.out);
  ASSERT_GE(lines.size(), 2U) << sealed.out;
  EXPECT_TRUE(lines[0].starts_with("sealed \"wip work\" (--seal-wip) — ")) << sealed.out;
  EXPECT_NE(sealed.out.find("ferry: ingested 1 git commit(s), projected "), std::string::npos)
      << sealed.out;
  // git `main` keeps Bob's commit in its history and holds both lines' files.
  sh(s, "git --git-dir=" + shell_word(f.mirror) + " merge-base --is-ancestor " + bob + " main");
  EXPECT_EQ(f.git_mirror("ls-tree -r --name-only main"),
            "a.txt\nbin/data.bin\nbob.txt\nmine.txt\nwip.txt\n");
  // The commit the refused runs rolled back is taken in again and reads as live.
  const std::string mark = f.mark_of(bob);
  ASSERT_FALSE(mark.empty());
  const Result log = s.run({"log", "--porcelain"});
  EXPECT_NE(log.out.find(mark.substr(41, 64)), std::string::npos) << log.out;
}

// Live work on a dock behind landed main is refused until it is named; named, the re-run folds it
// in as the refusal said, unless it would sign a deletion.
TEST(FerryIngest, LiveWorkBehindLandedMainFoldsOnceNamedAsTheRefusalSays) {
  struct Row {
    const char* name;
    bool deletes;
  };
  for (const Row& row : {Row{"an edit", false}, Row{"an edit and a deletion", true}}) {
    SCOPED_TRACE(row.name);
    FerryWithClone f;
    Session& s = f.s;
    const std::string bob = f.bob_pushes();
    s.write_file("mine.txt", "live\n");
    if (row.deletes) std::filesystem::remove(s.work() / "a.txt");

    const Result unnamed = s.run({"ferry", "--json"});
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_NE(unnamed.err.find("\"code\":\"foreign_paths\""), std::string::npos) << unnamed.err;
    ASSERT_EQ(s.run({"describe", "-m", "my work"}).status, 0);

    const Result named = s.run({"ferry", "--json"});
    if (row.deletes) {
      EXPECT_EQ(named.status, 1);
      EXPECT_NE(named.err.find("\"code\":\"seal_wip\""), std::string::npos) << named.err;
      EXPECT_NE(named.err.find("it records the deletion of 1 path(s)"), std::string::npos)
          << named.err;
      EXPECT_EQ(f.mark_of(bob), "");
      continue;
    }
    ASSERT_EQ(named.status, 0) << named.err;
    sh(s, "git --git-dir=" + shell_word(f.mirror) + " merge-base --is-ancestor " + bob + " main");
    EXPECT_EQ(f.git_mirror("ls-tree -r --name-only main"),
              "a.txt\nbin/data.bin\nbob.txt\nmine.txt\n");
    EXPECT_EQ(s.read_file("bob.txt"), "from bob\n");
    EXPECT_EQ(s.read_file("mine.txt"), "live\n");
    expect_ok(s.run({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
  }
}

}  // namespace
}  // namespace varn::test
