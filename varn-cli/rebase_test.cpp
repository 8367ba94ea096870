/*
 * Checks the path rewriting from the bottom up: folding alone, then joining against a root, then
 * whole command lines run inside a scratch repository, and finally the cases where nothing is
 * rebased. Command-line tests change the current directory, because prepare_verb_args looks for
 * the repository from ".". Refusals are compared with the full message, so rewording it in
 * repo_relative_path means changing the expectations here.
 */
#include "varn-cli/rebase.hpp"

#include <gtest/gtest.h>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::cli {
namespace {

using Words = std::vector<std::string>;
using testing::ScopedCwd;
using testing::ScratchDir;

// Keeps two results apart that are easily confused: "a/.." folds to the start and gives an empty
// string, while "a/../.." finds nothing to pop and gives no value.
TEST(NormalizeRelativePath, FoldsDotsAndRefusesClimbingOut) {
  const struct {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"a/b", "a/b"},
      {"./a/./b/", "a/b"},
      {"a//b", "a/b"},
      {".", ""},
      {"", ""},
      {"a/..", ""},
      {"a/../b", "b"},
      {"..", std::nullopt},
      {"a/../..", std::nullopt},
      {"/etc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_relative_path(c.in), c.out) << c.in;
}

// The root need not exist on disk. Relative words use it only for the message, and the accepted
// absolute words match it by components before fs::canonical is tried.
TEST(RepoRelativePath, RelativeWordsJoinTheStartDirectory) {
  const std::filesystem::path root = "/work/repo";
  EXPECT_EQ(repo_relative_path(root, std::filesystem::path("src"), "secrets.txt").value(),
            "src/secrets.txt");
  EXPECT_EQ(repo_relative_path(root, std::filesystem::path("src"), "../README").value(), "README");
  // The first ".." cancels "src"; the second has nothing left to cancel.
  EXPECT_EQ(repo_relative_path(root, std::filesystem::path("src"), "../../x").error(),
            "../../x is outside the repo at /work/repo — a path argument names a file in this "
            "repo");
  EXPECT_EQ(repo_relative_path(".", std::nullopt, "./a/./b").value(), "a/b");
  EXPECT_EQ(repo_relative_path(".", std::nullopt, ".").value(), "");
  EXPECT_EQ(repo_relative_path(".", std::nullopt, "../x").error(),
            "../x is outside the repo at . — a path argument names a file in this repo");
  EXPECT_EQ(repo_relative_path(root, std::nullopt, "/work/repo/a/b").value(), "a/b");
  EXPECT_EQ(repo_relative_path(root, std::nullopt, "/work/repo").value(), "");
  EXPECT_FALSE(repo_relative_path(root, std::nullopt, "/work/repository/a"));  // not a prefix
  // The root is a prefix here, so the refusal comes from folding the rest, "../other".
  EXPECT_FALSE(repo_relative_path(root, std::nullopt, "/work/repo/../other"));
  // Backslashes are separators in repository paths, so they climb and fold as "/" does.
  EXPECT_EQ(repo_relative_path(root, std::nullopt, "a\\b").value(), "a/b");
  EXPECT_EQ(repo_relative_path(root, std::nullopt, "a\\..\\b").value(), "b");
  EXPECT_EQ(repo_relative_path(root, std::filesystem::path("src"), "..\\README").value(), "README");
  EXPECT_EQ(repo_relative_path(root, std::nullopt, "/work/repo/a\\.\\b").value(), "a/b");
  // Each word leaves the root only once its backslashes count as slashes: "a\..\..\x" folds as
  // "a/../../x", and "\etc\passwd" gains a leading slash, which the fold refuses. The message must
  // still show the word with its backslashes.
  for (const char* word : {"..\\x", "a\\..\\..\\x", "\\etc\\passwd", "/work/repo/..\\x"}) {
    EXPECT_EQ(repo_relative_path(root, std::nullopt, word).error(),
              std::string(word) +
                  " is outside the repo at /work/repo — a path argument names a file in this "
                  "repo");
  }
}

// Gives each test a fresh repository with a file at the root, one in src, and the directory
// src/deep to start from. Both helpers take cwd relative to the scratch root, so "" runs at the
// root itself.
class RebaseInRepo : public ::testing::Test {
 protected:
  RebaseInRepo() {
    dir_.make_repo();
    dir_.write("README");
    dir_.write("src/secrets.txt");
    dir_.mkdir("src/deep");
  }
  std::vector<std::string> prepare(std::string_view verb, const Words& words,
                                   const std::filesystem::path& cwd) {
    ScopedCwd in(dir_.path() / cwd);
    auto got = prepare_verb_args(*find_row(verb), words);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    // An unexpected refusal is recorded above with its message; returning empty words then lets a
    // table of cases carry on with the next row.
    return got.value_or(Words{});
  }
  CliError refuse(std::string_view verb, const Words& words, const std::filesystem::path& cwd) {
    ScopedCwd in(dir_.path() / cwd);
    auto got = prepare_verb_args(*find_row(verb), words);
    EXPECT_FALSE(got.has_value());
    // A call that wrongly succeeds yields a default CliError, so callers can compare the message
    // without reading an error that is not there.
    return got ? CliError{} : got.error();
  }
  ScratchDir dir_;
};

// The kind follows a word's position, not its spelling: in the second `migrate` row "../README" is
// rebased as the first word and copied as the third. Likewise `diff` copies its first two words
// and rebases the third, and after "--" `status` treats "--json" as a file name.
TEST_F(RebaseInRepo, PathWordsAreRebasedOthersCopied) {
  const struct {
    std::string_view verb;
    Words words;
    std::filesystem::path cwd;
    Words expected;
  } cases[] = {
      {"migrate", {"secrets.txt", "internal"}, "src", {"src/secrets.txt", "internal"}},
      {"migrate",
       {"../README", "internal", "../README"},
       "src",
       {"README", "internal", "../README"}},
      {"grant-status", {"."}, "", {""}},
      {"grant-status", {"./a/./b"}, "", {"a/b"}},
      {"status", {"--path", "x", "y", "--json"}, "src", {"--path", "src/x", "src/y", "--json"}},
      {"status", {"--", "-x", "--json"}, "src", {"--", "src/-x", "src/--json"}},
      {"view", {"*.txt", "../x"}, "src", {"*.txt", "../x"}},  // patterns, never rebased
      {"log", {"HEAD", "--path", "f"}, "src/deep", {"HEAD", "--path", "src/deep/f"}},
      {"cat", {"f", "HEAD~1"}, "src", {"src/f", "HEAD~1"}},
      {"lane", {"take", "name", "a", "../b"}, "src/deep", {"take", "name", "src/deep/a", "src/b"}},
      {"lane", {"new", "--name", "../x"}, "src", {"new", "--name", "../x"}},  // no PATHs
      {"diff", {"x", "y", "z"}, "src", {"x", "y", "src/z"}},
      {"seek", {"--read", "f", "a"}, "src", {"--read", "src/f", "src/a"}},
      // Another target's paths are its own: the verb rebases them only for this repository.
      {"seek", {"--read", "f", "--in", "../t"}, "src", {"--read", "f", "--in", "../t"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare(c.verb, c.words, c.cwd), c.expected)
        << c.verb << " " << ::testing::PrintToString(c.words) << " in " << c.cwd;
  }
}

TEST_F(RebaseInRepo, AbsolutePathsInsideAreRebasedOutsideRefused) {
  const std::string inside = (dir_.path() / "src" / "secrets.txt").string();
  EXPECT_EQ(prepare("grant-status", {inside}, ""), (Words{"src/secrets.txt"}));
  // The same absolute word gives the same result from another directory, since the start directory
  // is joined to relative words only.
  EXPECT_EQ(prepare("grant-status", {inside}, "src/deep"), (Words{"src/secrets.txt"}));
  // A file that is not on disk (yet, or any more) is still read at the root.
  const std::string absent = (dir_.path() / "gone.txt").string();
  // The root is "." here and fs::canonical fails on a missing file, so this succeeds only through
  // the comparison with the root's absolute form.
  EXPECT_EQ(prepare("grant-status", {absent}, ""), (Words{"gone.txt"}));
  EXPECT_EQ(refuse("grant-status", {"/etc/passwd"}, "src").message,
            "/etc/passwd is outside the repo at " + dir_.path().string() +
                " — a path argument names a file in this repo");
}

TEST_F(RebaseInRepo, ClimbingAboveTheRootIsRefusedWithTheWordAsTyped) {
  const CliError error = refuse("migrate", {"../../x", "internal"}, "src");
  EXPECT_EQ(error.code, "error");
  EXPECT_EQ(error.message, "../../x is outside the repo at " + dir_.path().string() +
                               " — a path argument names a file in this repo");
  // Run at the root itself, the repository is found as ".", and the message shows it that way
  // instead of the full path.
  EXPECT_EQ(refuse("status", {"--path", "../y"}, "").message,
            "../y is outside the repo at . — a path argument names a file in this repo");
}

// The scratch directory is not made a repository, so the search from "." finds none and even
// "../../x" comes back as typed instead of being refused.
TEST(Rebase, OutsideAnyRepositoryWordsPassUnchanged) {
  ScratchDir dir;
  ScopedCwd in(dir.path());
  const Words words{"../../x", "--path", "/etc"};
  EXPECT_EQ(prepare_verb_args(*find_row("diff"), words).value(), words);
}

// The rows reach PATHs through different parts of a spec: a group, a flag, a positional and the
// trailing kind. `lane` is false because the row is asked directly, without resolving a leaf
// first.
TEST(Rebase, HasPathArgs) {
  EXPECT_TRUE(has_path_args(*find_row("status")));  // through its group
  EXPECT_TRUE(has_path_args(*find_row("log")));     // --path
  EXPECT_TRUE(has_path_args(*find_row("cat")));
  EXPECT_TRUE(has_path_args(*find_row("split")));  // trailing PATHs
  EXPECT_FALSE(has_path_args(*find_row("view")));  // patterns
  EXPECT_FALSE(has_path_args(*find_row("lane")));  // its leaf decides
  EXPECT_FALSE(has_path_args(BISECT_SPEC));
}

}  // namespace
}  // namespace varn::cli
