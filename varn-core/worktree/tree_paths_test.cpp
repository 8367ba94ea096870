#include "varn-core/worktree/tree_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "varn-codec/wire.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::expected<void, std::string> write_text(const fs::path& root, std::string_view path,
                                            std::string_view text,
                                            TreeFileAccess access = TreeFileAccess::kShared) {
  return write_tree_file(root, path, codec::as_bytes(text), access);
}

unsigned mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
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
  write_bytes(root / "occupied/inside", "a directory where the file goes");
  fs::create_directory_symlink(tmp / "outside", root / "linked-dir");
  fs::create_symlink(tmp / "outside/victim", root / "linked-file");

  struct Case {
    std::string path;
    std::string error;  // empty: written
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
      // Failures name what could not be written.
      {"plain/below", "write " + (root / "plain/below").string() + ": Not a directory"},
      {"occupied", "write " + (root / "occupied").string() + ": Is a directory"},
      {"long/" + std::string(300, 'n') + "/f",
       "write " + (root / "long" / std::string(300, 'n') / "f").string() + ": File name too long"},
      // A link where the file belongs is replaced by the file; its target is left alone.
      {"linked-file", ""},
  };
  for (const Case& c : cases) {
    auto written = write_text(root, c.path, "new");
    if (c.error.empty()) {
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
  EXPECT_EQ(read_bytes(root / "occupied/inside"), "a directory where the file goes");
  // A failed write leaves no staging file behind.
  EXPECT_EQ(entry_names(root),
            (std::set<std::string>{"linked-dir", "linked-file", "long", "occupied", "plain"}));
}

TEST(LinkAbove, NamesOnlyALinkAmongTheDirectoriesAWriteNeeds) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  fs::create_directories(tmp / "outside");
  write_bytes(root / "plain", "a file where a directory is needed");
  fs::create_directories(root / "real/deeper");
  fs::create_directory_symlink(tmp / "outside", root / "real/linked");
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"top.txt", std::nullopt},
      {"real/deeper/x", std::nullopt},
      // A write makes what is missing; a file in the way is the write's own error to give.
      {"missing/a/b", std::nullopt},
      {"plain/below", std::nullopt},
      {"real/linked/x",
       "refusing to write real/linked/x: real/linked is a symbolic link, and nothing is written "
       "through a link"},
      {"real/linked/new/x",
       "refusing to write real/linked/new/x: real/linked is a symbolic link, and nothing is "
       "written through a link"},
      // The link itself is where the file goes: a write replaces it.
      {"real/linked", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(link_above(root, c.path), c.refusal) << c.path;
  EXPECT_FALSE(fs::exists(root / "missing"));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST(WriteTreeFile, ReplacesTheFileWholeAndKeepsItsPermissions) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  // A backup made with hard links shares the tree's files: writing into one would change both.
  write_bytes(tmp / "backup/a", "backed up");
  fs::create_directories(root);
  fs::create_hard_link(tmp / "backup/a", root / "a");
  write_bytes(root / "tool", "#!/bin/sh\n");
  fs::permissions(root / "tool", fs::perms(0750));
  const std::string long_name(250, 'x');

  for (const std::string& path : {std::string("a"), std::string("tool"), long_name}) {
    auto written = write_text(root, path, "new " + path);
    ASSERT_TRUE(written.has_value()) << path << ": " << written.error();
    EXPECT_EQ(read_bytes(root / path), "new " + path);
  }
  EXPECT_EQ(read_bytes(tmp / "backup/a"), "backed up");
  EXPECT_EQ(fs::status(root / "tool").permissions(), fs::perms(0750));
  EXPECT_EQ(entry_names(root), (std::set<std::string>{"a", long_name, "tool"}));
}

// Owner-only content is readable by its owner alone whatever the umask; shared content follows
// the umask, and gets it back once the owner-only tier that made its file private is gone.
TEST(TreeFileMode, OwnerOnlyIsPrivateAndSharedFollowsTheUmask) {
  struct Case {
    TreeFileAccess access;
    unsigned fresh;
    std::optional<unsigned> replaced;
    unsigned want;
  };
  constexpr auto kOwner = TreeFileAccess::kOwnerOnly;
  constexpr auto kShared = TreeFileAccess::kShared;
  const Case cases[] = {
      {kOwner, 0644, std::nullopt, 0600},  {kOwner, 0666, 0666, 0600},
      {kOwner, 0644, 0755, 0700},          {kOwner, 0600, 0600, 0600},
      {kShared, 0644, std::nullopt, 0644}, {kShared, 0664, std::nullopt, 0664},
      {kShared, 0644, 0750, 0750},         {kShared, 0644, 0444, 0444},
      {kShared, 0644, 0600, 0644},         {kShared, 0644, 0700, 0755},
      {kShared, 0600, 0600, 0600},         {kShared, 0640, 0700, 0750},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_file_mode(c.access, c.fresh, c.replaced), c.want)
        << static_cast<int>(c.access) << " " << std::oct << c.fresh << " "
        << (c.replaced ? *c.replaced : 01000);
  }
}

TEST(WriteTreeFile, OwnerOnlyFilesArePrivateWhateverTheUmask) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  fs::create_directories(root);
  const mode_t saved = ::umask(0);
  for (const std::string& path : {std::string("new"), std::string("dir/deep")}) {
    ASSERT_TRUE(write_text(root, path, "secret", TreeFileAccess::kOwnerOnly).has_value());
    EXPECT_EQ(mode_of(root / path), 0600u) << path;
  }
  // A shared file that turns owner-only is made private; one that turns shared again gets the
  // umask's mode back.
  ASSERT_TRUE(write_text(root, "flip", "plain").has_value());
  EXPECT_EQ(mode_of(root / "flip"), 0666u);
  ASSERT_TRUE(write_text(root, "flip", "secret", TreeFileAccess::kOwnerOnly).has_value());
  EXPECT_EQ(mode_of(root / "flip"), 0600u);
  ::umask(022);
  ASSERT_TRUE(write_text(root, "flip", "plain again").has_value());
  EXPECT_EQ(mode_of(root / "flip"), 0644u);
  ::umask(saved);
}

TEST(RestrictTreeFile, MakesAFilePrivateAndNeverFollowsALink) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(root / "dir/file", "secret");
  fs::permissions(root / "dir/file", fs::perms(0664));
  write_bytes(tmp / "outside", "not the tree's");
  fs::permissions(tmp / "outside", fs::perms(0644));
  fs::create_symlink(tmp / "outside", root / "link");
  fs::create_directory_symlink(tmp.path(), root / "linked-dir");

  EXPECT_TRUE(restrict_tree_file(root, "dir/file").has_value());
  EXPECT_EQ(mode_of(root / "dir/file"), 0600u);
  for (const char* path : {"link", "linked-dir/outside", "missing", "dir/missing"}) {
    EXPECT_TRUE(restrict_tree_file(root, path).has_value()) << path;
  }
  EXPECT_EQ(mode_of(tmp / "outside"), 0644u);
  EXPECT_FALSE(restrict_tree_file(root, "../outside").has_value());
}

TEST(RemoveTreeFile, RemovesFilesAndLinksOnlyAndNeverThroughALink) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(tmp / "outside/victim", "keep me");
  write_bytes(root / "file", "x");
  write_bytes(root / "plain", "a file, not a directory");
  fs::create_directories(root / "empty-dir");
  fs::create_symlink(tmp / "outside/victim", root / "file-link");
  fs::create_directory_symlink(tmp / "outside", root / "dir-link");

  struct Case {
    const char* path;
    std::optional<TreeRemoval> found;  // none: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"file", TreeRemoval::kRemoved, ""},
      {"file", TreeRemoval::kAlreadyGone, ""},
      {"missing-dir/file", TreeRemoval::kAlreadyGone, ""},
      // A link goes as a link; what it names stays.
      {"file-link", TreeRemoval::kRemoved, ""},
      {"dir-link/victim", TreeRemoval::kNotInTree, ""},
      {"plain/below", TreeRemoval::kNotInTree, ""},
      {"empty-dir", std::nullopt, "Is a directory"},
      {"../outside/victim", std::nullopt,
       "unsafe repository path \"../outside/victim\": it has a \".\" or \"..\" component"},
  };
  for (const Case& c : cases) {
    auto removed = remove_tree_file(root, c.path);
    if (c.found) {
      ASSERT_TRUE(removed.has_value()) << c.path << ": " << removed.error();
      EXPECT_EQ(*removed, *c.found) << c.path;
    } else {
      ASSERT_FALSE(removed.has_value()) << c.path;
      EXPECT_EQ(removed.error(), c.error) << c.path;
    }
  }
  EXPECT_EQ(read_bytes(tmp / "outside/victim"), "keep me");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "empty-dir")));
  EXPECT_TRUE(fs::is_symlink(root / "dir-link"));
}

// A directory swapped for a link to the outside while removals run below it: every directory on
// the way is opened without following links, so not one file outside is ever removed.
TEST(RemoveTreeFile, ADirectorySwappedForALinkMidwayRemovesNothingOutside) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    write_bytes(tmp / "outside" / name, "keep me");
    write_bytes(root / "d" / name, "tree's own");
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      std::error_code ec;
      fs::rename(root / "d", root / "d.real", ec);
      fs::create_directory_symlink(tmp / "outside", root / "d", ec);
      fs::remove(root / "d", ec);
      fs::rename(root / "d.real", root / "d", ec);
    }
  });
  for (int i = 0; i < kFiles; ++i) {
    auto removed = remove_tree_file(root, "d/f" + std::to_string(i));
    EXPECT_TRUE(removed.has_value()) << removed.error();
  }
  stop.store(true);
  swapper.join();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(fs::exists(tmp / "outside" / ("f" + std::to_string(i)))) << i;
  }
}

TEST(RenameTreeFile, TwoSpellingsOfOneFileEndUnderTheNewOne) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(tmp / "outside/Name", "not the tree's");
  // Two names of one file, as a file system that ignores case shows README and readme.
  write_bytes(root / "docs/README", "new content");
  fs::create_hard_link(root / "docs/README", root / "docs/readme");
  write_bytes(root / "old", "moved");
  fs::create_directory_symlink(tmp / "outside", root / "linked");

  ASSERT_EQ(rename_tree_file(root, "docs/README", "docs/readme"), true);
  EXPECT_EQ(entry_names(root / "docs"), std::set<std::string>{"readme"});
  EXPECT_EQ(read_bytes(root / "docs/readme"), "new content");
  ASSERT_EQ(rename_tree_file(root, "old", "docs/new"), true);
  EXPECT_EQ(read_bytes(root / "docs/new"), "moved");
  // Nothing is renamed through a link, on either side.
  EXPECT_EQ(rename_tree_file(root, "linked/Name", "name"), false);
  EXPECT_EQ(rename_tree_file(root, "docs/new", "linked/new"), false);
  EXPECT_EQ(read_bytes(tmp / "outside/Name"), "not the tree's");
  EXPECT_FALSE(fs::exists(tmp / "outside/new"));
}

TEST(PathIdentity, LinksOnTheWayAndSameFiles) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(root / "dir/file", "x");
  write_bytes(root / "other", "y");
  fs::create_directory_symlink(root / "dir", root / "alias");
  fs::create_symlink(root / "dir/file", root / "dir/file-link");
  fs::create_hard_link(root / "dir/file", root / "dir/FILE");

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
      // One file under two names is one file, whatever the names look like.
      {"dir/file", "dir/FILE", true},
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
  // Where the flipped spelling names the same file, as it does where case is ignored. The test
  // compares the files, not their canonical names: those keep the spelling they were asked with.
  write_bytes(tmp / "Notes", "z");
  fs::create_hard_link(tmp / "Notes", tmp / "NOTES");
  EXPECT_TRUE(case_insensitive_here(tmp / "Notes"));
}

TEST(PruneEmptyParents, StopsAtTheRootAtTheFirstDirectoryInUseAndAtLinks) {
  TempDir tmp;
  const fs::path root = tmp / "work";
  write_bytes(root / "keep/other", "x");
  fs::create_directories(root / "keep/a/b");
  fs::create_directories(root / "solo/x/y");
  fs::create_directories(tmp / "outside/empty/deeper");
  fs::create_directory_symlink(tmp / "outside/empty", root / "linked");

  prune_empty_parents(root, "keep/a/b/gone.txt");
  EXPECT_FALSE(fs::exists(root / "keep/a"));
  EXPECT_TRUE(fs::exists(root / "keep/other"));

  // The root itself is never removed, even with a trailing separator on it.
  prune_empty_parents(root.string() + "/", "solo/x/y/gone.txt");
  EXPECT_FALSE(fs::exists(root / "solo"));
  EXPECT_TRUE(fs::exists(root / "keep"));
  fs::remove_all(root / "keep");
  prune_empty_parents(root, "gone.txt");
  EXPECT_TRUE(fs::is_directory(root));

  // Nothing is removed through a link, nor the link itself.
  prune_empty_parents(root, "linked/deeper/gone.txt");
  prune_empty_parents(root, "linked/gone.txt");
  EXPECT_TRUE(fs::is_directory(tmp / "outside/empty/deeper"));
  EXPECT_TRUE(fs::is_symlink(root / "linked"));

  // From a directory itself: it goes when empty, then its emptied parents.
  fs::create_directories(root / "p/q/r");
  prune_empty_dir(root, "p/q/r");
  EXPECT_FALSE(fs::exists(root / "p"));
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
