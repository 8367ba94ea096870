// A pull whose write of the working tree fails part-way, the way a full disk fails it: a limit on
// the size of the files the process may write stops the write at the first large file, after the
// small ones before it are on disk. `status` and `diff` then say the tree is short of the version
// rather than calling it clean, until a run that writes the tree completes it.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

const std::regex kShortTreeLine(
    "working tree INCOMPLETE — writing version [0-9a-f]{8} onto it stopped part-way, so some of "
    "its files may be missing or out of date on disk however clean the tree looks; `varn "
    "surface` completes it, as does re-running the command that stopped\n");

std::string short_tree_file(int i) {
  return (i < 10 ? "f0" : "f") + std::to_string(i) + ".txt";
}

// Files 1 to 11 are a line each; 12 to 20 are far past the size limit the pull runs under, yet
// compress to a few bytes in the store, so only the working tree's writes meet the limit.
std::string short_tree_content(int i) {
  return i <= 11 ? "file " + std::to_string(i) + "\n" : std::string(1 << 20, 'x');
}

TEST(ShortTree, AWriteCutShortIsNamedUntilARunCompletesIt) {
  for (const std::vector<std::string>& completing :
       {std::vector<std::string>{"pull"}, std::vector<std::string>{"surface"}}) {
    SCOPED_TRACE(completing.front());
    RelayPeers p;
    p.alice_pushes("a.txt", "one\n", "base");
    ASSERT_EQ(p.bob({"pull"}).status, 0);
    for (int i = 1; i <= 20; ++i)
      p.s.write_file("alice/" + short_tree_file(i), short_tree_content(i));
    ASSERT_EQ(p.alice({"new", "-m", "twenty files"}).status, 0);
    ASSERT_EQ(p.alice({"push"}).status, 0);

    // The signal a process gets past the limit is ignored, so the write fails as a full disk
    // fails one.
    const Result cut = p.s.run_shell("trap '' XFSZ; ulimit -f 200; exec \"$1\" pull", "bob");
    ASSERT_NE(cut.status, 0) << cut.out;
    EXPECT_EQ(p.s.read_file("bob/f11.txt"), short_tree_content(11));
    EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "f20.txt"));

    const Result status = p.bob({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(std::regex_search(status.out, kShortTreeLine)) << status.out;
    const Result diff = p.bob({"diff"});
    ASSERT_EQ(diff.status, 0) << diff.err;
    EXPECT_TRUE(diff.out.starts_with("no changes\n")) << diff.out;
    EXPECT_TRUE(std::regex_search(diff.out, kShortTreeLine)) << diff.out;
    // The machine shapes stay as they are.
    for (const char* shape : {"--porcelain", "--json"}) {
      EXPECT_EQ(p.bob({"status", shape}).out.find("INCOMPLETE"), std::string::npos) << shape;
    }
    // Comparing two recorded versions does not involve the tree.
    EXPECT_EQ(p.bob({"diff", "HEAD~1", "HEAD"}).out.find("INCOMPLETE"), std::string::npos);

    const Result completed = p.bob(completing);
    ASSERT_EQ(completed.status, 0) << completed.err;
    for (int i = 1; i <= 20; ++i) {
      EXPECT_EQ(p.s.read_file("bob/" + short_tree_file(i)), short_tree_content(i))
          << short_tree_file(i);
    }
    EXPECT_EQ(p.bob({"status"}).out.find("INCOMPLETE"), std::string::npos);
    expect_ok(p.bob({"diff"}), "no changes\n");
  }
}

// A file a pull changed is edited after the pull's write of the tree stopped part-way, and the
// edit recorded. Where the write reached the file before it stopped, the edit was made over the
// pulled bytes and is a plain edit; where it did not, the edit was made over the bytes of before,
// and recording it as it stands would undo the pull's change there: that stays a conflict.
TEST(ShortTree, AnEditAfterAWriteCutShortConflictsOnlyOverBytesOfBefore) {
  struct Case {
    const char* large;  // the file too large to write: before or after common.txt in path order
    bool reached;
  };
  for (const Case& c : {Case{"zz-large.txt", true}, Case{"aa-large.txt", false}}) {
    SCOPED_TRACE(c.large);
    RelayPeers p;
    p.alice_pushes("common.txt", "base\n", "base");
    ASSERT_EQ(p.bob({"pull"}).status, 0);
    p.s.write_file("alice/common.txt", "alice\n");
    p.s.write_file(fs::path("alice") / c.large, std::string(1 << 20, 'x'));
    ASSERT_EQ(p.alice({"new", "-m", "alice's change"}).status, 0);
    ASSERT_EQ(p.alice({"push"}).status, 0);

    const Result cut = p.s.run_shell("trap '' XFSZ; ulimit -f 200; exec \"$1\" pull", "bob");
    ASSERT_NE(cut.status, 0) << cut.out;
    const std::string shown = c.reached ? "alice\n" : "base\n";
    ASSERT_EQ(p.s.read_file("bob/common.txt"), shown);

    p.s.write_file("bob/common.txt", shown + "bob\n");
    ASSERT_EQ(p.bob({"new", "-m", "bob's edit"}).status, 0);
    const Result conflicts = p.bob({"conflicts"});
    if (c.reached) {
      expect_ok(conflicts, "no conflicts\n");
      expect_ok(p.bob({"cat", "common.txt", "HEAD"}), "alice\nbob\n");
    } else {
      EXPECT_NE(conflicts.out.find("conflict at common.txt"), std::string::npos) << conflicts.out;
    }
  }
}

// What stands where the mark of an unfinished write belongs and is no such mark is refused by
// `status` and `diff`, naming the file, and read no further than a mark can reach. A pull counts
// it as a write left unfinished: it writes the tree again, which a directory there refuses and a
// file there is replaced by.
TEST(ShortTree, ADamagedMarkIsRefusedNamingIt) {
  struct Case {
    const char* name;
    const char* make;
    bool pull_refused;
  };
  for (const Case& c : {Case{"a directory", "mkdir .varn/tree-write-unfinished", true},
                        Case{"a file far past a version id",
                             "head -c 50000000 /dev/zero > .varn/tree-write-unfinished", false}}) {
    SCOPED_TRACE(c.name);
    RelayPeers p;
    p.alice_pushes("a.txt", "one\n", "base");
    ASSERT_EQ(p.bob({"pull"}).status, 0);
    ASSERT_EQ(p.s.run_shell(c.make, "bob").status, 0);
    for (const char* verb : {"status", "diff"}) {
      const Result r = p.bob({verb});
      EXPECT_EQ(r.status, 1) << verb << ": " << r.out;
      EXPECT_NE(r.err.find("tree-write-unfinished"), std::string::npos) << verb << ": " << r.err;
    }
    const Result pull = p.bob({"pull"});
    if (c.pull_refused) {
      EXPECT_EQ(pull.status, 1) << pull.out;
      EXPECT_NE(pull.err.find("tree-write-unfinished"), std::string::npos) << pull.err;
    } else {
      ASSERT_EQ(pull.status, 0) << pull.err;
      const Result status = p.bob({"status"});
      ASSERT_EQ(status.status, 0) << status.err;
      EXPECT_EQ(status.out.find("INCOMPLETE"), std::string::npos) << status.out;
    }
  }
}

}  // namespace
}  // namespace varn::test
