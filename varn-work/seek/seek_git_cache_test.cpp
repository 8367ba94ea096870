/*
 * Checks the words and environment that reach a spawned git, the errors made from its replies, the
 * refusal of option-like URLs and the batching of blob fetches. Where a test needs git to run, it
 * points PATH at a scratch directory holding a shell script named git, so no network or real clone
 * is involved. The script reports back through its standard output or a log file, which the test
 * then parses. The batching test also opens a real bare repository through libgit2, because the
 * choice of missing blobs depends on its object database.
 */
#include "varn-work/seek/seek_git_cache.hpp"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// A `git` on PATH that runs the script given: it stands in for the real program, so the tests
// see the exact words varn hands it and the texts varn makes of what it says.
void seek_fake_git(const ScratchDir& dir, const std::string& body) {
  // Each call replaces the script, so a test can change git's behaviour between runs. Without the
  // execute bit set afterwards the script could not be started.
  dir.write("bin/git", "#!/bin/sh\n" + body);
  ::chmod((dir.path() / "bin" / "git").c_str(), 0755);
}

TEST(SeekGitCache, RunGitWordsWhatGitSaid) {
  ScratchDir dir;
  // PATH holds this one directory, so scripts must keep to shell builtins such as echo and printf
  // or name a program by its absolute path.
  ScopedEnv path("PATH", (dir.path() / "bin").string());
  const OsSpawner spawner;
  struct Case {
    std::string script;
    std::string message;  // empty: the run succeeds
  };
  // The third script exits with 0 and is still refused, because run_git looks for the filter text
  // before it looks at the exit status; the blanks around its message are trimmed. In the fourth,
  // printf emits a raw ESC byte, which must come out as the visible symbol U+241B so that the
  // message cannot drive a terminal.
  const std::vector<Case> cases = {
      {"echo fine\n", ""},
      {"echo 'fatal: boom' >&2\nexit 128\n", "git fetch failed (exit status 128): fatal: boom"},
      {"echo ' warning: filtering not recognized by server, ignoring ' >&2\nexit 0\n",
       "this remote does not speak git's filter capability, so a blobless cache cannot be made "
       "of it (uploadpack.allowFilter on the server is what enables it); git said: warning: "
       "filtering not recognized by server, ignoring"},
      {"printf 'a\\033[2Jb' >&2\nexit 1\n", "git fetch failed (exit status 1): a\u241b[2Jb"},
  };
  for (const Case& c : cases) {
    seek_fake_git(dir, c.script);
    auto run = run_git(spawner, std::nullopt, {}, "fetch", {});
    if (c.message.empty()) {
      ASSERT_TRUE(run) << run.error().message;
      // The newline stays: standard output is handed back untrimmed, unlike the standard error
      // quoted in messages.
      EXPECT_EQ(run->stdout, "fine\n");
    } else {
      ASSERT_FALSE(run) << c.script;
      EXPECT_EQ(run.error().message, c.message);
      EXPECT_EQ(run.error().code, "error");
    }
  }
  // This directory is never created, so the lookup of git itself fails, which has a message of its
  // own.
  ScopedEnv nowhere("PATH", (dir.path() / "none").string());
  auto missing = run_git(spawner, std::nullopt, {}, "fetch", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "git is not on PATH — a remote git target is read through a spawned git (2.19 or "
            "newer, which speaks the blob:none filter)");
}

TEST(SeekGitCache, GitSeesOnlyTheVariablesSetForIt) {
  ScratchDir dir;
  ScopedEnv path("PATH", (dir.path() / "bin").string());
  ScopedEnv git_dir("GIT_DIR", "/elsewhere/.git");
  ScopedEnv work_tree("GIT_WORK_TREE", "/elsewhere");
  // This value and the prompt's differ from the ones run_git sets, so an inherited variable would
  // show up in the comparison below.
  ScopedEnv allow("GIT_ALLOW_PROTOCOL", "ext");
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv other("VARN_KEPT", "yes");
  // Environment and arguments share one output, a line for each entry, and the loop below has to
  // tell them apart.
  seek_fake_git(dir, "/usr/bin/env\nprintf '%s\\n' \"$@\"\n");
  const OsSpawner spawner;
  const std::vector<std::string> leading = {"-c", "x=y"};
  const std::vector<std::string> further = {"--", "-url-like", "dir"};
  auto run = run_git(spawner, fs::path("/pos"), leading, "clone", further);
  ASSERT_TRUE(run) << run.error().message;
  std::vector<std::string> git_vars;
  bool kept = false;
  bool c_locale = false;
  std::vector<std::string> words;
  std::istringstream lines(run->stdout);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("GIT_")) git_vars.push_back(line);
    if (line == "VARN_KEPT=yes") kept = true;
    if (line == "LC_ALL=C") c_locale = true;
    // Environment lines carry an '=', so a line without one counts as an argument. Arguments that
    // do contain '=' have to be named here; a new one left out would silently be missing from
    // words.
    if (line.find('=') == std::string::npos || line.starts_with("--git-dir=") || line == "x=y" ||
        line.starts_with("http.lowSpeed")) {
      words.push_back(line);
    }
  }
  // The environment has no promised order, so it is sorted; words stays as received, since
  // argument order matters to git.
  std::sort(git_vars.begin(), git_vars.end());
  EXPECT_EQ(git_vars, (std::vector<std::string>{"GIT_ALLOW_PROTOCOL=file:git:http:https:ssh",
                                                "GIT_TERMINAL_PROMPT=0"}));
  EXPECT_TRUE(kept);
  EXPECT_TRUE(c_locale);
  // A trickling server cannot hold a question for ever.
  EXPECT_EQ(words, (std::vector<std::string>{"--git-dir=/pos", "-c", "http.lowSpeedLimit=1000",
                                             "-c", "http.lowSpeedTime=60", "-c", "x=y", "clone",
                                             "--", "-url-like", "dir"}));
}

TEST(SeekGitCache, AUrlGitWouldReadAsAnOptionIsRefused) {
  EXPECT_TRUE(check_git_url("file:///x"));
  auto refused = check_git_url("--upload-pack=touch /tmp/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "a git URL cannot begin with '-' (--upload-pack=touch /tmp/x): git would read it as "
            "an option");
  // Nothing was made or run: the refusal comes before the position is named.
  ScratchDir dir;
  const OsSpawner spawner;
  // PATH is not replaced here and a window of 0 rules out a cached answer, so only the early
  // refusal keeps git from being started.
  auto refresh = refresh_git_cache(spawner, dir.path() / "git", "-x", 0);
  ASSERT_FALSE(refresh);
  EXPECT_FALSE(fs::exists(dir.path() / "git"));
}

// Gives a distinct, predictable id for each n: byte 0 is ab and the last four bytes hold n, high
// byte first. For n = 1200 the hex text is ab, thirty zeros, then 000004b0.
git_oid seek_fake_oid(std::uint32_t n) {
  git_oid id{};
  id.id[0] = 0xab;
  id.id[16] = static_cast<unsigned char>(n >> 24);
  id.id[17] = static_cast<unsigned char>(n >> 16);
  id.id[18] = static_cast<unsigned char>(n >> 8);
  id.id[19] = static_cast<unsigned char>(n);
  return id;
}

TEST(SeekGitCache, FetchesMissingBlobsInBatchesOfFiveHundred) {
  ScratchDir dir;
  git_libgit2_init();
  git_repository* made = nullptr;
  ASSERT_EQ(git_repository_init(&made, (dir.path() / "pos").c_str(), 1), 0);
  git_oid present{};
  ASSERT_EQ(git_blob_create_from_buffer(&present, made, "x", 1), 0);
  git_repository_free(made);
  git_libgit2_shutdown();

  ScopedEnv path("PATH", (dir.path() / "bin").string());
  const fs::path log = dir.path() / "log";
  // Each run appends its argument count and then one argument per line, which lets the reader
  // below split the log back into runs.
  seek_fake_git(dir, "echo \"$#\" >> '" + log.string() + "'\nprintf '%s\\n' \"$@\" >> '" +
                         log.string() + "'\n");
  auto library = core::git_library();
  ASSERT_TRUE(library);
  git_repository* opened = nullptr;
  ASSERT_EQ((*library)->repository_open_bare(&opened, (dir.path() / "pos").c_str()), 0);
  const core::GitRepository repository(opened);
  const OsSpawner spawner;

  // All present: git is not run.
  auto none =
      fetch_git_blobs(spawner, dir.path() / "pos", repository.get(), std::vector<git_oid>{present});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, 0U);
  // The script's first command would create the log, so its absence shows that git was not
  // started.
  EXPECT_FALSE(fs::exists(log));

  std::vector<git_oid> wanted;
  for (std::uint32_t i = 0; i < 1201; ++i) {
    wanted.push_back(seek_fake_oid(i));
    // The stored blob sits among the first ids, making 1202 wanted but 1201 missing; if it were
    // not skipped, the last batch would hold 202.
    if (i == 7) wanted.push_back(present);
  }
  auto fetched = fetch_git_blobs(spawner, dir.path() / "pos", repository.get(), wanted);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, 1201U);

  std::ifstream in(log);
  std::vector<std::size_t> batches;
  std::vector<std::string> first_words;
  std::string first_id;
  for (std::string count; std::getline(in, count);) {
    const std::size_t words = std::stoul(count);
    std::vector<std::string> args(words);
    for (std::string& arg : args) std::getline(in, arg);
    if (first_words.empty()) {
      // Thirteen words precede the ids: one for --git-dir, four for the speed limit, two leading,
      // the sub-command and five fetch options. A full batch therefore logs 513 words.
      first_words.assign(args.begin(), args.begin() + 13);
      first_id = args[13];
    }
    batches.push_back(words - 13);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{500, 500, 201}));
  EXPECT_EQ(first_words,
            (std::vector<std::string>{
                "--git-dir=" + (dir.path() / "pos").string(), "-c", "http.lowSpeedLimit=1000", "-c",
                "http.lowSpeedTime=60", "-c", "fetch.negotiationAlgorithm=noop", "fetch",
                "--filter=blob:none", "--no-tags", "--no-write-fetch-head", "--quiet", "origin"}));
  EXPECT_EQ(first_id, "ab" + std::string(30, '0') + "00000000");

  // A refused batch ends the call with git's words.
  seek_fake_git(dir, "echo 'fatal: no such object' >&2\nexit 128\n");
  // The earlier script stored no objects, so every fake id is still missing and git is run again.
  auto failed = fetch_git_blobs(spawner, dir.path() / "pos", repository.get(), wanted);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "git fetch failed (exit status 128): fatal: no such object");
}

}  // namespace
}  // namespace varn::work
