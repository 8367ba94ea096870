#include "varn-work/position/captured_destination.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Each answer is checked against what a capture of the tree then actually records, so the rule
// cannot drift from the walk it predicts.
TEST(NextCaptureRecords, AgreesWithTheCaptureItPredicts) {
  struct Case {
    const char* ignore;  // the root's `.varnignore`
    const char* file;    // below the root
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"", "a.bundle", true},
      {"", "deep/er/a.bundle", true},
      {"", ".varn/a.bundle", false},
      {"", "sub/.git/a.bundle", false},
      {"", "sub/.varn/x/a.bundle", false},
      {"*.bundle\n", "a.bundle", false},
      {"*.bundle\n", "sub/a.bundle", true},
      {"**/*.bundle\n", "sub/a.bundle", false},
      {"keys/\n", "keys/deep/a.bundle", false},
      {"keys\n", "keys/a.bundle", true},  // a rule without "/" names no directory
      {"keys/a.*\n", "keys/a.bundle", false},
      {"keys/b.*\n", "keys/a.bundle", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ignore) + " | " + c.file);
    testing::ScratchDir dir;
    dir.write(".varnignore", c.ignore);
    auto predicted = next_capture_records(dir.path(), dir.path() / c.file);
    ASSERT_TRUE(predicted.has_value()) << predicted.error();
    EXPECT_EQ(*predicted, c.recorded);
    dir.write(c.file, "key");
    auto read = read_working_tree(dir.path());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const bool captured = std::ranges::any_of(
        read->entries, [&](const capture::WorkingEntry& entry) { return entry.path == c.file; });
    EXPECT_EQ(captured, c.recorded);
  }
}

TEST(NextCaptureRecords, JudgesWhereTheFileLandsThroughLinkedDirectories) {
  testing::ScratchDir tree;
  testing::ScratchDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), tree.path() / "out");
  fs::create_directory_symlink(tree.path(), elsewhere.path() / "in");
  struct Case {
    fs::path file;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {tree.path() / "out" / "a.bundle", false},
      {elsewhere.path() / "in" / "a.bundle", true},
      {elsewhere.path() / "in" / ".." / "a.bundle", false},
      {elsewhere.path() / "a.bundle", false},
      {tree.path() / "sub" / ".." / "a.bundle", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto predicted = next_capture_records(tree.path(), c.file);
    ASSERT_TRUE(predicted.has_value()) << predicted.error();
    EXPECT_EQ(*predicted, c.recorded);
  }
  // A link at the file's own name is replaced, not written through: its target does not count.
  fs::create_symlink(tree.path() / "inside.txt", elsewhere.path() / "link.bundle");
  EXPECT_EQ(next_capture_records(tree.path(), elsewhere.path() / "link.bundle"), false);
}

// A store shared by a primary and a lane: the store and either tree's `.varn` or `.git` is
// metadata however the path reaches it, through `..` or a linked directory.
TEST(LiesInSharedMetadata, TheStoreAndEveryTreesMetadata) {
  ScratchDir top;
  const fs::path primary = top.path() / "p";
  const fs::path lane = top.path() / "ln";
  fs::create_directories(primary / ".varn");
  fs::create_directories(lane / ".varn");
  fs::create_directories(lane / "sub");
  fs::create_directory_symlink(primary, lane / "sub" / "to-primary");
  const std::vector<fs::path> trees{lane, primary};
  struct Case {
    fs::path file;
    bool metadata;
  };
  const std::vector<Case> cases = {
      {primary / ".varn" / "graph", true},
      {primary / ".varn", true},
      {lane / ".." / "p" / ".varn" / "graph", true},
      {lane / "sub" / "to-primary" / ".varn" / "graph", true},
      {lane / ".varn" / "keyring", true},
      {primary / "sub" / ".git" / "HEAD", true},
      {primary / "a.tar", false},
      {lane / "a.tar", false},
      {top.path() / "a.tar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(lies_in_shared_metadata(trees, primary / ".varn", c.file), c.metadata);
  }
  // The store alone is guarded even when no tree names it.
  EXPECT_TRUE(lies_in_shared_metadata({lane}, primary / ".varn", primary / ".varn" / "graph"));
}

// One judgement for every verb: metadata first, then the first tree whose capture takes the file
// in, the verb's own tree named as such and any other by its path.
TEST(JudgeWrittenDestination, MetadataThenTheFirstTreeThatTakesTheFileIn) {
  ScratchDir top;
  const fs::path primary = top.path() / "p";
  const fs::path lane = top.path() / "ln";
  fs::create_directories(primary / ".varn");
  fs::create_directories(lane / ".varn");
  std::ofstream(lane / ".varnignore") << "*.bundle\n";
  using Kind = WrittenDestination::Kind;
  struct Case {
    fs::path file;
    Kind kind;
    fs::path tree;
    bool own;
  };
  // Judged from the lane: it comes first.
  const std::vector<fs::path> trees{lane, primary};
  const std::vector<Case> cases = {
      {lane / "a.tar", Kind::kCaptured, lane, true},
      {primary / "a.tar", Kind::kCaptured, primary, false},
      {lane / "a.bundle", Kind::kElsewhere, {}, false},  // the lane's own rules leave it out
      {primary / "a.bundle", Kind::kCaptured, primary, false},
      {primary / ".varn" / "graph", Kind::kSharedMetadata, {}, false},
      {lane / ".varn" / "a.tar", Kind::kSharedMetadata, {}, false},
      {top.path() / "a.tar", Kind::kElsewhere, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto where = judge_written_destination(trees, primary / ".varn", c.file);
    ASSERT_TRUE(where.has_value()) << where.error();
    EXPECT_EQ(where->kind, c.kind);
    EXPECT_EQ(where->tree, c.tree);
    EXPECT_EQ(where->own_tree, c.own);
  }
  EXPECT_EQ(captured_tree_phrase({Kind::kCaptured, lane, true}), "the working tree");
  EXPECT_EQ(captured_tree_phrase({Kind::kCaptured, lane / "sub" / "..", false}),
            "the working tree at " + lane.string());
  EXPECT_EQ(captured_tree_phrase({Kind::kCaptured, top.path() / "l\x1bn", false}),
            "the working tree at " + top.path().string() + "/l\xe2\x90\x9bn");

  // Metadata is judged before the rules are read: an unreadable `.varnignore` does not hide it.
  fs::create_directories(primary / ".varnignore");
  auto store = judge_written_destination(trees, primary / ".varn", primary / ".varn" / "graph");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->kind, Kind::kSharedMetadata);
  EXPECT_FALSE(judge_written_destination(trees, primary / ".varn", primary / "a.tar").has_value());
}

// Any repository's `.varn` or `.git` is refused, not only those of the trees over this store, and
// so is the git repository the store's mirror is bound to; a bound git checkout keeps its own
// files under its `.git`, so its work files are no metadata.
TEST(JudgeWrittenDestination, AnyRepositorysMetadataAndTheBoundMirror) {
  ScratchDir top;
  const fs::path primary = top.path() / "p";
  const fs::path store = primary / ".varn";
  top.mkdir("p/.varn");
  top.mkdir("other/.varn");
  top.mkdir("other/.git");
  top.mkdir("m.git/refs/heads");
  top.mkdir("co/.git");
  fs::create_directory_symlink(top.path() / "other" / ".varn", top.path() / "linked");
  fs::create_directory_symlink(top.path() / "m.git", primary / "to-mirror");
  using Kind = WrittenDestination::Kind;
  struct Case {
    const char* gitdir;  // the binding's `gitdir`; empty for none
    fs::path file;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"", top.path() / "other" / ".varn" / "graph", Kind::kSharedMetadata},
      {"", top.path() / "other" / ".git" / "HEAD", Kind::kSharedMetadata},
      {"", top.path() / "linked" / "graph", Kind::kSharedMetadata},
      {"", top.path() / "x" / ".git", Kind::kSharedMetadata},
      {"", top.path() / "other" / "a.tar", Kind::kElsewhere},
      {"", top.path() / "m.git" / "refs" / "heads" / "main", Kind::kElsewhere},
      {"../m.git", top.path() / "m.git" / "refs" / "heads" / "main", Kind::kSharedMetadata},
      {"../m.git", top.path() / "m.git", Kind::kSharedMetadata},
      {"../m.git", primary / "to-mirror" / "HEAD", Kind::kSharedMetadata},
      {"../m.git", top.path() / "m.gitx", Kind::kElsewhere},
      {"../m.git", top.path() / "a.tar", Kind::kElsewhere},
      {"", top.path() / "co" / "a.tar", Kind::kElsewhere},
      {"CO", top.path() / "co" / "a.tar", Kind::kElsewhere},
      {"CO", top.path() / "co" / ".git" / "config", Kind::kSharedMetadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gitdir) + " | " + c.file.string());
    const std::string gitdir =
        std::string(c.gitdir) == "CO" ? (top.path() / "co").string() : std::string(c.gitdir);
    top.write("p/.varn/git-mirror/config", gitdir.empty() ? "" : "gitdir = " + gitdir + "\n");
    auto where = judge_written_destination({primary}, store, c.file);
    ASSERT_TRUE(where.has_value()) << where.error();
    EXPECT_EQ(where->kind, c.kind);
  }

  // A binding that cannot be read leaves no telling where the mirror is.
  fs::remove(store / "git-mirror" / "config");
  top.mkdir("p/.varn/git-mirror/config");
  EXPECT_FALSE(judge_written_destination({primary}, store, top.path() / "a.tar").has_value());
}

}  // namespace
}  // namespace varn::work
