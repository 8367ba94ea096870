/*
 * Builds real trees of files, links, a FIFO and odd names on disk, runs walk_working_files over
 * them and compares what comes back. Tests that need no pruning use a filter that accepts
 * everything; others pass ignore rules, or a filter that records or interferes, to see what the
 * walk asks and when. Where a whole list is compared its order counts too, so an extra, missing or
 * misplaced entry fails.
 */
#include "varn-work/tree/walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "varn-codec/path_order.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/tree/ignore.hpp"

namespace varn::work {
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
  EXPECT_TRUE(walked.has_value()) << walked.error();
  return walked ? std::move(*walked) : WorkingFiles{};
}

// Sets access and modification time alike; with AT_SYMLINK_NOFOLLOW a link would get its own time
// changed and not its target's. `nanos` counts forward from `seconds` even when that is negative.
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
  dir.write("sub/.varn", "a file named like the store");
  dir.write(".git/config", "5");
  dir.make_repo();
  // Names holding a byte that sorts before "/" go after everything below a directory whose
  // name starts them.
  for (const char* more : {"a/b/c.txt", "a/b0", "zz", "\xc3\xa9.txt", "A", "a0", "a b/x", "a!"}) {
    dir.write(more, "x");
  }
  const WorkingFiles walked = walk_all(dir.path());
  // After the shared `a`, entries under `a/` come first because their component ends there; then
  // the next byte decides: space (0x20), `!` (0x21), `-` (0x2d), `.` (0x2e), `0` (0x30). Plain
  // byte order would put `a b/x` before `a/b.txt`, since `/` is 0x2f.
  const std::vector<std::string> want = {"A",     "a/b/c.txt", "a/b.txt", "a/b0", "a b/x",
                                         "a!",    "a-b",       "a.txt",   "a0",   "zz",
                                         "\xc3\xa9.txt"};
  EXPECT_EQ(relatives(walked), want);
  // Holds the hand-written list itself to compare_paths, so the walk is tested against the order
  // the codec uses.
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
  // One day before 1970 plus 250 ns: the seconds are negative while the nanoseconds still add,
  // giving -86'399'999'999'750, not -86'400'000'000'250.
  set_mtime(dir.path() / "old", -86'400, 250);
  const WorkingFiles walked = walk_all(dir.path());
  ASSERT_EQ(walked.files.size(), 2u);
  const FileNanos new_time = static_cast<FileNanos>(1'700'000'000'500'000'000LL);
  EXPECT_EQ(walked.files[0].metadata, (FileMetadata{new_time, 12}));
  EXPECT_EQ(walked.files[1].metadata, (FileMetadata{-86'400'000'000'000LL + 250, 1}));
}

TEST(Walk, FilterPrunesDirectoriesAndDropsFiles) {
  ScratchDir dir;
  dir.write("build/out.o");
  dir.write("build.txt");
  dir.write("keep/x.tmp");
  dir.write("x.tmp");
  dir.write(".varnignore", "build/\n*.tmp\n");
  // `build/` prunes the directory but leaves the file `build.txt`, and `*.tmp` drops `x.tmp` at
  // the root but not `keep/x.tmp`. The `.varnignore` file is listed like any other.
  const IgnoreRules rules = parse_ignore_rules("build/\n*.tmp\n");
  auto walked = walk_working_files(dir.path(), IgnoreWalkFilter(rules));
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(relatives(*walked),
            (std::vector<std::string>{".varnignore", "build.txt", "keep/x.tmp"}));
}

TEST(Walk, AListingThatCannotStartNamesTheDirectory) {
  ScratchDir dir;
  const fs::path missing = dir.path() / "gone";
  auto walked = walk_working_files(missing, KeepAll());
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "read_dir " + missing.string() + ": No such file or directory");
}

TEST(Walk, EveryEntryIsClassedAndNoDirectoryLinkIsEntered) {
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
  // Relative targets count from the link's own directory: `up` leaves the root, whereas `..` from
  // `real/back` lands on the root itself and so stays inside the tree.
  fs::create_directory_symlink("..", root / "up");
  fs::create_directory_symlink(".varn", root / "store-link");
  fs::create_symlink(".varn/identity", root / "identity-link");
  fs::create_directory_symlink(".", root / "loop");
  fs::create_directory_symlink("..", root / "real" / "back");
  fs::create_directory_symlink("real", root / "alias");
  fs::create_symlink("plain.txt", root / "plain-link");
  fs::create_symlink("nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_symlink("pipe", root / "pipe-link");

  const WorkingFiles walked = walk_all(root);
  // No size stands for no metadata: expected for links to directories and for the link that leads
  // nowhere. `pipe-link` and `plain-link` report their target's size, 0 and 1, not the length of
  // the link text.
  struct Want {
    std::string relative;
    WalkedKind kind;
    std::optional<std::uint64_t> size;
  };
  using K = WalkedKind;
  // In-tree links to directories are entries of their own: nothing is listed through them, so
  // `alias/f.txt` is not, and the loops end at once.
  const std::vector<Want> want = {
      {"alias", K::kDirectoryLink, std::nullopt},
      {"dangling", K::kOther, std::nullopt},
      {"loop", K::kDirectoryLink, std::nullopt},
      {"pipe", K::kOther, 0},
      {"pipe-link", K::kOther, 0},
      {"plain-link", K::kFile, 1},
      {"plain.txt", K::kFile, 1},
      {"real/back", K::kDirectoryLink, std::nullopt},
      {"real/f.txt", K::kFile, 1},
  };
  // An ASSERT, because the loop indexes walked.files by the position in `want` and would run past
  // a shorter list.
  ASSERT_EQ(relatives(walked).size(), want.size()) << ::testing::PrintToString(relatives(walked));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const WalkedFile& file = walked.files[i];
    EXPECT_EQ(file.relative, want[i].relative);
    EXPECT_EQ(file.kind, want[i].kind) << file.relative;
    EXPECT_EQ(file.metadata ? std::optional(file.metadata->size) : std::nullopt, want[i].size)
        << file.relative;
    EXPECT_TRUE(file.carriable);
  }
  // Links out of the tree or into the store are left out and reported, in path order.
  EXPECT_EQ(walked.outside_links, (std::vector<OutsideLink>{{"identity-link", false},
                                                            {"ssh", true},
                                                            {"store-link", true},
                                                            {"token-link", false},
                                                            {"up", true}}));
  // The dereference needs a non-empty list, since an empty one yields no warning. `identity-link`
  // is not a link to a directory, so it is named without a trailing slash.
  EXPECT_EQ(*outside_links_warning(walked.outside_links),
            "warning: left out 5 symbolic link(s) leading outside the working tree or into "
            "`.varn`/`.git`, the first `identity-link`: nothing is read or removed through them, "
            "so what they point at never enters a change. Copy in what you mean to record, or "
            "list each link in `.varnignore` (the first as `identity-link`) to silence this.");
  // A link to a directory is given as a subtree rule.
  EXPECT_TRUE(outside_links_warning({{"ssh", true}, {"token-link", false}})
                  ->ends_with("list each link in `.varnignore` (the first as `ssh/`) to silence "
                              "this."));
  EXPECT_FALSE(outside_links_warning({}).has_value());
}

// A lattice of links, each level holding two links to the next: walking through them would
// list the bottom once for every one of the 2^n routes.
TEST(Walk, ALatticeOfDirectoryLinksIsListedOnce) {
  ScratchDir dir;
  constexpr int kLevels = 20;
  for (int level = 0; level < kLevels; ++level) {
    const fs::path here = dir.path() / ("l" + std::to_string(level));
    fs::create_directories(here);
    for (const char* name : {"a", "b"}) {
      // The target is relative to the directory holding the link, so `l0/a` leads to `l1`. The
      // links in `l19` dangle until `l20` is made after the loop.
      fs::create_directory_symlink("../l" + std::to_string(level + 1), here / name);
    }
  }
  dir.write("l" + std::to_string(kLevels) + "/bottom", "x");
  const WorkingFiles walked = walk_all(dir.path());
  // Two links in each of 20 directories and the one file: 41 entries, against 2^20 routes to the
  // bottom.
  EXPECT_EQ(walked.files.size(), 2u * kLevels + 1);
  const std::string bottom = "l" + std::to_string(kLevels) + "/bottom";
  EXPECT_EQ(std::count_if(walked.files.begin(), walked.files.end(),
                          [&](const WalkedFile& file) { return file.relative == bottom; }),
            1);
}

TEST(Walk, AnIgnoredLinkIsNeitherFollowedNorReported) {
  ScratchDir outside;
  outside.write("x", "x");
  ScratchDir dir;
  fs::create_directory_symlink(outside.path(), dir.path() / "ext");
  fs::create_symlink(outside.path() / "x", dir.path() / "ext-file");
  // Since no link to a directory is entered, its own path silences it with or without the "/".
  for (const char* ignore : {"ext/\next-file\n", "ext\next-file\n"}) {
    const IgnoreRules rules = parse_ignore_rules(ignore);
    auto walked = walk_working_files(dir.path(), IgnoreWalkFilter(rules));
    ASSERT_TRUE(walked.has_value());
    EXPECT_TRUE(walked->files.empty()) << ignore;
    // The targets are outside, so an empty report shows that a link the filter drops is not
    // recorded as outside either.
    EXPECT_TRUE(walked->outside_links.empty()) << ignore;
  }
}

// Records the paths the filter was asked about.
class RecordingWalkFilter : public WalkFilter {
 public:
  bool descend(std::string_view relative) const override {
    asked.emplace_back(relative);
    return true;
  }
  bool keep_file(std::string_view relative) const override {
    asked.emplace_back(relative);
    return true;
  }
  mutable std::vector<std::string> asked;
};

// The walk lists every name; whether a repository path can carry it is the capture's question.
TEST(Walk, ANameNoRepositoryPathCarriesIsListedByItsOwnBytes) {
  ScratchDir dir;
  for (const char* name : {"a\\b", "bad\xff.txt", "d\\e/f", "ok/g"}) dir.write(name, "x");
  RecordingWalkFilter filter;
  auto walked = walk_working_files(dir.path(), filter);
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(relatives(*walked),
            (std::vector<std::string>{"a\\b", "bad\xff.txt", "d\\e/f", "ok/g"}));
  for (const WalkedFile& file : walked->files) {
    // The flag covers the whole path: `d\e/f` is not carriable because of its directory's name,
    // although `f` itself would be.
    EXPECT_EQ(file.carriable, file.relative == "ok/g") << file.relative;
    EXPECT_EQ(file.path, (dir.path() / file.relative).string());
  }
  // The filter sees text: each bad sequence as U+FFFD.
  std::sort(filter.asked.begin(), filter.asked.end());
  // Each entry is asked about once: the directories `d\e` and `ok` through descend, the files
  // through keep_file, and the root not at all. `relative` above still holds the raw byte 0xff.
  EXPECT_EQ(filter.asked, (std::vector<std::string>{"a\\b", "bad\xef\xbf\xbd.txt", "d\\e", "d\\e/f",
                                                    "ok", "ok/g"}));
}

// Swaps the directory `d` for a link to the outside once the walk has decided to enter it.
class SwapOnDescend : public WalkFilter {
 public:
  SwapOnDescend(fs::path root, fs::path outside)
      : root_(std::move(root)), outside_(std::move(outside)) {}
  bool descend(std::string_view relative) const override {
    // The walk asks this once it has seen `d` as a directory and before it opens it, so the rename
    // and the new link land between that look and the open. Returning true lets it go on to the
    // changed entry.
    if (relative == "d") {
      fs::rename(root_ / "d", root_ / "d.moved");
      fs::create_directory_symlink(outside_, root_ / "d");
    }
    return true;
  }
  bool keep_file(std::string_view) const override { return true; }

 private:
  fs::path root_;
  fs::path outside_;
};

TEST(Walk, ADirectorySwappedForALinkWhileTheWalkRunsIsNotListed) {
  ScratchDir dir;
  ScratchDir outside;
  dir.write("d/inside", "in");
  outside.write("secret", "outside secret");
  auto walked = walk_working_files(dir.path(), SwapOnDescend(dir.path(), outside.path()));
  ASSERT_TRUE(walked.has_value()) << walked.error();
  for (const WalkedFile& file : walked->files) {
    // Only the prefix is checked: whether `d.moved` or the link `d` itself is listed is left open,
    // since the directory changes while the walk runs.
    EXPECT_FALSE(file.relative.starts_with("d/")) << file.relative;
  }
}

// Directories made and removed one name at a time from their parent: their full path is longer
// than the platform takes in one call.
class DeepChain {
 public:
  // Leaves one descriptor open per directory: fds_[0] is the root and fds_[i] the directory at
  // level i, 31 of them for 30 levels. Each mkdirat and openat takes a single name relative to the
  // last one, so no call sees the long path.
  DeepChain(const fs::path& root, std::size_t levels, const std::string& name) : name_(name) {
    fds_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    for (std::size_t i = 0; i < levels; ++i) {
      EXPECT_EQ(::mkdirat(fds_.back(), name_.c_str(), 0755), 0);
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
    }
    const int file = ::openat(fds_.back(), "bottom", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(file, 0);
    ::close(file);
  }
  ~DeepChain() {
    ::unlinkat(fds_.back(), "bottom", 0);
    // Deepest first, since a directory must be empty before it can be removed: level i is closed
    // and then unlinked by name from level i - 1. The loop stops before 0, so the root is closed
    // but not removed.
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_.front());
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

 private:
  std::string name_;
  std::vector<int> fds_;
};

TEST(Walk, ATreeDeeperThanThePathLimitIsWalked) {
  ScratchDir dir;
  const std::string name(200, 'n');
  // Declared after `dir`, so it is destroyed first and the deep directories are gone before
  // ScratchDir is destroyed.
  const DeepChain chain(dir.path(), 30, name);
  const WorkingFiles walked = walk_all(dir.path());
  ASSERT_EQ(walked.files.size(), 1u);
  std::string want;
  for (int i = 0; i < 30; ++i) want += name + "/";
  EXPECT_EQ(walked.files[0].relative, want + "bottom");
  // 30 * 201 bytes is 6030, above Linux's PATH_MAX of 4096; a name of 200 bytes stays below the
  // usual limit of 255 for one component.
  EXPECT_GT(want.size(), static_cast<std::size_t>(PATH_MAX));
}

}  // namespace
}  // namespace varn::work
