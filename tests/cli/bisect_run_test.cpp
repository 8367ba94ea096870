// `varn bisect run`: the search driven by the user's own test, started with its words one for
// one in the working-tree root, with no shell of varn's own in between.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/bisect_fixture.hpp"
#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

std::string run_found_text(const BisectLine& b, int n) {
  return b.hex8(n) +
         " is the first bad change\n"
         "  its tree is checked out for inspection; `varn bisect reset` restores your starting "
         "tree\n";
}

// The words after `run` are the test; c1 is good and c5 bad.
struct RunCase {
  const char* name;
  std::vector<std::string> test;
  std::string out;  // the test's own output, then varn's answer
  int found;        // the change found
  std::size_t tests;
};

TEST(BisectRun, TheTestsExitStatusDrivesTheSearch) {
  BisectLine b;
  const RunCase cases[] = {
      {"fails from c3 on", {"sh", "-c", "test \"$(cat v)\" -lt 3"}, "", 3, 2},
      {"killed by a signal counts bad", {"sh", "-c", "kill -9 $$"}, "", 2, 2},
      // A word that looks like shell syntax is text: echo prints it, nothing runs it.
      {"no shell", {"echo", "$(touch pwned)"}, "$(touch pwned)\n$(touch pwned)\n", 5, 2},
  };
  for (const RunCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    b.start_and_mark();
    std::vector<std::string> args{"bisect", "run"};
    args.insert(args.end(), tc.test.begin(), tc.test.end());
    expect_ok(b.s.run(args), tc.out + run_found_text(b, tc.found));
    EXPECT_EQ(b.v(), std::to_string(tc.found) + "\n");
    std::vector<std::string> ops = b.bisect_ops();
    // This case's own operations: from its `start` on.
    ops.erase(ops.begin(), std::find(ops.rbegin(), ops.rend(), "start").base() - 1);
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                            [](const std::string& op) { return op.starts_with("run: test "); }),
              static_cast<std::ptrdiff_t>(tc.tests));
    EXPECT_EQ(ops.back(), "run: first bad found");
    EXPECT_EQ(ops.at(3), "run: test " + b.hex8(3));
    expect_ok(b.s.run({"bisect", "reset"}),
              "bisect reset — working tree restored to " + b.hex8(5) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(b.s.work() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(b.s.work().parent_path() / "pwned"));
}

TEST(BisectRun, AProgramPathWithABlankIsOneProgram) {
  BisectLine b;
  const std::filesystem::path dir = b.outside("my tests");
  std::filesystem::create_directories(dir);
  const std::filesystem::path script = dir / "check";
  b.s.write_file(script, "#!/bin/sh\ntest \"$(cat v)\" -lt 3\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  b.start_and_mark();
  expect_ok(b.s.run({"bisect", "run", script.string()}), run_found_text(b, 3));

  // The same words as one word name a program that does not exist: nothing splits them.
  b.s.run({"bisect", "reset"});
  b.start_and_mark();
  expect_refused(b.s.run({"bisect", "run", "sh -c true"}),
                 refusal("bisect run: cannot execute `sh -c true`: No such file or directory"));
}

TEST(BisectRun, SkipsThroughoutEndExhaustedWhereTheLastTestRan) {
  BisectLine b;
  b.start_and_mark();
  const Result r = b.s.run({"bisect", "run", "sh", "-c", "exit 125"});
  std::vector<std::string> suspects{b.hex.at(2), b.hex.at(3), b.hex.at(4), b.hex.at(5)};
  std::sort(suspects.begin(), suspects.end());
  std::string listed;
  for (const std::string& id : suspects) listed += (listed.empty() ? "" : ", ") + id.substr(0, 8);
  expect_ok(r, "cannot narrow further — every remaining suspect was skipped: " + listed + "\n");
  // Nothing moved at the end: the tree still shows the change the last test ran on.
  const std::string status = b.s.run({"bisect", "status"}).out;
  const std::string testing = word_after(status, "testing: ", 8);
  int shown = 0;
  for (const auto& [n, hex] : b.hex) {
    if (hex.starts_with(testing)) shown = n;
  }
  EXPECT_TRUE(shown == 2 || shown == 4) << status;
  EXPECT_EQ(b.v(), std::to_string(shown) + "\n");
  const std::vector<std::string> ops = b.bisect_ops();
  EXPECT_EQ(ops.back(), "run: skip " + testing);
}

TEST(BisectRun, StopsKeepEveryVerdictSoFar) {
  {
    SCOPED_TRACE("a program that does not exist");
    BisectLine b;
    b.start_and_mark();
    expect_refused(
        b.s.run({"bisect", "run", "/nonexistent/prog"}),
        refusal("bisect run: cannot execute `/nonexistent/prog`: No such file or directory"));
    EXPECT_EQ(b.v(), "3\n");
    const std::string status = b.s.run({"bisect", "status"}).out;
    EXPECT_NE(status.find("  testing: " + b.hex8(3) + " (checked out)\n"), std::string::npos)
        << status;
    EXPECT_EQ(b.bisect_ops().back(), "run: test " + b.hex8(3));
  }
  {
    SCOPED_TRACE("a test that edits a tracked file");
    BisectLine b;
    b.start_and_mark();
    const Result r = b.s.run({"bisect", "run", "sh", "-c", "echo x >> v; exit 1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("varn: refusing to move the working tree: 1 path holds edits "
                          "no change records, and checking out the next change in the "
                          "search would destroy them\n  v\n"))
        << r.err;
    EXPECT_EQ(b.v(), "3\nx\n");
    const std::string status = b.s.run({"bisect", "status"}).out;
    EXPECT_NE(status.find("  bad:     " + b.hex8(3) + "\n"), std::string::npos) << status;
    EXPECT_EQ(b.bisect_ops().back(), "run: bad " + b.hex8(3));
  }
}

// The test runs while varn holds no lock and no descriptor of the store: it can list its open
// descriptors without meeting one, and mark the change itself with varn.
TEST(BisectRun, TheTestSeesNoStoreDescriptorAndMayMarkItself) {
  BisectLine b;
  b.start_and_mark();
  const std::string fds = b.outside("fds").string();
  const Result r = b.s.run({"bisect", "run", "sh", "-c",
                            "for f in /proc/$$/fd/*; do readlink \"$f\"; done >> '" + fds +
                                "'; \"$0\" bisect skip > /dev/null; exit 125",
                            varn_binary()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("cannot narrow further")) << r.out;
  const std::string seen = b.s.read_file(fds);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.find(".varn"), std::string::npos) << seen;
  const std::vector<std::string> ops = b.bisect_ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "skip " + b.hex8(3)), ops.end());
}

// An interrupt while a test runs ends varn at once, as it ends the test: nothing after it is
// written, and every verdict before it stands. The test here interrupts varn itself on its second
// run (c4, after c3 passed) and would pass too if varn went on.
TEST(BisectRun, AnInterruptEndsTheRunWithTheVerdictsSoFar) {
  BisectLine b;
  b.start_and_mark();
  const Result r =
      b.s.run({"bisect", "run", "sh", "-c",
               "test \"$(cat v)\" = 3 && exit 0; kill -INT \"$PPID\"; sleep 1; exit 0"});
  EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
  EXPECT_EQ(b.v(), "4\n");
  expect_ok(b.s.run({"bisect", "status"}),
            "bisect in progress\n"
            "  bad:     " +
                b.hex8(5) + "\n" + "  good:    " + b.hex8(1) + ", " + b.hex8(3) + "\n" +
                "  testing: " + b.hex8(4) + " (checked out)\n");
  EXPECT_EQ(b.bisect_ops().back(), "run: test " + b.hex8(4));
}

TEST(BisectRun, RefusesWithoutBounds) {
  BisectLine b;
  expect_refused(
      b.s.run({"bisect", "run", "true"}),
      refusal("no bisect in progress — `varn bisect start`, mark a good and a bad, then `run`"));
  b.s.run({"bisect", "start"});
  b.s.run({"bisect", "bad", "HEAD"});
  expect_refused(b.s.run({"bisect", "run", "true"}),
                 refusal("`varn bisect run` needs a good and a bad change marked first"));
}

}  // namespace
}  // namespace varn::test
