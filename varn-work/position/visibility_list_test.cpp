/*
 * Exercises the per-path visibility listing that working_tree_visibility builds from a directory
 * on disk. Each test starts from a fresh ScratchDir and turns it into a repository before adding
 * files, then compares the returned rows or the error text. The cases cover which rule decides a
 * path, which entries are left out, the order of the rows, and the conditions under which the call
 * must return an error instead of a list.
 */
#include "varn-work/position/visibility_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Visibility;
using testing::ScratchDir;

// A failed listing is recorded as a test failure and becomes an empty vector, so the caller can
// still compare without dereferencing an absent value.
std::vector<PathVisibility> visibility_rows(const ScratchDir& dir) {
  auto rows = working_tree_visibility(dir.path());
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds rows.
  EXPECT_TRUE(rows.has_value()) << rows.error();
  return rows ? std::move(*rows) : std::vector<PathVisibility>{};
}

PathVisibility visibility_row(std::string path, Visibility visibility, bool at_default) {
  return PathVisibility{std::move(path), std::move(visibility), at_default};
}

TEST(WorkingTreeVisibility, EachFileGetsItsDecidingRuleAndDefaultFlag) {
  const Visibility alice = Visibility::restricted({"alice"});
  struct Case {
    const char* name;
    std::string attributes;  // none written when empty
    std::vector<std::string> files;
    std::vector<PathVisibility> want;
  };
  // The flag follows the deciding rule, not the tier: docs/b.md is Internal with false under its
  // directory rule, while a.txt is Internal with true under the catch-all. In the first-match case
  // a.txt fits two lines and the earlier one wins, giving alice.
  const Case cases[] = {
      {"an empty tree", "", {}, {}},
      {"no rule file: every path by fallthrough",
       "",
       {"a.txt", "docs/b.md"},
       {visibility_row("a.txt", Visibility::internal(), true),
        visibility_row("docs/b.md", Visibility::internal(), true)}},
      {"an internal catch-all is the same fallthrough; a directory rule is not",
       "docs/* internal\n* internal\n",
       {"a.txt", "docs/b.md"},
       {visibility_row(".varnattributes", Visibility::internal(), true),
        visibility_row("a.txt", Visibility::internal(), true),
        visibility_row("docs/b.md", Visibility::internal(), false)}},
      {"the first matching rule decides",
       "*.txt restricted=alice\na.txt internal\n**/*.md embargoed=1800000000\n",
       {"a.txt", "docs/b.md", "c.bin"},
       {visibility_row(".varnattributes", Visibility::internal(), true),
        visibility_row("a.txt", alice, false),
        visibility_row("c.bin", Visibility::internal(), true),
        visibility_row("docs/b.md", Visibility::embargoed(1800000000), false)}},
      {"a published rule seals Internal and names the path",
       "site/** published\n",
       {"site/a.html"},
       {visibility_row(".varnattributes", Visibility::internal(), true),
        visibility_row("site/a.html", Visibility::internal(), false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.make_repo();
    // Once written, the rule file is itself a file in the tree, which is why those cases expect a
    // row for it.
    if (!c.attributes.empty()) dir.write(".varnattributes", c.attributes);
    for (const std::string& file : c.files) dir.write(file, "x");
    EXPECT_EQ(visibility_rows(dir), c.want);
  }
}

TEST(WorkingTreeVisibility, LeavesOutIgnoredFilesStoreAndOtherThanFiles) {
  ScratchDir dir;
  dir.make_repo();
  dir.write(".varnignore", "*.o\nbuild/\n");
  for (const char* file : {"keep.c", "x.o", "sub/keep.h", "build/out.c", ".git/config"}) {
    dir.write(file, "x");
  }
  // Without the pipe the test would pass while proving nothing about special files, so a failed
  // mkfifo stops it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // A walk that followed this link would list keep.h a second time, under sublink/.
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "sublink");
  const std::vector<PathVisibility> rows = visibility_rows(dir);
  std::vector<std::string> paths;
  for (const PathVisibility& row : rows) paths.push_back(row.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".varnignore", "keep.c", "sub/keep.h"}));
}

// The rows come out in path order, one per path, however the files were made.
TEST(WorkingTreeVisibility, OrderIsByComponentNotByCreation) {
  ScratchDir dir;
  dir.make_repo();
  for (const char* file : {"a.txt", "a-b", "a/b.txt", "A", "a/b/c"}) dir.write(file, "x");
  std::vector<std::string> paths;
  for (const PathVisibility& row : visibility_rows(dir)) paths.push_back(row.path);
  // Comparing whole strings would put a-b and a.txt before a/b.txt, because '-' and '.' sort below
  // '/'. By component, "a" is a prefix of "a-b" and comes first, and likewise "b" precedes
  // "b.txt".
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "a/b/c", "a/b.txt", "a-b", "a.txt"}));
}

// A policy file that holds no regular file is refused as the capture refuses it: read as no
// rule, it would put every path at the default tier.
TEST(WorkingTreeVisibility, PolicyFileThatIsNoFileIsRefused) {
  for (const char* policy : {".varnattributes", ".varnignore"}) {
    SCOPED_TRACE(policy);
    ScratchDir dir;
    dir.make_repo();
    dir.write("a.txt", "x");
    dir.mkdir(policy);
    const auto rows = working_tree_visibility(dir.path());
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().find(policy), std::string::npos) << rows.error();
  }
}

TEST(WorkingTreeVisibility, UnreadableDirectoryEndsWithTheWalksMessage) {
  // Permission bits do not stop root, so the walk would succeed and there would be no error to
  // check.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ScratchDir dir;
  dir.make_repo();
  dir.write("locked/a.txt", "x");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  const auto rows = working_tree_visibility(dir.path());
  // Access is restored before the assertions, since a failing ASSERT leaves the function at once
  // and the directory would stay locked.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().starts_with("read_dir ")) << rows.error();
}

}  // namespace
}  // namespace varn::work
