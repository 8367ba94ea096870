/*
 * Exercises the scratch tree against real directories: writing a version's files, removing them,
 * sweeping what ended runs left, and choosing the temporary directory. The helpers build a tree
 * from path and text pairs and read the disk back, so the tests judge what is really there and not
 * only what the call returned. Each test works under a parent directory of its own. Sequence
 * numbers come from state the whole process shares, so the numbering test compares numbers with
 * the first one it was given and expects no fixed value.
 */
#include "varn-work/pipeline/scratch_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// Rows keep the order given, which two tests lean on: one puts a good file ahead of the bad path,
// the other a file ahead of the path that needs a directory of the same name.
VersionTree scratch_tree_of(const std::vector<std::pair<std::string, std::string>>& files,
                            std::uint64_t withheld = 0) {
  VersionTree tree;
  for (const auto& [path, text] : files) {
    tree.rows.emplace_back(path, codec::Bytes(text.begin(), text.end()));
  }
  // Only the count travels with the tree; no row stands for a withheld path.
  tree.unreadable = withheld;
  return tree;
}

std::string scratch_read_text(const fs::path& path) {
  // Binary mode and stream-buffer iterators hand back every byte, line ends and white space
  // included. A file that cannot be opened reads as empty text, so comparing with non-empty text
  // also proves that the file exists.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names come in whatever order the directory yields them, so callers here only ask whether the
// list is empty. A directory that is missing throws, which fails the test.
std::vector<std::string> scratch_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The sequence number a tree's name ends in.
std::uint64_t scratch_sequence_of(const fs::path& dir) {
  const std::string name = dir.filename().string();
  // The last hyphen is the one before the number: "varn-pipeline-4711-3" gives "3", and the
  // process id in the middle is never read.
  return std::stoull(name.substr(name.rfind('-') + 1));
}

TEST(ScratchTree, AVersionsFilesAreWrittenInAPrivateDirectoryRemovedAfter) {
  const ScratchDir parent;
  // Declared outside the inner block because the path must outlive the tree: the last check looks
  // for the directory after the tree's destructor has run.
  fs::path written_dir;
  {
    // A "." in the middle of a path is accepted and drops out, so "a/./b" is read back below as
    // "a/b". The nested "docs/x/y.md" needs two directories made on the way.
    auto tree = write_scratch_tree(
        scratch_tree_of({{"README.md", "hello\n"}, {"a/./b", "b\n"}, {"docs/x/y.md", "y\n"}}, 2),
        parent.path());
    ASSERT_TRUE(tree) << tree.error().message;
    written_dir = tree->dir();
    EXPECT_EQ(written_dir.parent_path(), parent.path());
    EXPECT_TRUE(written_dir.filename().string().starts_with("varn-pipeline-" +
                                                            std::to_string(::getpid()) + "-"));
    EXPECT_EQ(tree->withheld(), 2u);
    struct stat st {};
    ASSERT_EQ(::lstat(written_dir.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the nine permission bits, so the mode
    // must be exactly 0700 with nothing added.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(scratch_read_text(written_dir / "README.md"), "hello\n");
    EXPECT_EQ(scratch_read_text(written_dir / "a" / "b"), "b\n");
    EXPECT_EQ(scratch_read_text(written_dir / "docs/x/y.md"), "y\n");
  }
  EXPECT_FALSE(fs::exists(written_dir));
}

TEST(ScratchTree, APathThatLeavesTheTreeWritesNothing) {
  const ScratchDir parent;
  // Harmless-looking spellings are refused too: "./a" names a file inside the tree and "a//b" only
  // doubles a separator, yet both must fail, as must anything under ".varn".
  for (const std::string path : {"a/../../x", "/abs", "./a", "a/..", "..", "a//b", ".varn/x"}) {
    auto tree =
        write_scratch_tree(scratch_tree_of({{"fine.txt", "ok"}, {path, "bad"}}), parent.path());
    ASSERT_FALSE(tree) << path;
    EXPECT_EQ(tree.error().message, "scratch tree: " + path +
                                        " leaves the scratch tree, so no file of this version "
                                        "is written");
    EXPECT_TRUE(scratch_entries(parent.path()).empty()) << path;
  }
}

// Each tree stays alive to the end of the test, so its name stays taken, and the trees are
// destroyed before the parent because they are declared after it.
TEST(ScratchTree, SequenceNumbersFollowOneAnotherAndSkipATakenName) {
  const ScratchDir parent;
  auto first = write_scratch_tree(scratch_tree_of({}), parent.path());
  ASSERT_TRUE(first);
  // A version with no readable files still gets a directory, an empty one.
  EXPECT_TRUE(scratch_entries(first->dir()).empty());
  const std::uint64_t n = scratch_sequence_of(first->dir());
  auto second = write_scratch_tree(scratch_tree_of({}), parent.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(scratch_sequence_of(second->dir()), n + 1);

  // A link planted at the next name is never written through: the name after it is taken.
  const ScratchDir elsewhere;
  // The first two trees took n and n + 1, so n + 2 is the name the next call tries.
  const fs::path planted =
      parent.path() / ("varn-pipeline-" + std::to_string(::getpid()) + "-" + std::to_string(n + 2));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), planted.c_str()), 0);
  auto third = write_scratch_tree(scratch_tree_of({{"secret.txt", "plain"}}), parent.path());
  ASSERT_TRUE(third);
  // The taken name uses up its number: n + 2 is tried and skipped, and the tree lands at n + 3.
  EXPECT_EQ(scratch_sequence_of(third->dir()), n + 3);
  EXPECT_TRUE(scratch_entries(elsewhere.path()).empty());
}

TEST(ScratchTree, AParentThatCannotHoldItIsNamed) {
  const ScratchDir parent;
  // Only the leaf is ever created, so a missing parent is an error and is not made on the way. The
  // message carries the full path of the leaf, hence the "/" after the parent in the expected
  // text.
  auto tree = write_scratch_tree(scratch_tree_of({}), parent.path() / "missing");
  ASSERT_FALSE(tree);
  EXPECT_TRUE(tree.error().message.starts_with("could not create the scratch tree " +
                                               (parent.path() / "missing").string() + "/"));
}

// The path check passes here, since neither path leaves the tree; the failure comes while writing,
// when "a" is already a file and "a/b" needs it as a directory. What was written by then must go
// as well.
TEST(ScratchTree, AFileThatCannotBeWrittenRemovesTheTree) {
  const ScratchDir parent;
  // A file and a directory at one name cannot both be written.
  auto tree = write_scratch_tree(scratch_tree_of({{"a", "file"}, {"a/b", "below"}}), parent.path());
  ASSERT_FALSE(tree);
  EXPECT_TRUE(tree.error().message.starts_with("scratch tree: ")) << tree.error().message;
  EXPECT_TRUE(scratch_entries(parent.path()).empty());
}

TEST(ScratchTree, RemovingAGoneDirectoryIsSilent) {
  const ScratchDir parent;
  ::testing::internal::CaptureStderr();
  // Nothing is returned to check, so the captured standard error is the only evidence that a
  // missing directory counts as removed.
  remove_scratch_tree(parent.path() / "never-made");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ScratchTree, EndedRunsAreSweptAndLiveOnesKept) {
  const ScratchDir store;
  const fs::path root = pipeline_scratch_root(store.path());
  // Process ids above the kernel's limit name runs that have ended.
  store.write("pipeline-scratch/varn-pipeline-999999999-0/a.txt", "12345");
  // This process is alive, so a tree carrying its id belongs to a live run whatever its sequence
  // number is.
  store.write("pipeline-scratch/varn-pipeline-" + std::to_string(::getpid()) + "-7/b.txt", "x");
  store.write("pipeline-scratch/varn-pipeline-x-0/c.txt", "kept: not a run's name");
  // The dry run comes first because it must leave the tree in place for the real sweep to find.
  // One tree matches and its single file holds "12345", hence a count of 1 and 5 bytes.
  auto dry = sweep_pipeline_scratch(store.path(), true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->count, 1u);
  EXPECT_EQ(dry->bytes, 5u);
  EXPECT_TRUE(fs::exists(root / "varn-pipeline-999999999-0"));
  auto swept = sweep_pipeline_scratch(store.path(), false);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->count, 1u);
  EXPECT_FALSE(fs::exists(root / "varn-pipeline-999999999-0"));
  EXPECT_TRUE(fs::exists(root / ("varn-pipeline-" + std::to_string(::getpid()) + "-7")));
  // A name whose process id is not a number is not taken for a run's tree, so it is left alone
  // even though no run owns it.
  EXPECT_TRUE(fs::exists(root / "varn-pipeline-x-0"));
}

// Where plaintext trees go when the environment names no usable temporary directory: never an
// abort, never a place relative to where the command ran.
TEST(ScratchTree, TheScratchParentFallsBackWhenTheEnvironmentNamesNoUsableDirectory) {
  ScratchDir scratch;
  const std::string absolute = scratch.path().string();
  struct ParentCase {
    std::string_view what;
    std::optional<std::string> tmpdir;
    std::optional<std::string> tmp;
    std::string want;
  };
  // An empty string means the variable is set but empty and nullopt means it is unset; the two are
  // separate cases because an empty TMPDIR must not be used as a path.
  const ParentCase cases[] = {
      {"an absolute TMPDIR", absolute, std::nullopt, absolute},
      {"TMPDIR empty", "", std::nullopt, "/tmp"},
      {"TMPDIR unset, TMP a missing directory", std::nullopt, "/nonexistent-varn-tmp", "/tmp"},
      {"TMPDIR empty, TMP a missing directory", "", "/nonexistent-varn-tmp", "/tmp"},
      {"TMPDIR relative", "rel", std::nullopt, "/tmp"},
      {"TMPDIR unset, TMP relative", std::nullopt, "rel", "/tmp"},
      {"TMPDIR unset, TMP absolute", std::nullopt, absolute, absolute},
  };
  // Cleared for the whole test, since the system's lookup may read these as well and a value from
  // the caller's environment could then replace the expected "/tmp".
  ScopedEnv temp("TEMP", std::nullopt);
  ScopedEnv tempdir("TEMPDIR", std::nullopt);
  for (const ParentCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    ScopedEnv tmp("TMP", c.tmp);
    EXPECT_EQ(system_scratch_parent(), fs::path(c.want));
  }
}

}  // namespace
}  // namespace varn::work
