/*
 * Pins the exact text of help, of unknown-command messages and of the version, so a change of
 * wording or spacing fails here. Verb help is run over a small usage text held in this file, but
 * with the real rows and leaves, which means that a flag added to `lane` or `log` changes the
 * expected strings too. The suggestion tests use the real verb list and compare the shortened
 * search with a plain one that measures every name.
 */
#include "varn-cli/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "varn-cli/usage_text.hpp"

namespace varn::cli {
namespace {

using Words = std::vector<std::string>;

// A small usage text of the real shape: verb lines padded to column 45, an empty line, then a
// paragraph that holds no verb line.
constexpr std::string_view kUsage =
    "usage:\n"
    "  varn edit <change-id>                     reopen a finalized tip change\n"
    "  varn lane new [--ticket <ticket-id>] [--name <n>] [--at <dir>] [--hold-restricted]  "
    "spawn a lane\n"
    "  varn lanes [--porcelain|--json]           list lanes (alias: varn lane list)\n"
    "  varn lane take <id-or-name> <path>...     take paths\r\n"
    "  varn lane gc [--stale-hours <h>] [--reap-others]  reap stale lanes\n"
    "  varn log [<selector>|<revset>]            show history\n"
    "  varn bisect start                         begin a search\n"
    "  varn bisect run <cmd> [args...]           run a command\n"
    "\n"
    "info flags (no repo needed):\n"
    "  -h, --help              rides any verb";

std::string help(std::string_view verb, const Words& words) {
  const ArgSpec* spec = find_row(verb);
  return verb_help_text(kUsage, verb, spec, words).value_or("<none>");
}

// Covers both sides of the prefix check: with its trailing blank `  varn ` has an empty synopsis,
// and without it the line is no verb line at all.
TEST(UsageLines, SynopsisEndsAtTheFirstTwoBlanks) {
  EXPECT_EQ(usage_line_synopsis("  varn edit <change-id>      reopen"), "edit <change-id>");
  EXPECT_EQ(usage_line_synopsis("  varn doctor"), "doctor");
  EXPECT_EQ(usage_line_synopsis("  varn "), "");
  EXPECT_EQ(usage_line_synopsis("  varn"), std::nullopt);
  EXPECT_EQ(usage_line_synopsis("usage:"), std::nullopt);
  EXPECT_EQ(usage_line_synopsis("  -h, --help  rides"), std::nullopt);
  EXPECT_EQ(usage_line_verb("  varn cherry-pick <selector>  x"), "cherry-pick");
  EXPECT_EQ(usage_line_verb("  varn <verb>  x"), std::nullopt);
  EXPECT_EQ(usage_line_verb("  varn Log  x"), std::nullopt);
}

// The block carries the whole usage line, padding and description included; the synopsis is used
// just for matching.
TEST(VerbHelp, EditShowsItsLineAndTheNoFlagsLine) {
  EXPECT_EQ(help("edit", {}),
            "usage:\n  varn edit <change-id>                     reopen a finalized tip "
            "change\n\n`varn edit` takes no flags (besides -h/--help)\n\nrun `varn --help` for "
            "every verb\n");
}

TEST(VerbHelp, ASubcommandWordNarrowsTheLinesAndTheFlags) {
  EXPECT_EQ(help("lane", {"gc", "--help"}),
            "usage:\n  varn lane gc [--stale-hours <h>] [--reap-others]  reap stale lanes\n\n"
            "`varn lane gc` accepts: --reap-others, --stale-hours\n\nrun `varn --help` for every "
            "verb\n");
  // `lane list` is the alias of `lanes`: that verb's line, with the leaf's flags.
  EXPECT_EQ(help("lane", {"list"}),
            "usage:\n  varn lanes [--porcelain|--json]           list lanes (alias: varn lane "
            "list)\n\n`varn lane list` accepts: --json, --porcelain\n\nrun `varn --help` for "
            "every verb\n");
  // `lane name` has no line here: every lane line, with the leaf's flags. The "\r" of a CRLF
  // line is dropped.
  EXPECT_EQ(help("lane", {"name"}),
            "usage:\n"
            "  varn lane new [--ticket <ticket-id>] [--name <n>] [--at <dir>] [--hold-restricted]  "
            "spawn a lane\n"
            "  varn lane take <id-or-name> <path>...     take paths\n"
            "  varn lane gc [--stale-hours <h>] [--reap-others]  reap stale lanes\n"
            "\n`varn lane name` takes no flags (besides -h/--help)\n\nrun `varn --help` for every "
            "verb\n");
  // No word: every lane line and the row's flags. A value flag's value is not the word.
  const std::string bare = help("lane", {"--name", "gc"});
  // A `take` line in the output proves that `gc`, the value of `--name`, was not used to narrow
  // the lines.
  EXPECT_NE(bare.find("  varn lane take"), std::string::npos);
  // The leading line feed anchors the match to the start of a line, and the flags must come in
  // sorted order.
  EXPECT_NE(bare.find("\n`varn lane` accepts: --again, --at, --deregister, --hold-restricted, "
                      "--json, --name, --porcelain, --reap-others, --stale-hours, --ticket\n"),
            std::string::npos);
}

// `HEAD` is taken as a possible sub-verb, but it equals no second word in the usage lines and
// names no leaf, so both the line and the row's flags stay. `-n` comes last because `n` sorts
// after `-` in byte order.
TEST(VerbHelp, AWordThatNamesNoLeafKeepsTheVerbsLinesAndFlags) {
  EXPECT_EQ(help("log", {"HEAD"}),
            "usage:\n  varn log [<selector>|<revset>]            show history\n\n`varn log` "
            "accepts: --graph, --json, --oneline, --path, --porcelain, --remote, --reverse, "
            "--unpushed, -n\n\nrun `varn --help` for every verb\n");
}

// With a null spec there is no flags paragraph at all, which differs from the "takes no flags"
// sentence. Once `run` selects a leaf, that leaf's spec supplies the sentence.
TEST(VerbHelp, BisectHasNoRow) {
  EXPECT_EQ(verb_help_text(kUsage, "bisect", nullptr, Words{}).value(),
            "usage:\n  varn bisect start                         begin a search\n  varn bisect "
            "run <cmd> [args...]           run a command\n\nrun `varn --help` for every verb\n");
  EXPECT_EQ(verb_help_text(kUsage, "bisect", nullptr, Words{"run", "--help"}).value(),
            "usage:\n  varn bisect run <cmd> [args...]           run a command\n\n`varn bisect "
            "run` takes no flags (besides -h/--help)\n\nrun `varn --help` for every verb\n");
}

// `doctor` has a row, yet `kUsage` has no line for it, and the lines alone decide whether a block
// exists. `print_verb_help` answers this case with the general help.
TEST(VerbHelp, AVerbWithoutALineHasNoBlock) {
  EXPECT_EQ(verb_help_text(kUsage, "doctor", find_row("doctor"), Words{}), std::nullopt);
}

TEST(GeneralHelp, WrapsTheUsageText) {
  EXPECT_EQ(general_help_text("usage:\n  varn x"),
            "varn — source control where privacy is per-content, not per-repo\n\n" +
                std::string(kAlphaNote) +
                "\nwhat that covers, and what it does not: " + std::string(kAlphaPageUrl) +
                "\n\nusage:\n  varn x\n\ntelemetry (ADR 0074): OFF unless you run `varn "
                "telemetry on`. Off means no connection at all.\nOn means at most one report a "
                "day, after a verb finishes, never delaying one: the varn version,\nthe build "
                "target, a count per verb, and two bucket labels for repo size and open time — "
                "never a\npath, a message, a name, an argument, a timestamp or your machine-id. "
                "`varn telemetry show`\nprints exactly what would be sent, before you decide; "
                "`varn telemetry off` deletes the id.\n");
}

// The cases go from prefix matches to near misses to words with no suggestion. `lgo` and `stauts`
// are each one adjacent swap from a verb, while an empty word is too far even from a two-letter
// name: distance 2 against a threshold of 1.
TEST(UnknownCommand, SuggestsByPrefixThenByDistance) {
  const std::string tail = "\n\nrun `varn --help` for every verb";
  const struct {
    UnknownWording wording;
    std::string_view word;
    std::string message;
  } cases[] = {
      {UnknownWording::kDispatch, "lgo", "unknown command 'lgo' — did you mean `varn log`?" + tail},
      {UnknownWording::kDispatch, "sta",
       "unknown command 'sta' — did you mean `varn status`?" + tail},
      {UnknownWording::kHelp, "lgo", "no help for 'lgo' — did you mean `varn log`?" + tail},
      // "gran" prefixes grant, grant-status and grants: the shortest wins.
      {UnknownWording::kDispatch, "gran",
       "unknown command 'gran' — did you mean `varn grant`?" + tail},
      // "lan" prefixes lane and lanes.
      {UnknownWording::kDispatch, "lan",
       "unknown command 'lan' — did you mean `varn lane`?" + tail},
      {UnknownWording::kDispatch, "stauts",
       "unknown command 'stauts' — did you mean `varn status`?" + tail},
      {UnknownWording::kDispatch, "xyzzyplugh", "unknown command 'xyzzyplugh'" + tail},
      {UnknownWording::kDispatch, "", "unknown command ''" + tail},
      {UnknownWording::kHelp, "--json", "no help for '--json'" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(unknown_command(c.wording, c.word), c.message) << c.word;
}

// The suggestion by the rule itself, every name measured: what the bounded search must match.
std::string help_reference_message(std::string_view word) {
  const std::string base = "unknown command '" + std::string(word) + "'";
  const std::string tail = "\n\nrun `varn --help` for every verb";
  std::optional<std::string_view> pick;
  for (std::string_view name : all_verb_names()) {
    // Strictly shorter, as in `unknown_command`, so that names of equal length resolve to the same
    // one in both.
    if (!word.empty() && name.starts_with(word) && (!pick || name.size() < pick->size())) {
      pick = name;
    }
  }
  if (!pick) {
    // The largest value makes the first name win at once, so `pick` is set before it is
    // dereferenced below.
    std::size_t best = SIZE_MAX;
    for (std::string_view name : all_verb_names()) {
      const std::size_t d = osa_distance(word, name);
      if (d < best) {
        best = d;
        pick = name;
      }
    }
    const std::size_t longer = std::max(word.size(), pick->size());  // ASCII words below
    // Repeats the threshold formula on purpose instead of calling it: the two must be changed
    // together.
    if (best > std::max<std::size_t>((longer + 2) / 3, 1)) pick.reset();
  }
  return pick ? base + " — did you mean `varn " + std::string(*pick) + "`?" + tail : base + tail;
}

// Long words are answered without measuring them against every verb; the answer is the one
// the full search gives, at every length around where suggestions stop.
TEST(UnknownCommand, ALongWordIsAnsweredAsTheFullSearchWould) {
  for (std::string_view name : all_verb_names()) {
    for (std::size_t extra = 1; extra <= 16; ++extra) {
      // The leading `z` rules out a prefix match, so the distance search decides. For `log`, one
      // extra `s` gives `zlogs`, at distance 2 with threshold 2 and so in reach of `log`; a second
      // gives distance 3 against a threshold of 2, out of its reach.
      const std::string word = "z" + std::string(name) + std::string(extra, 's');
      EXPECT_EQ(unknown_command(UnknownWording::kDispatch, word), help_reference_message(word))
          << word;
    }
  }
  // The word has 133120 letters, which gives a threshold of 44374, and its difference in length
  // from any verb is far larger. The length check alone settles it, with no distance table filled
  // for any name.
  const std::string huge(130 * 1024, 'q');
  EXPECT_EQ(unknown_command(UnknownWording::kDispatch, huge),
            "unknown command '" + huge + "'\n\nrun `varn --help` for every verb");
}

// `ca` to `abc` would take 2 edits if a swapped pair could be split by a later insertion; this
// distance forbids that and gives 3. The accented cases show that decoding comes first: compared
// as bytes, `é` against `e` would cost 2.
TEST(OsaDistance, CountsEditsAndAdjacentSwaps) {
  const struct {
    std::string_view a, b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"log", "log", 0},
      {"lgo", "log", 1},
      {"", "id", 2},
      {"ca", "abc", 3},  // each substring is edited at most once
      {"kitten", "sitting", 3},
      {"caf\xC3\xA9", "cafe", 1},  // one scalar value, not two bytes
      {"\xC3\xA9\xC3\xA8", "\xC3\xA8\xC3\xA9", 1},
  };
  for (const auto& c : cases) {
    // Each pair is measured both ways, since the distance is symmetric but the two arguments play
    // different parts in the table: one sets the rows, the other the width.
    EXPECT_EQ(osa_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(osa_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(AllVerbNames, EightySevenVerbsBisectAndHelpSorted) {
  const auto names = all_verb_names();
  ASSERT_EQ(names.size(), 89u);
  // Order is checked before the binary searches below, which are meaningful only on a sorted
  // range. The `adjacent_find` check relies on it too, as sorting puts equal names side by side.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "bisect"));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "help"));
  EXPECT_EQ(names.front(), "abandon");
}

// The version and contract numbers are written out here, so raising either one means editing these
// strings. Porcelain output is the same as the human form, because `render` treats only JSON
// separately.
TEST(VersionOutcome, HumanAndJsonForms) {
  const VersionOutcome version;
  EXPECT_EQ(version.render(OutputMode::kHuman), "varn 0.4.26\n");
  EXPECT_EQ(version.render(OutputMode::kPorcelain), "varn 0.4.26\n");
  EXPECT_EQ(version.render(OutputMode::kJson), "{\"contract\":14,\"version\":\"0.4.26\"}\n");
  EXPECT_EQ(version.exit_status(), 0);
  EXPECT_EQ(version.note(), std::nullopt);
  EXPECT_EQ(version.raw_bytes(), std::nullopt);
}

}  // namespace
}  // namespace varn::cli
