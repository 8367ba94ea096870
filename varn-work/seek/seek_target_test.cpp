/*
 * Checks how the word given to a seek is understood, first as text and then against real
 * directories. The text test compares `classify_seek_target` with a table of words and touches no
 * files. The other two build varn and git repositories in a scratch directory: one searches for a
 * git repository from a directory, the other passes relative words to `seek_in_target` and
 * compares error codes, messages, or the opened target's kind, paths and identity.
 */
#include "varn-work/seek/seek_target.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScratchDir;

TEST(SeekTarget, ClassifiesAWordThatNamesNoDirectory) {
  using Kind = SeekWordClass::Kind;
  struct Case {
    std::string word;
    SeekWordClass expected;
  };
  const std::vector<Case> cases = {
      {"varn+https://forge.example/ns/repo",
       {Kind::kHostUrl, "https://forge.example/ns/repo", false}},
      {"varn+", {Kind::kHostUrl, "", false}},
      {"varn", {Kind::kPlain, "varn", false}},
      // A host prefix wins over everything the rest may look like.
      {"varn+git@host:x", {Kind::kHostUrl, "git@host:x", false}},
      {"git+https://example.org/x.git", {Kind::kGitUrl, "https://example.org/x.git", false}},
      {"git+/srv/x", {Kind::kGitUrl, "/srv/x", false}},
      {"https://example.org/x.git", {Kind::kGitUrl, "https://example.org/x.git", true}},
      {"http://127.0.0.1:8080", {Kind::kGitUrl, "http://127.0.0.1:8080", true}},
      {"HTTPS://example.org/x", {Kind::kGitUrl, "HTTPS://example.org/x", false}},
      {"ssh://git@example.org/x", {Kind::kGitUrl, "ssh://git@example.org/x", false}},
      {"file:///srv/x.git", {Kind::kGitUrl, "file:///srv/x.git", false}},
      {"x://y", {Kind::kGitUrl, "x://y", false}},
      {"git@example.org:team/proj.git", {Kind::kGitUrl, "git@example.org:team/proj.git", false}},
      {"origin", {Kind::kPlain, "origin", false}},
      {"dir/git@host:x", {Kind::kPlain, "dir/git@host:x", false}},
      {"host:path", {Kind::kPlain, "host:path", false}},
      {"@host:path", {Kind::kGitUrl, "@host:path", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_seek_target(c.word), c.expected) << c.word;
}

// Makes a git repository with libgit2: a checkout, or a bare repository.
void seek_git_init(const fs::path& where, bool bare) {
  // libgit2 counts its init calls, so the shutdown at the end balances this one and leaves other
  // users of the library in the process undisturbed.
  git_libgit2_init();
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_init(&repo, where.c_str(), bare ? 1 : 0), 0);
  git_repository_free(repo);
  git_libgit2_shutdown();
}

TEST(SeekTarget, FindsAGitRepositoryFromADirectoryOrBelowIt) {
  ScratchDir dir;
  seek_git_init(dir.path() / "checkout", false);
  seek_git_init(dir.path() / "bare.git", true);
  dir.mkdir("checkout/src/deep");
  dir.mkdir("plain");
  EXPECT_EQ(discover_git_repository(dir.path() / "checkout"), dir.path() / "checkout");
  // From a nested directory the answer is the checkout's root, neither the starting directory nor
  // its `.git` folder.
  EXPECT_EQ(discover_git_repository(dir.path() / "checkout/src/deep"), dir.path() / "checkout");
  EXPECT_EQ(discover_git_repository(dir.path() / "bare.git"), dir.path() / "bare.git");
  // The repositories beside `plain` do not count, since the search goes upward and not sideways.
  EXPECT_EQ(discover_git_repository(dir.path() / "plain"), std::nullopt);
}

TEST(SeekTarget, RefusesWhatADirectoryCannotOpen) {
  ScratchDir dir;
  dir.make_repo("deferred");
  dir.write("deferred/.varn/deferred-bodies", "remote = origin\nasked = varn seek\n");
  dir.mkdir("plain");
  seek_git_init(dir.path() / "checkout", false);
  dir.make_repo("repo");
  dir.write("repo/.varn/identity", "carol");
  dir.mkdir("repo/sub");
  // The words below are relative, so they resolve only while the scratch directory is the current
  // one.
  ScopedCwd cwd(dir.path());
  const OsSpawner spawner;

  // A body-deferred position belongs to the road that fetches its bodies; here it is refused as
  // the open refuses it.
  auto deferred = seek_in_target(spawner, "deferred", std::nullopt, 0);
  ASSERT_FALSE(deferred.has_value());
  EXPECT_EQ(deferred.error().code, "error");
  EXPECT_TRUE(deferred.error().message.starts_with("deferred is a body-deferred position"))
      << deferred.error().message;

  auto plain = seek_in_target(spawner, "plain", std::nullopt, 0);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().code, "no_repo");
  // The parentheses carry the varn open's own refusal, so the message explains both failed
  // attempts, varn first and git second.
  EXPECT_EQ(plain.error().message,
            "plain is a directory but not a varn repo (not a varn repo at plain or any parent "
            "directory (no .varn/). Run `varn init` first.) and not a git repository either; "
            "`varn seek --in` opens either by its directory");

  auto git = seek_in_target(spawner, "checkout", std::nullopt, 0);
  ASSERT_TRUE(git.has_value()) << git.error().message;
  EXPECT_EQ(git->name.kind, SeekTargetKind::kGitLocal);
  // The word was relative, yet the resolved name is the absolute root of the checkout.
  EXPECT_EQ(git->name.resolved, (dir.path() / "checkout").string());
  EXPECT_NE(git->git(), nullptr);
  EXPECT_EQ(git->freshness, Freshness::no_cache());

  // The last argument is 10 here and 0 in the other calls; a nonzero value conflicts with a target
  // that is a local directory.
  auto fresh = seek_in_target(spawner, "repo", std::nullopt, 10);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().code, "conflicting_flags");

  // An empty word is a bad flag value; it does not stand for the current directory, which exists
  // and would otherwise be tried.
  auto empty = seek_in_target(spawner, "", std::nullopt, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, "bad_flag_value");

  // A subdirectory opens the repository above it, with that repository's identity.
  auto opened = seek_in_target(spawner, "repo/sub", std::nullopt, 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->name.kind, SeekTargetKind::kVarnLocal);
  // The spelling keeps the word as typed, while the resolved path below names the repository root
  // that was found above it.
  EXPECT_EQ(opened->name.spelling, "repo/sub");
  EXPECT_EQ(opened->name.resolved, (dir.path() / "repo").string());
  EXPECT_EQ(opened->freshness, Freshness::no_cache());
  ASSERT_TRUE(opened->workspace.has_value());
  EXPECT_EQ(opened->workspace->identity_name, "carol");
}

}  // namespace
}  // namespace varn::work
