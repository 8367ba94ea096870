#include "varn-core/worktree/tree_keep.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-core/worktree/tree_paths.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// What a verb does to the tree after keeping the path: rewrite it, remove it, or leave it (a
// write that failed before it started).
struct KeepCase {
  const char* name;
  std::function<void(const fs::path& root)> before;
  std::function<void(const fs::path& root)> change;
  std::string path;
};

// The tree as names and contents: each entry below the root, with its bytes, "link to <target>",
// "dir" or its mode bits when they are not 0644.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> shown;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      shown.insert(name + " -> link to " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      shown.insert(name + " -> dir");
    } else {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      shown.insert(name + " -> " + read_bytes(entry.path()) + " mode " +
                   std::to_string(st.st_mode & 0777));
    }
  }
  return shown;
}

void text(const fs::path& root, const char* path, const char* bytes) {
  ASSERT_TRUE(write_tree_file(root, path, codec::as_bytes(std::string_view(bytes)),
                              TreeFileAccess::kShared));
}

const std::vector<KeepCase>& keep_cases() {
  static const std::vector<KeepCase> cases = {
      {"a file rewritten, its mode kept",
       [](const fs::path& root) {
         write_bytes(root / "a.sh", "old\n");
         fs::permissions(root / "a.sh", fs::perms(0755));
       },
       [](const fs::path& root) { text(root, "a.sh", "new\n"); }, "a.sh"},
      {"a file removed, its directory with it",
       [](const fs::path& root) { write_bytes(root / "d/b.txt", "b\n"); },
       [](const fs::path& root) {
         ASSERT_TRUE(remove_tree_file(root, "d/b.txt"));
         prune_empty_parents(root, "d/b.txt");
       },
       "d/b.txt"},
      {"a file written where none stood, in a new directory", [](const fs::path&) {},
       [](const fs::path& root) { text(root, "n/c.txt", "c\n"); }, "n/c.txt"},
      {"a file kept but never touched",
       [](const fs::path& root) { write_bytes(root / "same.txt", "same\n"); },
       [](const fs::path&) {}, "same.txt"},
      {"a link replaced by a file",
       [](const fs::path& root) { fs::create_symlink("elsewhere", root / "l"); },
       [](const fs::path& root) { text(root, "l", "file now\n"); }, "l"},
  };
  return cases;
}

// The tree a case starts from: its own path as `before` leaves it, beside a file it never touches.
fs::path case_tree(const TempDir& tmp, const KeepCase& c) {
  const fs::path root = tmp / "work";
  fs::create_directories(root);
  write_bytes(root / "other.txt", "other\n");
  c.before(root);
  return root;
}

// Put back, the tree is exactly as it was kept, with no name of the keeping left behind: put
// back by rename, so a disk with no room for the old bytes cannot refuse it.
TEST(TreeKeep, PutBackLeavesTheTreeAsItWasKept) {
  for (const KeepCase& c : keep_cases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = case_tree(tmp, c);
    const std::set<std::string> before = tree_of(root);

    TreeKeep kept(root);
    ASSERT_TRUE(kept.keep(c.path));
    ASSERT_TRUE(kept.keep(c.path));  // kept once
    c.change(root);
    EXPECT_EQ(kept.put_back(), std::vector<std::string>{});
    EXPECT_EQ(tree_of(root), before);
  }
}

// Released, the change stands and the kept names are gone; a directory that held only a kept
// name goes too.
TEST(TreeKeep, ReleaseKeepsTheChangeAndDropsTheKeptNames) {
  const auto kept_name = [](const std::string& entry) {
    return is_tree_staging_name(fs::path(entry.substr(0, entry.find(" -> "))).filename().string());
  };
  for (const KeepCase& c : keep_cases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = case_tree(tmp, c);
    std::set<std::string> changed;
    {
      TreeKeep kept(root);
      ASSERT_TRUE(kept.keep(c.path));
      c.change(root);
      changed = tree_of(root);
      kept.release();
    }
    const std::set<std::string> after = tree_of(root);
    for (const std::string& entry : changed) {
      if (kept_name(entry) || entry.ends_with(" -> dir")) continue;
      EXPECT_TRUE(after.contains(entry)) << entry;
    }
    for (const std::string& entry : after) EXPECT_FALSE(kept_name(entry)) << entry;
    EXPECT_FALSE(fs::exists(root / "d"));
  }
}

// A keeper that goes without being released puts the tree back: a verb that returns early with
// an error leaves the disk as it found it.
TEST(TreeKeep, GoingUnreleasedPutsTheTreeBack) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  fs::create_directories(root);
  write_bytes(root / "a.txt", "a\n");
  const std::set<std::string> before = tree_of(root);
  {
    TreeKeep kept(root);
    ASSERT_TRUE(kept.keep("a.txt"));
    ASSERT_TRUE(kept.keep("b.txt"));
    text(root, "a.txt", "changed\n");
    text(root, "b.txt", "added\n");
  }
  EXPECT_EQ(tree_of(root), before);
  EXPECT_EQ(entry_names(root), (std::set<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace varn::core
