// `varn squash` as a user runs it: the working change folds into its parent or into an ancestor
// named with `--into`, the changes between are re-anchored onto it; the refusals; a clash that
// stops the fold, with the way out through `--abort` or `resolve` and `--continue`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// One line of `varn op log` for an operation whose number has two digits or fewer, without its
// heads.
std::string squash_op_line(int number, std::string_view kind, std::string_view description) {
  std::string line = "op " + std::to_string(number);
  line.append(8 - line.size(), ' ');
  line += kind;
  line.append(12 - kind.size(), ' ');
  return line + std::string(description) + "  heads {";
}

// A line of three finalized changes: "base" records a.txt, "second" adds b.txt, "third" adds
// c.txt; a fresh working change stands on "third" with a clean tree.
struct SquashRepo : RecordedLine {
  SquashRepo() {
    init_three_change_line(s);
    read_versions();
    EXPECT_EQ(version.size(), 3u);
  }
};

TEST(Squash, FoldsTheWorkingChangeIntoItsParent) {
  SquashRepo r;
  r.s.write_file("a.txt", "A\n");
  const Result folded = r.s.run({"squash", "--porcelain"});
  ASSERT_EQ(folded.status, 0) << folded.err;
  // One pair: the target itself, not carried.
  const std::vector<std::string> rows = text_lines(folded.out);
  ASSERT_EQ(rows.size(), 1u) << folded.out;
  const std::vector<std::string> row = tab_fields(rows[0]);
  ASSERT_EQ(row.size(), 5u) << rows[0];
  EXPECT_EQ(row[0], "R");
  EXPECT_EQ(row[1], r.version.at("third"));
  EXPECT_EQ(row[3], r.change.at("third"));
  EXPECT_EQ(row[4], "-");
  const std::string target = row[2].substr(0, 8);

  // The capture of the edit is its own operation, then the fold names the folded version.
  const std::string log = r.op_log();
  const std::string source = word_after(log, "squash      squash ", 8);
  EXPECT_TRUE(log.starts_with(
      squash_op_line(6, "squash", "squash " + source + " into " + target + " (0 re-anchored)")))
      << log;
  EXPECT_NE(log.find(squash_op_line(5, "snapshot", "snapshot working tree before squash") + source +
                     "}\n"),
            std::string::npos)
      << log;

  // HEAD is the new "third" holding the edit; the working change starts empty above it, and the
  // disk is untouched.
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "A\n");
  expect_ok(r.s.run({"cat", "c.txt", "HEAD"}), "c.txt\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "A\n");
  const Result listed = r.s.run({"log", "--porcelain"});
  EXPECT_NE(listed.out.find(row[2] + "\t" + r.change.at("third")), std::string::npos) << listed.out;
  EXPECT_TRUE(text_lines(listed.out).at(0).ends_with("\tthird")) << listed.out;

  // The human form, and `-m` renaming the target.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  const Result renamed = r.s.run({"squash", "-m", "third, amended"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  const std::string renamed_target = word_after(renamed.out, "into ", 8);
  EXPECT_EQ(renamed.out, "squashed the working change into " + renamed_target + "\n");
  EXPECT_NE(renamed_target, target);
  const std::vector<std::string> head_row =
      tab_fields(text_lines(r.s.run({"log", "--porcelain"}).out).at(0));
  EXPECT_TRUE(head_row.at(1).starts_with(renamed_target));
  EXPECT_EQ(head_row.back(), "third, amended");
}

TEST(Squash, ReAnchorsTheChangesBetweenTheTargetAndTheWorkingChange) {
  SquashRepo r;
  r.s.write_file("a.txt", "A\n");
  const Result folded = r.s.run({"squash", "--into", "HEAD~2"});
  ASSERT_EQ(folded.status, 0) << folded.err;
  const std::string target = word_after(folded.out, "into ", 8);
  EXPECT_EQ(folded.out, "squashed the working change into " + target +
                            "\n  re-anchored 2 intervening change(s) onto it\n");
  const std::string log = r.op_log();
  const std::string source = word_after(log, "squash      squash ", 8);
  EXPECT_TRUE(log.starts_with(
      squash_op_line(6, "squash", "squash " + source + " into " + target + " (2 re-anchored)")))
      << log;
  // The edit reached the target and every change carried above it.
  expect_ok(r.s.run({"cat", "a.txt", "HEAD~2"}), "A\n");
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "A\n");
  expect_ok(r.s.run({"cat", "b.txt", "HEAD~1"}), "b.txt\n");

  // The same fold again, in both machine shapes: the versions it mints are the same each time.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  const Result rows = r.s.run({"squash", "--into", "HEAD~2", "--porcelain"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  const std::vector<std::string> lines = text_lines(rows.out);
  ASSERT_EQ(lines.size(), 3u) << rows.out;
  // The target first, then the carried changes from its child upwards.
  const std::vector<std::string> subjects = {"base", "second", "third"};
  std::vector<std::string> minted;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> f = tab_fields(lines[i]);
    ASSERT_EQ(f.size(), 5u) << lines[i];
    EXPECT_EQ(f[0], "R");
    EXPECT_EQ(f[1], r.version.at(subjects[i]));
    EXPECT_EQ(f[3], r.change.at(subjects[i]));
    EXPECT_EQ(f[4], i == 0 ? "-" : "carried");
    minted.push_back(f[2]);
  }
  EXPECT_TRUE(minted[0].starts_with(target));

  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  std::string json = "{\"contract\":14,\"reanchored\":[";
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (i > 0) json += ",";
    json += "{\"from\":\"" + r.version.at(subjects[i]) + "\",\"to\":\"" + minted[i] +
            "\",\"change\":\"" + r.change.at(subjects[i]) +
            "\",\"carried\":" + (i == 0 ? "false" : "true") + "}";
  }
  json += "],\"conflicts\":[],\"absorbed\":[],\"stayed\":[]}\n";
  expect_ok(r.s.run({"squash", "--into", "HEAD~2", "--json"}), json);
}

TEST(Squash, RefusalsComeBeforeTheExecutorWritesAnything) {
  SquashRepo r;
  // A fork head off "base": signed, but not on the working change's line.
  r.s.pin_tip(r.version.at("base"));
  r.s.write_file("f.txt", "f\n");
  ASSERT_EQ(r.s.run({"new", "-m", "fork"}).status, 0);
  r.read_versions();
  const std::string fork = r.version.at("fork");
  r.s.pin_tip(r.version.at("third"));
  r.s.write_file("a.txt", "A\n");
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);

  const auto before = store_file_bytes(r.s.work());
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"squash", "--into", "@"}, "cannot squash a change into itself"},
      {{"squash", "--into", fork.substr(0, 12)},
       "squash: " + fork.substr(0, 8) +
           " is not an ancestor of the working change (reached the root first)"},
  };
  for (const auto& c : cases) expect_refused(r.s.run(c.args), refusal(c.message));
  EXPECT_TRUE(store_file_bytes(r.s.work()) == before);
}

TEST(Squash, NothingToSquashRecordsNoOperation) {
  SquashRepo r;
  // A clean tree over a finalized change: there is no working change at all.
  auto before = store_file_bytes(r.s.work());
  expect_refused(r.s.run({"squash"}),
                 refusal("nothing to squash — there is no working change (make some edits first)"));
  EXPECT_TRUE(store_file_bytes(r.s.work()) == before);

  // A working change whose tree is its parent's: the empty-change text, even before `--into` is
  // looked at.
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  before = store_file_bytes(r.s.work());
  const std::string log = r.op_log();
  const std::string empty = refusal("the working change is empty — nothing to squash");
  expect_refused(r.s.run({"squash"}), empty);
  expect_refused(r.s.run({"squash", "--into", "nosuch"}), empty);
  EXPECT_EQ(r.op_log(), log);
  EXPECT_TRUE(store_file_bytes(r.s.work()) == before);

  // A working change with no parent.
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  expect_refused(s.run({"squash"}), refusal("the working change has no parent to squash into"));
}

TEST(Squash, AClashStopsTheFoldForAbortOrContinue) {
  SquashRepo r;
  // b.txt was added by "second", between the target and the working change's parent.
  r.s.write_file("b.txt", "B\n");
  r.s.write_file("n.txt", "n\n");
  const std::string advice =
      "resolve them (`varn resolve <path> <file>`), then `varn squash --continue` CLOSES the "
      "stop without performing the squash — each resolution is signed as it is made and is all "
      "that lands — or `varn squash --abort` to back out\n";
  expect_ok(r.s.run({"squash", "--into", "HEAD~2"}),
            "squash stopped — 1 path(s) clash with an intervening change:\n  b.txt\n" + advice);
  EXPECT_TRUE(r.stopped());
  const std::string log = r.op_log();
  EXPECT_TRUE(log.starts_with(
      squash_op_line(6, "squash", "squash into " + r.hex8("base") + " stopped on 1 conflict(s)")))
      << log;
  const std::string hint =
      "once `varn conflicts` is empty, `varn squash --continue` CLOSES the stop without "
      "performing the squash — each resolution is signed as it is made and is all that lands — "
      "or `varn squash --abort` to back out";
  const Result listed = r.s.run({"conflicts"});
  EXPECT_TRUE(listed.out.starts_with("squash in progress — " + hint + "\n")) << listed.out;
  EXPECT_NE(listed.out.find("conflict at b.txt\n"), std::string::npos) << listed.out;

  // Nothing was minted: the line is as it was.
  expect_ok(r.s.run({"cat", "b.txt", "HEAD"}), "b.txt\n");
  const std::string listed_line = "*\t" + r.version.at("third") + "\t";
  EXPECT_TRUE(r.s.run({"log", "--porcelain"}).out.starts_with(listed_line));

  expect_refused(r.s.run({"squash", "--continue"}),
                 refusal("cannot continue `squash`: 1 path(s) still need resolution — `varn "
                         "conflicts` lists them, `varn resolve <path> <file>` settles each, and "
                         "`varn squash --abort` backs the whole operation out"));
  expect_refused(r.s.run({"revert", "--continue"}),
                 refusal("no revert is in progress — what stopped here is `squash`: " + hint));
  expect_refused(r.s.run({"squash", "--force"}),
                 refusal("varn squash: --force says what to do about uncaptured edits an --abort "
                         "would overwrite, so it means nothing on its own — pass it with --abort"));
  EXPECT_TRUE(r.stopped());

  // The stop's way back is the operation that captured the edits, so `--abort` keeps them;
  // `--into` and `-m` are not read.
  const std::string captured =
      word_after(log, "snapshot    snapshot working tree before squash  heads {", 8);
  expect_ok(r.s.run({"squash", "--abort", "--into", "nosuch", "-m", "x"}),
            "aborted squash — the view and the working tree are back where it started\n"
            "restored to op 5 — now at op 5, head " +
                captured + "\n  working change " + captured + "\n");
  EXPECT_FALSE(r.stopped());
  EXPECT_EQ(r.s.read_file("b.txt"), "B\n");
  EXPECT_EQ(r.s.read_file("n.txt"), "n\n");
  expect_ok(r.s.run({"cat", "n.txt", "@"}), "n\n");
  EXPECT_EQ(r.s.run({"conflicts"}).out.find("conflict at"), std::string::npos);

  // Stopped again, resolved, then continued: the stop closes without folding anything.
  const Result porcelain = r.s.run({"squash", "--into", "HEAD~2", "--porcelain"});
  ASSERT_EQ(porcelain.status, 0) << porcelain.err;
  EXPECT_EQ(porcelain.out, "C\t-\tb.txt\n");
  // A resolution is signed, and the unsigned working change cannot be its parent: finalize first.
  ASSERT_EQ(r.s.run({"new", "-m", "wip"}).status, 0);
  const fs::path answer = r.s.home() / "answer";
  { std::ofstream(answer) << "resolved\n"; }
  const Result resolved = r.s.run({"resolve", "b.txt", answer.string()});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  const Result closed = r.s.run({"squash", "--continue"});
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_TRUE(closed.out.starts_with("continued squash — every conflict it recorded is resolved"))
      << closed.out;
  EXPECT_FALSE(r.stopped());
  // Nothing was folded: "base" is unchanged, and the resolution sits on top.
  expect_ok(r.s.run({"cat", "b.txt", "HEAD"}), "resolved\n");
  const std::map<std::string, std::string> line_before = r.version;
  r.read_versions();
  for (const auto& [subject, id] : line_before) EXPECT_EQ(r.version.at(subject), id) << subject;
}

}  // namespace
}  // namespace varn::test
