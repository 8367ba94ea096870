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

}  // namespace
}  // namespace varn::test
