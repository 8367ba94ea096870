/*
 * Checks root discovery, lexical normalising, path display and store opening against scratch
 * directories on the real file system. The discovery tests change the working directory for their
 * scope, because the form of the returned root depends on whether the start itself matched.
 * Expected messages are written out in full, so they fix the wording as well as the outcome.
 */
#include "varn-work/settings/repo_discovery.hpp"

#include <gtest/gtest.h>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScratchDir;

TEST(FindRepoRoot, AtTheRootTheRootIsDot) {
  ScratchDir dir;
  dir.make_repo();
  ScopedCwd in(dir.path());
  const auto found = find_repo_root(".");
  ASSERT_TRUE(found.has_value());
  // The root is the start as it was passed, not the absolute scratch path.
  EXPECT_EQ(found->root, fs::path("."));
  EXPECT_EQ(found->found_from, std::nullopt);
}

TEST(FindRepoRoot, BelowTheRootTheRootIsAbsolute) {
  ScratchDir dir;
  dir.make_repo();
  dir.mkdir("a/b");
  ScopedCwd in(dir.path() / "a" / "b");
  const auto found = find_repo_root(".");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->root, dir.path());
  // The start "." is made absolute before the walk, so the part below the root can still be named
  // from it.
  EXPECT_EQ(found->found_from, fs::path("a/b"));
}

TEST(FindRepoRoot, EmptyVarnDirectoriesArePassedAndAVarnFileStopsTheWalk) {
  ScratchDir dir;
  dir.make_repo();
  dir.mkdir("mid/.varn");  // empty: not a marker
  dir.mkdir("mid/leaf");
  // The walk tests mid/leaf, then mid with its empty `.varn`, and stops only at the scratch root.
  auto found = find_repo_root(dir.path() / "mid" / "leaf");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->root, dir.path());
  EXPECT_EQ(found->found_from, fs::path("mid/leaf"));

  dir.write("dock/.varn", "old pointer");
  dir.mkdir("dock/sub");
  found = find_repo_root(dir.path() / "dock" / "sub");
  ASSERT_TRUE(found.has_value());
  // The scratch root is a repository as well, so this shows that the nearer plain file wins.
  EXPECT_EQ(found->root, dir.path() / "dock");

  dir.write("lane/.varn/lane-id", "abc");
  EXPECT_TRUE(is_repo_marker(dir.path() / "lane"));
  EXPECT_FALSE(is_repo_marker(dir.path() / "mid"));
}

TEST(FindRepoRoot, NoMarkerNamesTheStartAsPassed) {
  ScratchDir dir;
  ScopedCwd in(dir.path());
  // The walk goes on above the scratch directory up to the file system root, so the expected error
  // needs every directory above it to be free of markers.
  EXPECT_EQ(find_repo_root(".").error(),
            "not a varn repo at . or any parent directory (no .varn/). Run `varn init` first.");
}

TEST(CanonicalStartDir, NormalisesLexically) {
  ScratchDir dir;
  ScopedCwd in(dir.path());
  // "sub" is never created: the result comes from the text of the path alone.
  EXPECT_EQ(canonical_start_dir("sub/../sub/.").value(), dir.path() / "sub");
  EXPECT_EQ(canonical_start_dir("/a/./b/../c").value(), fs::path("/a/c"));
  EXPECT_EQ(canonical_start_dir("/../../x").value(), fs::path("/x"));
  EXPECT_EQ(canonical_start_dir("/").value(), fs::path("/"));
}

TEST(DisplayPath, DropsVerbatimPrefixes) {
  EXPECT_EQ(display_path("\\\\?\\UNC\\host\\share\\repo"), "\\\\host\\share\\repo");
  EXPECT_EQ(display_path("\\\\?\\D:\\repo"), "D:\\repo");
  EXPECT_EQ(display_path("/work/repo"), "/work/repo");
  // The byte 0xff is not UTF-8 and is shown as U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(display_path(fs::path(std::string("/x/\xff"))), "/x/\xEF\xBF\xBD");
}

TEST(OpenRepoAt, FindsTheStoreOrSaysWhyNot) {
  ScratchDir dir;
  dir.make_repo("ok");
  EXPECT_EQ(open_repo_at(dir.path() / "ok", BodyDeclaration::kNothingDeclared).value(),
            dir.path() / "ok" / ".varn");

  // `heads` is enough to mark a root, but without `identity` there is no store to open.
  dir.write("damaged/.varn/heads");
  const fs::path damaged = dir.path() / "damaged";
  EXPECT_EQ(open_repo_at(damaged, BodyDeclaration::kNothingDeclared).error(),
            "damaged varn repo at " + damaged.string() +
                ": its .varn/ store is there but holds no `identity`, so there is nothing to "
                "open — and no directory above it answers for it. Restore .varn/ from a backup "
                "or another position; if you meant to start over, move it aside first, then "
                "`varn init`.");

  const fs::path none = dir.path() / "none";
  EXPECT_EQ(open_repo_at(none, BodyDeclaration::kNothingDeclared).error(),
            "not a varn repo at " + none.string() + " (no .varn/). Run `varn init` first.");

  // A lane's `.varn` points at the shared store.
  dir.write("lane/.varn/store", "  " + (dir.path() / "ok" / ".varn").string() + "\n");
  // The pointer was written with leading spaces and a newline, so an exact match shows that it was
  // trimmed. The result is the shared store, not the lane's own `.varn`.
  EXPECT_EQ(open_repo_at(dir.path() / "lane", BodyDeclaration::kReadsNoBodies).value(),
            dir.path() / "ok" / ".varn");
}

}  // namespace
}  // namespace varn::work
