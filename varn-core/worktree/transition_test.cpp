#include "varn-core/worktree/transition.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "varn-codec/path_order.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using testing::entry_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::vector<WrittenRow> rows(const Paths& paths) {
  std::vector<WrittenRow> out;
  for (const std::string& path : paths) out.push_back(WrittenRow{path, {}});
  return out;
}

// A file system that ignores letter case, as far as the applier can tell: spellings that fold to
// the same key name one file.
bool folds_together(const fs::path&, std::string_view a, std::string_view b) {
  return case_fold_key(a) == case_fold_key(b);
}

TEST(TreeTransition, RemovesLeftoversAndPrunesWhatTheyEmptied) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  for (const char* path : {"kept", "a/b/c.txt", "d/gone", "d/stays", "dropped"}) {
    write_bytes(root / path, path);
  }
  const Paths old_paths{"kept", "a/b/c.txt", "already-gone", "d/gone", "dropped"};
  auto removed = apply_tree_to_disk(root, rows({"kept", "new"}), old_paths);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // A path already gone is no failure and is not listed; one the new tree holds is untouched.
  EXPECT_EQ(*removed, (Paths{"a/b/c.txt", "d/gone", "dropped"}));
  EXPECT_EQ(read_bytes(root / "kept"), "kept");
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root / "d/stays"));
  EXPECT_TRUE(fs::is_directory(root));
}

TEST(TreeTransition, ACaseOnlyRenameFollowsTheFileSystem) {
  enum class Disk { kOneFile, kTwoNamesOfOneFile, kTwoFiles };
  struct Case {
    const char* what;
    SameFileTest same_file;
    Disk disk;
    Paths removed;
  };
  const Case cases[] = {
      // As far as the probe says, writing docs/readme landed on the old file.
      {"ignores case", folds_together, Disk::kOneFile, {}},
      // What the file system shows where case is ignored: two spellings, one file.
      {"one file under both spellings", same_file_on_disk, Disk::kTwoNamesOfOneFile, {}},
      {"respects case", same_file_on_disk, Disk::kTwoFiles, {"docs/README"}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path root = tmp / "work";
    write_bytes(root / "docs/README", "new content");
    if (c.disk == Disk::kTwoNamesOfOneFile) {
      fs::create_hard_link(root / "docs/README", root / "docs/readme");
    } else if (c.disk == Disk::kTwoFiles) {
      write_bytes(root / "docs/readme", "new content");
    }
    auto removed =
        apply_tree_to_disk(root, rows({"docs/readme"}), Paths{"docs/README"}, c.same_file);
    ASSERT_TRUE(removed.has_value()) << c.what << ": " << removed.error();
    EXPECT_EQ(*removed, c.removed) << c.what;
    EXPECT_EQ(read_bytes(root / "docs/readme"), "new content") << c.what;
    // Only the new spelling is left, and no name the rename went through.
    EXPECT_EQ(entry_names(root / "docs"), std::set<std::string>{"readme"}) << c.what;
  }
}

TEST(TreeTransition, NothingIsRemovedOrRenamedThroughALink) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(tmp / "elsewhere/old.txt", "not the tree's");
  write_bytes(tmp / "elsewhere/OTHER", "not the tree's either");
  write_bytes(root / "real/other", "new");
  fs::create_directory_symlink(tmp / "elsewhere", root / "linked");
  fs::create_symlink(tmp / "elsewhere/old.txt", root / "file-link");

  // Even a file system that ignores case does not rename through the link.
  auto removed =
      rewrite_path_map(root, Paths{"real/other", "linked/other"},
                       Paths{"linked/old.txt", "linked/OTHER", "file-link"}, folds_together);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // A link that is itself a leftover goes; what it points at stays.
  EXPECT_EQ(*removed, Paths{"file-link"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file-link")));
  EXPECT_EQ(read_bytes(tmp / "elsewhere/old.txt"), "not the tree's");
  EXPECT_EQ(read_bytes(tmp / "elsewhere/OTHER"), "not the tree's either");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere/other"));
}

TEST(TreeTransition, FailuresStopThePassAndUnsafePathsAreRefusedFirst) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(root / "first", "x");
  write_bytes(root / "blocked/inside", "a directory where a file was");
  write_bytes(root / "later", "x");

  auto refused = rewrite_path_map(root, Paths{}, Paths{"first", "../outside"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "unsafe repository path \"../outside\": it has a \".\" or \"..\" component");
  EXPECT_TRUE(fs::exists(root / "first"));

  auto failed = rewrite_path_map(root, Paths{}, Paths{"first", "blocked", "later"});
  ASSERT_FALSE(failed.has_value());
  // Files only: a directory standing at an old file's path is never removed, empty or not.
  EXPECT_EQ(failed.error(), "remove " + (root / "blocked").string() + ": Is a directory");
  // Done before the failure stays done; nothing after it is touched.
  EXPECT_FALSE(fs::exists(root / "first"));
  EXPECT_TRUE(fs::exists(root / "later"));
  fs::create_directory(root / "empty");
  auto empty = rewrite_path_map(root, Paths{}, Paths{"empty"});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "remove " + (root / "empty").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(root / "empty"));

  // A rename that cannot land reports both spellings.
  write_bytes(root / "Name", "old spelling");
  write_bytes(root / "name/occupied", "a directory holds the new spelling");
  auto not_renamed = apply_tree_to_disk(root, rows({"name"}), Paths{"Name"}, folds_together);
  ASSERT_FALSE(not_renamed.has_value());
  EXPECT_EQ(not_renamed.error(), "rename " + (root / "Name").string() + " to " +
                                     (root / "name").string() + ": Is a directory");
  // The file keeps its old name rather than a passing one.
  EXPECT_EQ(read_bytes(root / "Name"), "old spelling");
}

TEST(TreeTransition, AnOldPathNowADirectoryOfTheNewTreeIsLeftToIt) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(root / "a/b", "new");
  auto removed = apply_tree_to_disk(root, rows({"a/b"}), Paths{"a"});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, Paths{});
  EXPECT_EQ(read_bytes(root / "a/b"), "new");
}

TEST(ClearWayForTree, TakesTheOldTreeOutOfTheNewOnesWayAndNothingElse) {
  struct Case {
    const char* what;
    Paths on_disk;  // files; a trailing '/' makes an empty directory, "@x" a link named x
    Paths old_paths;
    Paths new_paths;
    bool writes;  // whether the blocked new path would be written
    std::string error;
    Paths gone;  // taken off disk
    Paths stays;
  };
  const Case cases[] = {
      {"a file becomes a directory",
       {"a", "keep"},
       {"a", "keep"},
       {"a/b", "keep"},
       true,
       "",
       {"a"},
       {"keep"}},
      {"a directory becomes a file",
       {"d/f", "d/sub/g", "d/empty/"},
       {"d/f", "d/sub/g"},
       {"d"},
       true,
       "",
       {"d"},
       {}},
      {"an old link where a directory goes", {"@l"}, {"l"}, {"l/x"}, true, "", {"l"}, {}},
      {"an untracked file where a directory goes",
       {"u", "old"},
       {"old"},
       {"u/b"},
       true,
       "cannot write u/b: u stands in its way, and the tree being replaced does not record it — "
       "move it aside, then re-run",
       {},
       {"u", "old"}},
      {"an untracked file below where a file goes",
       {"d/f", "d/mine"},
       {"d/f"},
       {"d"},
       true,
       "cannot write d: d/mine stands in its way, and the tree being replaced does not record it "
       "— move it aside, then re-run",
       {},
       {"d/f", "d/mine"}},
      {"an untracked link where a directory goes",
       {"@l"},
       {},
       {"l/x"},
       true,
       "cannot write l/x: l stands in its way, and the tree being replaced does not record it — "
       "move it aside, then re-run",
       {},
       {"l"}},
      // A path this identity will not write asks nothing of the disk.
      {"in the way of a path not written", {"u"}, {}, {"u/b"}, false, "", {}, {"u"}},
      // The new tree holds the path as well: never removed by the old tree's claim.
      {"held by both trees", {"a"}, {"a"}, {"a", "a/b"}, true, "", {}, {"a"}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path root = tmp / "work";
    write_bytes(tmp / "outside/x", "not the tree's");
    fs::create_directories(root);
    for (const std::string& path : c.on_disk) {
      if (path.starts_with("@")) {
        fs::create_directory_symlink(tmp / "outside", root / path.substr(1));
      } else if (path.ends_with("/")) {
        fs::create_directories(root / path);
      } else {
        write_bytes(root / path, path);
      }
    }
    auto cleared = clear_way_for_tree(root, c.new_paths, c.old_paths,
                                      [&](std::string_view) { return c.writes; });
    if (c.error.empty()) {
      EXPECT_TRUE(cleared.has_value()) << c.what << ": " << cleared.error();
    } else {
      ASSERT_FALSE(cleared.has_value()) << c.what;
      EXPECT_EQ(cleared.error(), c.error) << c.what;
    }
    for (const std::string& path : c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / path))) << c.what << ": " << path;
    }
    for (const std::string& path : c.stays) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(root / path))) << c.what << ": " << path;
    }
    EXPECT_EQ(read_bytes(tmp / "outside/x"), "not the tree's") << c.what;
    EXPECT_TRUE(fs::is_directory(root)) << c.what;
  }
}

}  // namespace
}  // namespace varn::core
