#include "varn-core/worktree/transition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/path_order.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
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
  struct Case {
    const char* what;
    SameFileTest same_file;
    Paths removed;
    bool renamed;
  };
  const Case cases[] = {
      {"ignores case", folds_together, {}, true},
      {"respects case", same_file_on_disk, {"docs/README"}, false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path root = tmp / "work";
    // Where case is ignored, writing docs/readme landed on the old file: one file, new content.
    write_bytes(root / "docs/README", "new content");
    if (!c.renamed) write_bytes(root / "docs/readme", "new content");
    auto removed =
        apply_tree_to_disk(root, rows({"docs/readme"}), Paths{"docs/README"}, c.same_file);
    ASSERT_TRUE(removed.has_value()) << c.what << ": " << removed.error();
    EXPECT_EQ(*removed, c.removed) << c.what;
    EXPECT_EQ(read_bytes(root / "docs/readme"), "new content") << c.what;
    EXPECT_FALSE(fs::exists(root / "docs/README")) << c.what;
    // The directory still holds the file either way.
    EXPECT_TRUE(fs::is_directory(root / "docs")) << c.what;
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
  EXPECT_EQ(failed.error(), "remove " + (root / "blocked").string() + ": Directory not empty");
  // Done before the failure stays done; nothing after it is touched.
  EXPECT_FALSE(fs::exists(root / "first"));
  EXPECT_TRUE(fs::exists(root / "later"));

  // A rename that cannot land reports both spellings.
  write_bytes(root / "Name", "old spelling");
  write_bytes(root / "name/occupied", "a directory holds the new spelling");
  auto not_renamed = apply_tree_to_disk(root, rows({"name"}), Paths{"Name"}, folds_together);
  ASSERT_FALSE(not_renamed.has_value());
  EXPECT_TRUE(not_renamed.error().starts_with("rename " + (root / "Name").string() + " to " +
                                              (root / "name").string() + ": "))
      << not_renamed.error();
}

}  // namespace
}  // namespace varn::core
