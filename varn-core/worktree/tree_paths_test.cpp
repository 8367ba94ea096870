#include "varn-core/worktree/tree_paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-codec/wire.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::expected<void, std::string> write_text(const fs::path& root, std::string_view path,
                                            std::string_view text) {
  return write_tree_file(root, path, codec::as_bytes(text));
}

TEST(WriteTreeFile, WritesWholeFilesAndCreatesRealDirectories) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  fs::create_directories(root);
  ASSERT_TRUE(write_text(root, "a/b/c.txt", "first version, longer").has_value());
  ASSERT_TRUE(write_text(root, "a/b/c.txt", "second").has_value());
  EXPECT_EQ(read_bytes(root / "a/b/c.txt"), "second");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a/b")));
}

TEST(WriteTreeFile, NeverWritesThroughALinkNorOutsideTheTree) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(tmp / "outside/victim", "keep me");
  write_bytes(root / "plain", "a file where a directory is needed");
  fs::create_directory_symlink(tmp / "outside", root / "linked-dir");
  fs::create_symlink(tmp / "outside/victim", root / "linked-file");

  struct Case {
    const char* path;
    const char* error;  // empty: written
  };
  const Case cases[] = {
      {"linked-dir/victim",
       "refusing to write linked-dir/victim: linked-dir is a symbolic link, and nothing is "
       "written through a link"},
      {"linked-dir/new/file",
       "refusing to write linked-dir/new/file: linked-dir is a symbolic link, and nothing is "
       "written through a link"},
      {"../outside/victim",
       "unsafe repository path \"../outside/victim\": it has a \".\" or \"..\" component"},
      {".varn/config",
       "unsafe repository path \".varn/config\": it names a \".varn\" or \".git\" "
       "directory"},
      {"plain/below", "Not a directory"},
      // A link where the file belongs is replaced by the file; its target is left alone.
      {"linked-file", ""},
  };
  for (const Case& c : cases) {
    auto written = write_text(root, c.path, "new");
    if (*c.error == '\0') {
      EXPECT_TRUE(written.has_value()) << c.path << ": " << written.error();
    } else {
      ASSERT_FALSE(written.has_value()) << c.path;
      EXPECT_EQ(written.error(), c.error) << c.path;
    }
  }
  EXPECT_EQ(read_bytes(tmp / "outside/victim"), "keep me");
  EXPECT_FALSE(fs::exists(tmp / "outside/new"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "linked-file")));
  EXPECT_EQ(read_bytes(root / "linked-file"), "new");
}

TEST(PathIdentity, LinksOnTheWayAndSameFiles) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(root / "dir/file", "x");
  write_bytes(root / "other", "y");
  fs::create_directory_symlink(root / "dir", root / "alias");
  fs::create_symlink(root / "dir/file", root / "dir/file-link");

  EXPECT_EQ(first_link_on_path(root, "alias/file"), fs::path("alias"));
  EXPECT_EQ(first_link_on_path(root, "dir/file-link"), fs::path("dir/file-link"));
  EXPECT_EQ(first_link_on_path(root, "dir/file"), std::nullopt);
  // The walk ends where the path stops existing.
  EXPECT_EQ(first_link_on_path(root, "missing/alias"), std::nullopt);

  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"dir/file", "dir/file", true},
      {"dir/missing", "dir/missing", true},  // equal spellings, whatever the disk holds
      {"dir/file", "other", false},
      // Both resolve to one file, but through a link: never the same for a transition.
      {"alias/file", "dir/file", false},
      {"dir/file-link", "dir/file", false},
      {"dir/../other", "other", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_file_on_disk(root, c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(canonical_same_file(root / "alias/file", root / "dir/file"));
  EXPECT_FALSE(canonical_same_file(root / "dir/file", root / "missing"));
  EXPECT_EQ(canonical_path(root / "missing"), std::nullopt);
  EXPECT_EQ(canonical_path(root / "alias/file"), fs::canonical(root / "dir/file"));
}

TEST(PathIdentity, CaseFoldingAndTheCaseTest) {
  EXPECT_EQ(case_fold_key("Docs/README.md"), "docs/readme.md");
  EXPECT_EQ(case_fold_key("ÄRGER/Öl"), "ärger/öl");
  // Bytes that are not UTF-8 fold as their replacement character.
  EXPECT_EQ(case_fold_key(std::string("A\xff", 2)), "a\xEF\xBF\xBD");

  TempDir tmp;
  write_bytes(tmp / "123", "digits have no case");
  write_bytes(tmp / "README", "x");
  write_bytes(tmp / "readme", "y");
  EXPECT_FALSE(case_insensitive_here(tmp / "123"));
  // This file system keeps README and readme apart.
  EXPECT_FALSE(case_insensitive_here(tmp / "README"));
  EXPECT_FALSE(case_insensitive_here(tmp / "readme"));
}

TEST(PruneEmptyParents, StopsAtTheRootAndAtTheFirstDirectoryInUse) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(root / "keep/other", "x");
  fs::create_directories(root / "keep/a/b");
  fs::create_directories(root / "solo/x/y");

  prune_empty_parents(root, root / "keep/a/b/gone.txt");
  EXPECT_FALSE(fs::exists(root / "keep/a"));
  EXPECT_TRUE(fs::exists(root / "keep/other"));

  // The root itself is never removed, even with a trailing separator on it.
  prune_empty_parents(root.string() + "/", root / "solo/x/y/gone.txt");
  EXPECT_FALSE(fs::exists(root / "solo"));
  EXPECT_TRUE(fs::exists(root / "keep"));
  fs::remove_all(root / "keep");
  prune_empty_parents(root, root / "gone.txt");
  EXPECT_TRUE(fs::is_directory(root));
  // Nothing above the root is touched.
  fs::create_directories(tmp / "empty-sibling");
  prune_empty_parents(root, tmp / "empty-sibling/gone.txt");
  EXPECT_TRUE(fs::is_directory(tmp / "empty-sibling"));
}

TEST(NormalizePathComponents, DropsRepeatedSeparatorsAndInnerDots) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"a//b/./c", "a/b/c"}, Case{"./a/./b/", "./a/b"},
                        Case{"/x/../y", "/x/../y"}, Case{"a", "a"}}) {
    EXPECT_EQ(normalize_path_components(c.in), fs::path(c.out)) << c.in;
  }
}

}  // namespace
}  // namespace varn::core
