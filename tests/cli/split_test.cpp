// `varn split -m <subject> <path...>` as a user runs it: the named paths move out of the working
// change into a finalized change below it that keeps the change id, the rest stays the working
// change on top; the refusals, the way back with `undo` and `op restore`, the publish gate over
// what the lower change records, and a split of a change with no parent. `varn split -p` at a
// terminal (under `script`), and its refusal without one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

std::string split_summary(std::size_t count, const std::string& lower, const std::string& working) {
  return "split " + std::to_string(count) + " path(s) into finalized " + lower +
         " (below); remainder is the working change " + working + "\n";
}

// One line of `varn op log` for an operation whose number has one digit.
std::string split_op_line(int number, std::string_view kind, std::string_view description,
                          const std::string& head) {
  std::string line = "op " + std::to_string(number) + "    " + std::string(kind);
  line.append(12 - kind.size(), ' ');
  return line + std::string(description) + "  heads {" + head + "}\n";
}

// A repository whose finalized "base" records a.txt, b.txt, gone.txt and same.txt; the working
// tree then edits a.txt and b.txt, adds c.txt and deletes gone.txt, none of it captured yet.
struct SplitRepo {
  Session s;
  std::string base;    // 8 hex digits
  std::string change;  // the working change's 32 letters, minted by `new`
  SplitRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    s.write_file("b.txt", "b\n");
    s.write_file("gone.txt", "g\n");
    s.write_file("same.txt", "s\n");
    const Result made = s.run({"new", "-m", "base"});
    EXPECT_EQ(made.status, 0) << made.err;
    base = word_after(made.out, "finalized working change ", 8);
    change = word_after(made.out, "started fresh change ", 32);
    s.write_file("a.txt", "A\n");
    s.write_file("b.txt", "B\n");
    s.write_file("c.txt", "c\n");
    fs::remove(s.work() / "gone.txt");
  }
  std::string op_log() const { return s.run({"op", "log"}).out; }
};

std::string split_no_terminal() {
  return refusal(
      "varn split -p asks you about each hunk and reads the answer from stdin, and this run has "
      "no terminal on stdin and stdout — a pipe, a redirect, a captured subprocess, or CI. "
      "Refusing rather than hanging on an answer that is never coming, and rather than taking "
      "everything, which would be a selection nobody made. Run it from a terminal, or use `varn "
      "split -m <subject> <path...>`, which asks nothing.");
}

TEST(Split, RefusalsLeaveHistoryUntouched) {
  SplitRepo r;
  const std::string needs_subject =
      refusal("varn split needs a subject for the finalized first change: -m \"<subject>\"");
  const std::string unnamed = refusal(
      "varn split finalizes the first (lower) change immediately — name it:\n  varn split "
      "-m \"<subject>\" <path...>");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"split", "a.txt"}, needs_subject},
      {{"split", "a.txt", "-m"}, needs_subject},
      {{"split", "-m", "lower"},
       refusal("usage: varn split -m <subject> <path...>  (or `varn split -p -m <subject>` to "
               "choose hunk by hunk)")},
      {{"split", "-m", "  ", "a.txt"}, unnamed},
      {{"split", "-m", " (working change)\t", "a.txt"}, unnamed},
      // Without a terminal there is nobody to ask, whatever else is wrong.
      {{"split", "-p", "-m", "(working change)"}, split_no_terminal()},
      {{"split", "--patch", "-m", "lower", "a.txt"}, split_no_terminal()},
      // The working change deletes gone.txt, so it does not hold it.
      {{"split", "-m", "lower", "gone.txt", "a.txt"},
       refusal("cannot split 'gone.txt' — it is not in the working change")},
      {{"split", "-m", "lower", "nowhere.txt"},
       refusal("cannot split 'nowhere.txt' — it is not in the working change")},
  };
  for (const auto& c : cases) expect_refused(r.s.run(c.args), c.err);
  // A named path the working change holds as the parent does: nothing would move.
  expect_refused(r.s.run({"split", "-m", "lower", "same.txt", "same.txt"}),
                 refusal("the named paths carry no change over the parent — nothing to split out"));

  // The refusals after the capture keep the capture, as its own operation; nothing was split.
  const std::string log = r.op_log();
  EXPECT_EQ(log.find("split       split"), std::string::npos) << log;
  EXPECT_NE(log.find("snapshot    snapshot working tree before split"), std::string::npos) << log;
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "a\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "A\n");
  EXPECT_EQ(r.s.read_file("c.txt"), "c\n");
}

TEST(Split, NothingToSplitWithoutAWorkingChangeWritesNothing) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string nothing =
      refusal("nothing to split — there is no working change (make some edits first)");
  // An empty repository, then a clean tree over a finalized change.
  for (int round = 0; round < 2; ++round) {
    const auto before = store_file_bytes(s.work());
    expect_refused(s.run({"split", "-m", "lower", "a.txt"}), nothing);
    EXPECT_EQ(store_file_bytes(s.work()), before) << "round " << round;
    s.write_file("a.txt", "a\n");
    ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  }
}

TEST(Split, MovesTheNamedPathIntoAFinalizedChangeBelow) {
  SplitRepo r;
  r.s.make_dir("sub");
  // A PATH is read relative to where the user stands.
  const Result split = r.s.run({"split", "-m", "lower", "../a.txt"}, {}, "sub");
  ASSERT_EQ(split.status, 0) << split.err;
  const std::string lower = word_after(split.out, "into finalized ", 8);
  const std::string working = word_after(split.out, "remainder is the working change ", 8);
  EXPECT_EQ(split.out, split_summary(1, lower, working) + "  moved a.txt\n");
  EXPECT_EQ(split.err, "repo: " + r.s.work().string() + " (found from sub)\n");

  // The capture of the uncaptured edits is an operation of its own, just before the split.
  const std::string log = r.op_log();
  const std::string old = word_after(log, "out of ", 8);
  EXPECT_TRUE(log.starts_with(
      split_op_line(4, "split", "split 1 path(s) out of " + old + " into " + lower, working) +
      split_op_line(3, "snapshot", "snapshot working tree before split", old)))
      << log;

  // HEAD is the lower change: only a.txt moved; b.txt and gone.txt are as the parent had them.
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "A\n");
  expect_ok(r.s.run({"cat", "b.txt", "HEAD"}), "b\n");
  expect_ok(r.s.run({"cat", "gone.txt", "HEAD"}), "g\n");
  EXPECT_EQ(r.s.run({"cat", "c.txt", "HEAD"}).status, 1);
  // The working change keeps everything else, on top of the lower change.
  expect_ok(r.s.run({"cat", "b.txt", "@"}), "B\n");
  expect_ok(r.s.run({"cat", "c.txt", "@"}), "c\n");
  expect_ok(r.s.run({"cat", "a.txt", "@"}), "A\n");
  EXPECT_EQ(r.s.run({"cat", "gone.txt", "@"}).status, 1);
  // The working tree is not touched.
  EXPECT_EQ(r.s.read_file("a.txt"), "A\n");
  EXPECT_EQ(r.s.read_file("b.txt"), "B\n");
  EXPECT_FALSE(fs::exists(r.s.work() / "gone.txt"));

  // The lower change carries the working change's change id, and the split version is its
  // predecessor.
  const Result evolog = r.s.run({"evolog", "HEAD", "--porcelain"});
  ASSERT_EQ(evolog.status, 0) << evolog.err;
  const std::vector<std::string> lines = text_lines(evolog.out);
  ASSERT_EQ(lines.size(), 3u) << evolog.out;
  EXPECT_EQ(lines[0], "C\t" + letters_to_hex(r.change));
  const std::vector<std::string> newest = tab_fields(lines[1]);
  ASSERT_EQ(newest.size(), 5u) << lines[1];
  EXPECT_TRUE(newest[1].starts_with(lower)) << lines[1];
  EXPECT_TRUE(newest[2].starts_with(r.base)) << lines[1];
  EXPECT_EQ(newest[4], "lower");
  EXPECT_TRUE(tab_fields(lines[2]).at(1).starts_with(old)) << lines[2];
  // The remainder is a change of its own.
  const Result rest = r.s.run({"evolog", "@", "--porcelain"});
  EXPECT_FALSE(rest.out.starts_with("C\t" + letters_to_hex(r.change))) << rest.out;
}

TEST(Split, UndoReturnsToTheCapturedEditsAndRestoreRedoes) {
  SplitRepo r;
  const Result split = r.s.run({"split", "-m", "lower", "a.txt", "c.txt"});
  ASSERT_EQ(split.status, 0) << split.err;
  const std::string lower = word_after(split.out, "into finalized ", 8);
  const std::string working = word_after(split.out, "remainder is the working change ", 8);
  EXPECT_EQ(split.out, split_summary(2, lower, working) + "  moved a.txt\n  moved c.txt\n");
  const std::string old = word_after(r.op_log(), "out of ", 8);

  // Back to the view the capture recorded: the edits stay on disk and in the working change.
  expect_ok(r.s.run({"undo"}),
            "undid op 4 (split) — now at op 3, head " + old + "\n  working change " + old + "\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "A\n");
  EXPECT_EQ(r.s.read_file("c.txt"), "c\n");
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "a\n");
  expect_ok(r.s.run({"cat", "c.txt", "@"}), "c\n");

  expect_ok(r.s.run({"op", "restore", "4"}), "restored to op 4 — now at op 4, head " + working +
                                                 "\n  working change " + working + "\n");
  expect_ok(r.s.run({"cat", "c.txt", "HEAD"}), "c\n");
  expect_ok(r.s.run({"cat", "b.txt", "@"}), "B\n");
}

TEST(Split, ThePublishGateJudgesWhatTheLowerChangeRecords) {
  SplitRepo r;
  r.s.write_file(".varnattributes", "pub.txt published\n");
  r.s.write_file("pub.txt", "p\n");
  expect_refused(r.s.run({"split", "-m", "publish", "pub.txt"}),
                 refusal("refusing to publish pub.txt to the anonymous world (its "
                         "`.varnattributes` `published` rule reveals it to `@world`). Re-run with "
                         "`--allow-publish <path>` to publish deliberately (a secret-shaped name "
                         "needs `--allow-reveal <path>` too)"));
  // The capture's checks run before the snapshot: nothing was recorded, and HEAD is the base.
  EXPECT_TRUE(r.op_log().starts_with("op 2    new")) << r.op_log();
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "a\n");
  EXPECT_EQ(r.s.run({"log"}).out.find("publish"), std::string::npos);
  const std::string graph_before = r.s.read_file(".varn/graph");

  const Result allowed =
      r.s.run({"split", "-m", "publish", "pub.txt", "--allow-publish", "pub.txt"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(r.s.read_file(".varn/graph"), graph_before);
  expect_ok(r.s.run({"cat", "pub.txt", "HEAD"}), "p\n");
  EXPECT_TRUE(r.op_log().starts_with("op 4    split       split 1 path(s) out of ")) << r.op_log();
}

// The snapshot before a split never records what `describe` refuses: content sealed away from
// its own author would leave every later capture of the working change refused.
TEST(Split, TheSnapshotTakesTheChecksOfACapture) {
  SplitRepo r;
  r.s.write_file(".varnattributes", "*.sec restricted=bob\n");
  r.s.write_file("x.sec", "s\n");
  const std::string graph_before = r.s.read_file(".varn/graph");
  const Result refused = r.s.run({"split", "-m", "low", "a.txt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refusing to seal x.sec to a restricted holder list that does not "
                             "include you (alice)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(r.s.read_file(".varn/graph"), graph_before);
  EXPECT_TRUE(r.op_log().starts_with("op 2    new")) << r.op_log();
  const Result allowed = r.s.run({"split", "-m", "low", "a.txt", "--allow-lockout", "x.sec"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
}

TEST(Split, AWorkingChangeWithoutAParentSplitsAgainstNothing) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  s.write_file("b.txt", "b\n");
  // Named twice, listed twice, moved once.
  const Result split = s.run({"split", "-m", "first", "a.txt", "a.txt"});
  ASSERT_EQ(split.status, 0) << split.err;
  const std::string lower = word_after(split.out, "into finalized ", 8);
  const std::string working = word_after(split.out, "remainder is the working change ", 8);
  EXPECT_EQ(split.out, split_summary(2, lower, working) + "  moved a.txt\n  moved a.txt\n");

  const std::vector<std::string> lines = text_lines(s.run({"evolog", "HEAD", "--porcelain"}).out);
  ASSERT_GE(lines.size(), 2u);
  const std::vector<std::string> newest = tab_fields(lines[1]);
  ASSERT_EQ(newest.size(), 5u) << lines[1];
  EXPECT_TRUE(newest[1].starts_with(lower));
  EXPECT_EQ(newest[2], "-");  // a root
  expect_ok(s.run({"cat", "a.txt", "HEAD"}), "a\n");
  EXPECT_EQ(s.run({"cat", "b.txt", "HEAD"}).status, 1);
  expect_ok(s.run({"cat", "b.txt", "@"}), "b\n");
}

// Lines "1" to "12"; the working tree edits the first and the last, two hunks apart.
std::string split_numbered(std::string_view first = "1", std::string_view last = "12") {
  std::string text = std::string(first) + "\n";
  for (int n = 2; n <= 11; ++n) text += std::to_string(n) + "\n";
  return text + std::string(last) + "\n";
}

// A finalized base holding f.txt, whose both ends the working tree then edits, uncaptured.
struct SplitPickRepo {
  Session s;
  SplitPickRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("f.txt", split_numbered());
    const Result made = s.run({"new", "-m", "base"});
    EXPECT_EQ(made.status, 0) << made.err;
    s.write_file("f.txt", split_numbered("ONE", "TWELVE"));
  }
};

bool split_has_script() {
  return fs::exists("/usr/bin/script");
}

TEST(Split, PatchWithoutATerminalRefusesBeforeAnythingIsOpened) {
  // Outside any repository the terminal check still comes first.
  Session outside;
  expect_refused(outside.run({"split", "-p", "-m", "x"}), split_no_terminal());

  SplitPickRepo r;
  const auto before = store_file_bytes(r.s.work());
  // Answers on a pipe are no terminal either.
  expect_refused(r.s.run({"split", "-p", "-m", "x"}, "y\ny\n"), split_no_terminal());
  expect_refused(r.s.run({"split", "--patch", "-m", "x", "f.txt"}), split_no_terminal());
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
  EXPECT_EQ(r.s.read_file("f.txt"), split_numbered("ONE", "TWELVE"));
}

TEST(Split, PatchAtATerminalMovesOnlyTheAcceptedHunks) {
  if (!split_has_script()) GTEST_SKIP() << "no /usr/bin/script to give varn a terminal";
  SplitPickRepo r;
  const Result split = r.s.run_under_script({"split", "-p", "-m", "x"}, "y\nn\n");
  ASSERT_EQ(split.status, 0) << split.out;
  for (const char* shown : {"hunk 1 of 2\n@@ -1,4 +1,4 @@\n-1\n+ONE\n",
                            "(1/2) split this hunk into the change below? [y,n,a,d,q,?] ",
                            "(2/2) split this hunk into the change below? [y,n,a,d,q,?] "}) {
    EXPECT_NE(split.out.find(shown), std::string::npos) << shown << "\n" << split.out;
  }
  const std::string lower = word_after(split.out, "into finalized ", 8);
  const std::string working = word_after(split.out, "remainder is the working change ", 8);
  EXPECT_TRUE(split.out.ends_with(split_summary(1, lower, working) + "  moved f.txt\n"))
      << split.out;

  // The lower change holds the first hunk only; the working change and the disk keep both.
  expect_ok(r.s.run({"cat", "f.txt", lower}), split_numbered("ONE", "12"));
  expect_ok(r.s.run({"cat", "f.txt", "HEAD"}), split_numbered("ONE", "12"));
  expect_ok(r.s.run({"cat", "f.txt", "@"}), split_numbered("ONE", "TWELVE"));
  EXPECT_EQ(r.s.read_file("f.txt"), split_numbered("ONE", "TWELVE"));
  const std::string log = r.s.run({"op", "log"}).out;
  EXPECT_TRUE(log.starts_with("op 4    split       split 1 path(s) out of ")) << log;
  EXPECT_NE(log.find("op 3    snapshot    snapshot working tree before split"), std::string::npos)
      << log;
}

// Declining every hunk is shown by the unit tests of the interactive split; here, the quits.
TEST(Split, PatchAtATerminalRecordsNothingOnAQuit) {
  if (!split_has_script()) GTEST_SKIP() << "no /usr/bin/script to give varn a terminal";
  SplitPickRepo r;
  const std::string abandoned =
      "varn: varn split -p abandoned — you quit the picker, so nothing was selected. Nothing was "
      "captured, nothing was recorded, and your working tree is exactly as it was.\n";
  const struct {
    std::string typed;
    std::string ending;
  } cases[] = {
      {"q\n", abandoned},
      // End of input at the second question is a quit, not a yes.
      {"y\n", abandoned},
  };
  const auto before = store_file_bytes(r.s.work());
  for (const auto& c : cases) {
    const Result refused = r.s.run_under_script({"split", "-p", "-m", "x"}, c.typed);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(refused.out.ends_with(c.ending)) << refused.out;
    EXPECT_EQ(store_file_bytes(r.s.work()), before) << c.typed;
    EXPECT_EQ(r.s.read_file("f.txt"), split_numbered("ONE", "TWELVE"));
  }
  // The subject is checked at a terminal before anything is asked.
  const Result unnamed = r.s.run_under_script({"split", "-p", "-m", " "}, "y\n");
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.out.find("[y,n,a,d,q,?]"), std::string::npos) << unnamed.out;
  EXPECT_TRUE(unnamed.out.ends_with(
      "varn: varn split finalizes the first (lower) change immediately — name it:\n  varn split "
      "-m \"<subject>\" <path...>\n"))
      << unnamed.out;
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

}  // namespace
}  // namespace varn::test
