// Help explains rather than runs: every road to it prints to standard output and exits 0.

#include <gtest/gtest.h>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Runs varn with the different spellings of a help request and compares the text, the stream it
// lands on and the exit status. No test here runs `init`, so the commands start outside a
// repository, where a verb that really ran, as `log` does in one case, answers with a refusal.
// Short blocks are compared whole. Long ones are pinned by how they start and end, and the other
// spellings are then compared with that first result.
constexpr std::string_view kHeader =
    "varn — source control where privacy is per-content, not per-repo\n\n";
// The two leading line feeds belong to the constant, so matching it at the end of the output also
// proves the blank line before the paragraph and that nothing follows it.
constexpr std::string_view kTelemetryParagraph =
    "\n\ntelemetry (ADR 0074): OFF unless you run `varn telemetry on`. Off means no connection at "
    "all.\nOn means at most one report a day, after a verb finishes, never delaying one: the varn "
    "version,\nthe build target, a count per verb, and two bucket labels for repo size and open "
    "time — never a\npath, a message, a name, an argument, a timestamp or your machine-id. `varn "
    "telemetry show`\nprints exactly what would be sent, before you decide; `varn telemetry off` "
    "deletes the id.\n";

TEST(Help, EveryWayOfAskingPrintsTheGeneralHelp) {
  Session s;
  const Result bare = s.run({});
  EXPECT_TRUE(bare.out.starts_with(kHeader)) << bare.out;
  EXPECT_NE(bare.out.find("\n\nusage:\n  varn "), std::string::npos);
  EXPECT_TRUE(bare.out.ends_with(kTelemetryParagraph));
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(bare.status, 0);
  // The bare run was checked above, so equality with it carries those checks over. The list
  // includes a flag after `help` and `help help`, which must not be taken for a verb's name.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help"}, {"-h"}, {"--help"}, {"help", "--json"}, {"help", "help"}}) {
    const Result r = s.run(args);
    EXPECT_EQ(r.out, bare.out) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Help, AVerbsHelpDoesNotRunTheVerb) {
  Session s;
  const std::string edit_help =
      "usage:\n  varn edit <change-id>                     reopen a finalized tip change as the "
      "working change, superseding it on finalize (amend, ADR 0032); refuses on uncaptured "
      "edits\n\n`varn edit` takes no flags (besides -h/--help)\n\nrun `varn --help` for every "
      "verb\n";
  // The verb may stand before or after the help word, with a flag between them. In the last case
  // "abc" is an ordinary argument, and the later "-h" still turns the whole command into a help
  // request.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"edit", "--help"},
                                             {"edit", "-h"},
                                             {"help", "edit"},
                                             {"--help", "edit"},
                                             {"help", "--json", "edit"},
                                             {"edit", "abc", "-h"}}) {
    const Result r = s.run(args);
    EXPECT_EQ(r.out, edit_help) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Help, LogHelpIsTheSameFromEveryDirection) {
  Session s;
  const Result log_help = s.run({"log", "--help"});
  EXPECT_TRUE(log_help.out.starts_with(
      "usage:\n  varn log [<selector>|<revset>] [--path <path>] [--unpushed [--remote <name>]] "
      "[--oneline] [-n <count>] [--reverse] [--graph] [--porcelain|--json]  "))
      << log_help.out;
  EXPECT_TRUE(log_help.out.ends_with(
      "\n\n`varn log` accepts: --graph, --json, --oneline, --path, --porcelain, --remote, "
      "--reverse, --unpushed, -n\n\nrun `varn --help` for every verb\n"))
      << log_help.out;
  EXPECT_EQ(log_help.status, 0);
  EXPECT_EQ(log_help.err, "");
  // A selector is not a sub-command: the same block.
  EXPECT_EQ(s.run({"log", "HEAD", "--help"}).out, log_help.out);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help", "log"}, {"--help", "log"}, {"log", "-h"}, {"help", "--json", "log"}}) {
    EXPECT_EQ(s.run(args).out, log_help.out) << ::testing::PrintToString(args);
  }
}

TEST(Help, AHelpWordAsAFlagsValueIsNotAHelpRequest) {
  Session s;
  // "--help" is the value of -n, so `log` runs, and outside a repository it says so.
  const Result r = s.run({"log", "-n", "--help"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("varn: not a varn repo at ")) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(Help, BisectHelp) {
  Session s;
  const Result r = s.run({"bisect", "-h"});
  EXPECT_TRUE(r.out.starts_with("usage:\n  varn bisect start ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\nrun `varn --help` for every verb\n"));
  EXPECT_EQ(r.out.find("takes no flags"), std::string::npos);  // bisect has no row
  std::size_t lines = 0;
  // The pattern starts with the line feed before a usage line, so the first line counts through
  // the one ending "usage:". Stepping `at` by one moves past the match just found; without it find
  // would return the same place forever.
  for (std::size_t at = 0; (at = r.out.find("\n  varn bisect ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 10u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.run({"help", "bisect"}).out, r.out);

  const Result good = s.run({"bisect", "good", "--help"});
  EXPECT_TRUE(good.out.ends_with(
      "\n\n`varn bisect good` takes no flags (besides -h/--help)\n\nrun `varn --help` for every "
      "verb\n"))
      << good.out;
  EXPECT_EQ(good.status, 0);

  const Result start = s.run({"bisect", "start", "--help"});
  // Comparing the whole text shows that the ten bisect lines counted above shrink to the one for
  // `start`, which `ends_with` alone would not show.
  EXPECT_EQ(start.out,
            "usage:\n  varn bisect start                         begin a binary search for the "
            "change that introduced a regression (#390); mark bounds, then iterate\n\n`varn "
            "bisect start` takes no flags (besides -h/--help)\n\nrun `varn --help` for every "
            "verb\n");

  // In `bisect run` the command's own "-h" reaches the bisect verb: no help is printed.
  const Result run = s.run({"bisect", "run", "make", "-h"});
  // Words after `run` are a command to execute, so "-h" belongs to make. Empty output with a
  // refusal shows that the verb itself was reached; just the prefix of its message is pinned.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("varn: ")) << run.err;
  EXPECT_EQ(run.status, 1);
}

TEST(Help, ASubVerbNarrowsTheBlockToItsLineAndItsFlags) {
  Session s;
  const Result gc = s.run({"lane", "gc", "--help"});
  EXPECT_TRUE(gc.out.starts_with("usage:\n  varn lane gc [--stale-hours <h>] [--reap-others]  "))
      << gc.out;
  EXPECT_TRUE(
      gc.out.ends_with("\n\n`varn lane gc` accepts: --reap-others, --stale-hours\n\nrun "
                       "`varn --help` for every verb\n"))
      << gc.out;
  // The six line feeds are one after "usage:", two after the usage line, two after the flags line
  // and one after the closing hint. A second usage line would make seven.
  EXPECT_EQ(std::count(gc.out.begin(), gc.out.end(), '\n'), 6);  // exactly one usage line
  EXPECT_EQ(gc.status, 0);

  const Result list = s.run({"lane", "list", "-h"});
  EXPECT_TRUE(list.out.ends_with(
      "\n\n`varn lane list` accepts: --json, --porcelain\n\nrun `varn --help` for every verb\n"))
      << list.out;
  // The listing's line is the `lanes` verb's, which names `lane list` as its alias.
  EXPECT_TRUE(list.out.starts_with("usage:\n  varn lanes [--porcelain|--json]  ")) << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 6);
}

TEST(Help, HelpForAWordThatNamesNoVerb) {
  Session s;
  const Result r = s.run({"help", "lgo"});
  EXPECT_EQ(r.out, "");
  // Unlike a help text, this goes to standard error with status 1, so a script can tell a mistyped
  // verb from an answer. The suggestion for "lgo" is the near match `log`.
  EXPECT_EQ(r.err,
            "varn: no help for 'lgo' — did you mean `varn log`?\n\nrun `varn --help` for every "
            "verb\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace varn::test
