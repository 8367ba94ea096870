/*
 * Runs the walk over scratch directories and checks the order of paths, the metadata, the filter's
 * effect, the treatment of links and the failure texts. Most tests go through `walk_all`, which
 * keeps everything; those about ignoring pass parsed ignore rules instead. The link test depends
 * on state shared by the process, because the warning about outside links is written once.
 */
#include "varn-cli/workspace/walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "varn-cli/testing/scratch_dir.hpp"
#include "varn-cli/workspace/ignore.hpp"
#include "varn-codec/path_order.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Keeps everything.
class KeepAll : public WalkFilter {
 public:
  bool descend(std::string_view) const override { return true; }
  bool keep_file(std::string_view) const override { return true; }
};

std::vector<std::string> relatives(const WorkingFiles& walked) {
  std::vector<std::string> out;
  for (const WalkedFile& file : walked.files) out.push_back(file.relative);
  return out;
}

WorkingFiles walk_all(const fs::path& root) {
  auto walked = walk_working_files(root, KeepAll());
  // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
  // do. The error is read only when the check fails, as a successful result holds none.
  EXPECT_TRUE(walked.has_value()) << walked.error();
  return walked ? std::move(*walked) : WorkingFiles{};
}

// A failed ASSERT leaves only this helper, so the calling test goes on.
void set_mtime(const fs::path& file, std::int64_t seconds, long nanos) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Walk, PathOrderSkipsStoreAndGitAtAnyDepth) {
  ScratchDir dir;
  dir.write("a.txt", "1");
  dir.write("a/b.txt", "2");
  dir.write("a/.git/x", "3");
  dir.write("a-b", "4");
  // A plain file with the store's name is skipped as well, since the walk goes by name before it
  // looks at the kind.
  dir.write("sub/.varn", "a file named like the store");
  dir.write(".git/config", "5");
  dir.make_repo();
  for (const char* more : {"a/b/c.txt", "a/b0", "zz", "\xc3\xa9.txt", "A", "a0"}) {
    dir.write(more, "x");
  }
  const WorkingFiles walked = walk_all(dir.path());
  // Under `a/`, the component `b` ends first in `b/c.txt`, then `.` (0x2e) precedes `0` (0x30).
  // Next to the directory, `-`, `.` and `0` follow in byte order, and the two-byte letter comes
  // last because its first byte, 0xc3, is compared unsigned.
  const std::vector<std::string> want = {"A",     "a/b/c.txt", "a/b.txt", "a/b0",        "a-b",
                                         "a.txt", "a0",        "zz",      "\xc3\xa9.txt"};
  EXPECT_EQ(relatives(walked), want);
  // Checks the expected list itself against `compare_paths`, so the walk's faster comparison is
  // held to the same order.
  EXPECT_TRUE(std::is_sorted(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return codec::compare_paths(a, b) < 0;
  }));
  EXPECT_EQ(walked.files[2].path, (dir.path() / "a" / "b.txt").string());
  EXPECT_TRUE(walked.outside_links.empty());
}

TEST(Walk, MetadataComesFromTheEntryWithNanosecondsAndTimesBefore1970) {
  ScratchDir dir;
  dir.write("new", "twelve bytes");
  dir.write("old", "x");
  set_mtime(dir.path() / "new", 1'700'000'000, 500'000'000);
  set_mtime(dir.path() / "old", -86'400, 250);
  const WorkingFiles walked = walk_all(dir.path());
  ASSERT_EQ(walked.files.size(), 2u);
  const FileNanos new_time = static_cast<FileNanos>(1'700'000'000'500'000'000LL);
  EXPECT_EQ(walked.files[0].metadata, (FileMetadata{new_time, 12}));
  // One day before 1970 plus 250 ns is -86,399,999,999,750 ns: the nanosecond part is added, not
  // subtracted.
  EXPECT_EQ(walked.files[1].metadata, (FileMetadata{-86'400'000'000'000LL + 250, 1}));
}

TEST(Walk, FilterPrunesDirectoriesAndDropsFiles) {
  ScratchDir dir;
  dir.write("build/out.o");
  dir.write("build.txt");
  dir.write("keep/x.tmp");
  dir.write("x.tmp");
  dir.write(".varnignore", "build/\n*.tmp\n");
  const IgnoreRules rules = parse_ignore_rules("build/\n*.tmp\n");
  auto walked = walk_working_files(dir.path(), IgnoreWalkFilter(rules));
  ASSERT_TRUE(walked.has_value());
  // `build/` prunes the directory but not `build.txt`, and `*.tmp` drops only the `x.tmp` at the
  // root, as its `*` does not reach across the separator into `keep/`.
  EXPECT_EQ(relatives(*walked),
            (std::vector<std::string>{".varnignore", "build.txt", "keep/x.tmp"}));
}

TEST(Walk, AListingThatCannotStartNamesTheDirectory) {
  ScratchDir dir;
  const fs::path missing = dir.path() / "gone";
  auto walked = walk_working_files(missing, KeepAll());
  ASSERT_FALSE(walked.has_value());
  // The root is opened like any other directory, so a missing one fails with the same text.
  EXPECT_EQ(walked.error(), "read_dir " + missing.string() + ": No such file or directory");
}

TEST(Walk, LinksOutOfTheTreeAreLeftOutAndLoopsEnd) {
  ScratchDir outside;
  outside.write("secret/id_ed25519", "key");
  outside.write("token", "t");
  ScratchDir dir;
  dir.make_repo();
  dir.write("real/f.txt", "f");
  dir.write("plain.txt", "p");
  const fs::path root = dir.path();
  fs::create_directory_symlink(outside.path() / "secret", root / "ssh");
  fs::create_symlink(outside.path() / "token", root / "token-link");
  // Resolves to the parent of the root, so it counts as leading outside.
  fs::create_directory_symlink("..", root / "up");
  fs::create_directory_symlink(".varn", root / "store-link");
  fs::create_symlink(".varn/identity", root / "identity-link");
  // This link and `real/back` resolve to the root, which is inside the bounds. They are therefore
  // queued, then dropped because the root is already on their chain of parents; neither appears
  // among the files or the outside links.
  fs::create_directory_symlink(".", root / "loop");
  fs::create_directory_symlink("..", root / "real" / "back");
  // `real` is not an ancestor of `alias`, so this is no loop and `f.txt` is listed under both
  // names.
  fs::create_directory_symlink("real", root / "alias");
  fs::create_symlink("plain.txt", root / "plain-link");
  fs::create_symlink("nowhere", root / "dangling");

  ::testing::internal::CaptureStderr();
  const WorkingFiles walked = walk_all(root);
  const std::string warned = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(relatives(walked), (std::vector<std::string>{"alias/f.txt", "dangling", "plain-link",
                                                         "plain.txt", "real/f.txt"}));
  // Sorted here because the walk reports links in the order the directory yields them.
  auto sorted = walked.outside_links;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"identity-link", "ssh", "store-link", "token-link", "up"}));
  // Holds only while no earlier test in the same process has met an outside link, since the flag
  // behind the warning is never reset.
  EXPECT_EQ(warned, *outside_links_warning(walked.outside_links) + "\n");
  EXPECT_TRUE(warned.starts_with("warning: left out 5 symbolic link(s) leading outside"));

  // A link is read through to its target's metadata; a dangling one has none.
  for (const WalkedFile& file : walked.files) {
    // One byte is the size of `plain.txt`; the link's own size would be 9, the length of its
    // target's name.
    if (file.relative == "plain-link") {
      EXPECT_EQ(file.metadata->size, 1u);
    }
    if (file.relative == "dangling") {
      EXPECT_FALSE(file.metadata.has_value());
    }
    EXPECT_EQ(file.through_link, file.relative == "alias/f.txt") << file.relative;
  }

  // Once per process: a second walk says nothing more.
  ::testing::internal::CaptureStderr();
  (void)walk_all(root);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The directory rule `ext/` applies because a link to a directory is put to `descend`, and a
// refusal there returns before the bounds are checked.
TEST(Walk, AnIgnoredLinkIsNeitherFollowedNorReported) {
  ScratchDir outside;
  outside.write("x", "x");
  ScratchDir dir;
  fs::create_directory_symlink(outside.path(), dir.path() / "ext");
  const IgnoreRules rules = parse_ignore_rules("ext/\n");
  auto walked = walk_working_files(dir.path(), IgnoreWalkFilter(rules));
  ASSERT_TRUE(walked.has_value());
  EXPECT_TRUE(walked->files.empty());
  EXPECT_TRUE(walked->outside_links.empty());
}

TEST(Walk, AKeptNameThatNoRepositoryPathCarriesFailsTheWalk) {
  struct Case {
    const char* name;
    const char* reason;
    const char* rule;  // a rule that ignores the file
  };
  const Case cases[] = {
      {"a\\b", "holds a `\\`, which reads as a directory separator", "a\\b"},
      {"bad\xff.txt", "is not valid UTF-8", "bad*"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write(c.name, "x");
    auto walked = walk_working_files(dir.path(), KeepAll());
    ASSERT_FALSE(walked.has_value()) << c.name;
    EXPECT_NE(walked.error().find(c.reason), std::string::npos) << walked.error();
    EXPECT_NE(walked.error().find("`.varnignore`"), std::string::npos) << walked.error();
    // Ignored, the same file is no obstacle.
    const IgnoreRules rules = parse_ignore_rules(c.rule);
    // The filter sees the lossy text of the second name, which `bad*` still matches.
    auto ignored = walk_working_files(dir.path(), IgnoreWalkFilter(rules));
    ASSERT_TRUE(ignored.has_value()) << ignored.error();
    EXPECT_TRUE(ignored->files.empty());
  }
  // A directory whose name cannot be carried fails through the files below it.
  ScratchDir dir;
  // `f` itself is a good name; the refusal comes from the `carriable` state inherited from its
  // directory.
  dir.write("d\\e/f", "x");
  auto walked = walk_working_files(dir.path(), KeepAll());
  ASSERT_FALSE(walked.has_value());
  EXPECT_TRUE(walked.error().starts_with("d\\e/f: a repository path cannot carry this file name"))
      << walked.error();
}

}  // namespace
}  // namespace varn::cli
