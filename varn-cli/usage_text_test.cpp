/*
 * Holds kUsageText to a fixed layout and wording. Most tests cut the text into lines and address
 * them by index: entry i of the synopsis table belongs to index i + 1, after the heading, and is
 * reported as line i + 2 because messages count from one. The shape, order and column tests share
 * the same numbers, 149 verb lines, an empty line and 200 lines in total, so adding a verb form
 * means changing the table, its size and those numbers together. The paragraph test instead
 * searches for passages wherever they stand.
 */
#include "varn-cli/usage_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varn::cli {
namespace {

// Every verb form, in the order the general help lists them. Per-verb help finds a verb's
// lines by these synopses, so a line missing, reordered or reworded breaks `varn <verb> -h`.
// clang-format off
constexpr std::array<std::string_view, 149> kSynopses = {
    "varn init [--identity <name>]",
    "varn clone <url> <dir> [--identity <name>] [--depth <n>]",
    "varn config list [--local|--global] | --get <key> | set <key> <val> | unset <key>",
    "varn status [--porcelain|--json] [--unpushed [--remote <name>]] [--path <path>]... [--] [<path>...]",
    "varn diff [<from>] [<to>] [--porcelain|--json] [--path <path>]... [--] [<path>...]",
    "varn diff --content [<from>] [<to>] [--] [<path>...]",
    "varn diff --stat [<from>] [<to>] [--] [<path>...]",
    "varn diff --conflict <path>",
    "varn describe -m <message> [--allow-demote <path>]... [--allow-reveal <path>]... [--allow-primary]",
    "varn new [-m <message>] [--no-snapshot] [--allow-primary] [--skip-gates]",
    "varn edit <change-id>",
    "varn split [-p] -m <subject> [<path...>] [--allow-reveal|--allow-publish|--allow-lockout <path>]...",
    "varn squash [--into <selector>] [-m <subject>] [--allow-reveal|--allow-publish|--allow-lockout <path>]... [--porcelain|--json] [--abort|--continue] [--force]",
    "varn move <selector> --onto <selector> [--branch] [--porcelain|--json] [--abort|--continue] [--force]",
    "varn move <selector> --before <selector> [--porcelain|--json] [--abort|--continue] [--force]",
    "varn absorb [--allow-reveal|--allow-publish|--allow-lockout <path>]... [--porcelain|--json]",
    "varn abandon <selector> [--force]",
    "varn abandon --head <selector> [--force]",
    "varn adopt",
    "varn adopt <version-id> [--discard-wip]",
    "varn cherry-pick <selector> [--porcelain|--json] [--abort|--continue] [--force]",
    "varn revert <selector> [--porcelain|--json] [--abort|--continue] [--force]",
    "varn duplicate <selector> [--after <selector>] [--allow-reveal|--allow-publish|--allow-lockout <path>]...",
    "varn undo [--force]",
    "varn op log",
    "varn op restore <n> [--force]",
    "varn rehome [--porcelain|--json]",
    "varn surface [--porcelain|--json] [--force]",
    "varn restore [--source <selector>] <path>... [-p] [--dry-run] [--delete-absent]",
    "varn archive [-o] <file> [<selector>|<revset>] [--prefix <dir>] [--format <name>] [--list] [--path <p>]... [--] [<path>...]",
    "varn view [<glob>... | --clear | --prune] [--force]",
    "varn clean [-n] [-x|-X] [-e <pattern>]... [--force] [--path <p>]... [--] [<path>...]",
    "varn heads [--porcelain|--json]",
    "varn log [<selector>|<revset>] [--path <path>] [--unpushed [--remote <name>]] [--oneline] [-n <count>] [--reverse] [--graph] [--porcelain|--json]",
    "varn show [<selector>] [--stat]",
    "varn format-patch <selector>|<revset> [--stdout]",
    "varn range-diff <left-revset> <right-revset> [--stat]",
    "varn shortlog [<selector>|<revset>] [--path <path>] [-s|--summary] [-n|--numbered] [-e|--keys] [--group author|key]",
    "varn evolog <change-id> [--porcelain|--json]",
    "varn blame <path> [<selector>|<revset>] [-L <start>,<end>|-L :<funcname>] [--since <date>] [--ignore-rev <selector>|<revset>]... [--ignore-revs-file <file>] [-w] [--porcelain|--json]",
    "varn cat <path> [<selector>|<revset>]",
    "varn grep [-i] [-v] [-w] [-n] [-l] [-E|-F] [-C <n>] [-A <n>] [-B <n>] <pattern> [<selector>] [--path <p>] [-- <path>...]",
    "varn seek [--in <target>] [--fresh <secs>] [--at <selector>] [--text <pattern>... [-E|-F] [-i] [-w] [-l|--count] [--max-line <bytes>] | --read <path>] [--first|--last|--limit <n>] [--porcelain|--json] [--path <p>]... [--name <glob>]... [--schema] [--gc [--older-than <days>] [--cap <bytes>] [--dry-run]] [--] [<path>...]",
    "varn gc [--dir <relay-dir>] [--dry-run] [--pack]",
    "varn count-objects [--dir <relay-dir>] [--porcelain|--json]",
    "varn relay reap-grants --dir <relay-dir> --older-than <days> [--apply]",
    "varn relay abandon-head --dir <relay-dir> --head <version-hex-prefix> [--apply]",
    "varn verify [--accept-loss] [--unreachable]",
    "varn telemetry status [--porcelain|--json]",
    "varn telemetry show [--porcelain|--json]",
    "varn telemetry on [--porcelain|--json]",
    "varn telemetry off [--porcelain|--json]",
    "varn doctor",
    "varn bundle <file>",
    "varn apply <file> [--porcelain|--json] [--abort|--continue] [--force]",
    "varn apply-patch <file> [--check] [--abort|--continue] [--force]",
    "varn grant <path> <identity> <file>",
    "varn grant --relay <name> <path> <identity> [--expires <ts>]",
    "varn grant-status <path>",
    "varn embargo-status <path>",
    "varn explain <path> [--porcelain|--json]",
    "varn grants [<url>] [--remote <name>]",
    "varn grants --quarantined",
    "varn grants --trust <pubkey-hex>",
    "varn grants --replace-standing [<url>] [--remote <name>]",
    "varn pull-grants [<url>] [--remote <name>]",
    "varn purges --quarantined",
    "varn purges --trust <pubkey-hex>",
    "varn purges --discard <pubkey-hex>",
    "varn maroon [--hard] <path> <identity> [dir]",
    "varn migrate <path> <vis-spec> [dir]",
    "varn burn <path> [--oid <hex>]",
    "varn lane new [--ticket <ticket-id>] [--name <n>] [--at <dir>] [--hold-restricted] [--again] [--porcelain|--json]",
    "varn lanes [--porcelain|--json]",
    "varn lane take <id-or-name> <path>...",
    "varn lane name <n>",
    "varn lane rm <id-or-name> [--reap-others] [--deregister]",
    "varn lane gc [--stale-hours <h>] [--reap-others]",
    "varn ticket new --title <title> [--kind <kind>] [--parent <ticket-id>] [--on <ticket-id>[,<ticket-id>]] [--body-file <file>|-] [--restricted-to <group> | --published] [--offline]",
    "varn ticket show <ticket-id> [--json] [--offline]",
    "varn ticket comment <ticket-id> --body-file <file>|- [--offline]",
    "varn ticket resolve <ticket-id> --body-file <file>|- --gist <line> [--offline]",
    "varn ticket label <ticket-id> <label> [--remove] [--offline]",
    "varn ticket wait <ticket-id> --on <ticket-id> | --clear <ticket-id> [--offline]",
    "varn ticket edit <ticket-id> [--title <title>] [--kind <kind>] [--parent <ticket-id>|-] [--body-file <file>|-] [--offline]",
    "varn ticket frontier <map-id> [--porcelain] [--offline]",
    "varn ticket move <ticket-id> (--internal | --published | --restricted-to <group>) [--allow-demote] [--offline]",
    "varn ticket attach <ticket-id> <file> [--allow-reveal] [--offline]",
    "varn tickets [--map <ticket-id>] [--kind <kind>] [--label <label>] [--state open|closed|all] [--porcelain] [--offline]",
    "varn manifest [--porcelain|--json]",
    "varn attest <change-id> [role]",
    "varn notes add [<selector>] -m <text>",
    "varn notes append [<selector>] -m <text>",
    "varn notes show [<selector>] [--porcelain|--json]",
    "varn notes remove [<selector>]",
    "varn buoy [role] [--verbose] [--porcelain|--json]",
    "varn buoy --nearest <selector> [name] [--dirty]",
    "varn tag [--porcelain|--json]",
    "varn tag <name> [<selector>] [-m <message>]",
    "varn tag --retire <name> [-m <reason>]",
    "varn conflicts [--porcelain|--json]",
    "varn resolve <path> <file> [--allow-reveal|--allow-publish|--allow-lockout <path>]...",
    "varn resolve --tool <cmd> <path> [--allow-reveal|--allow-publish|--allow-lockout <path>]...",
    "varn remote add <name> <url>",
    "varn remote remove <name>",
    "varn remote list",
    "varn remote info [<name>]",
    "varn keygen",
    "varn whoami [--pubkey]",
    "varn id export <file>",
    "varn id import <file>",
    "varn id recover",
    "varn id phrase",
    "varn id rotate [dir]",
    "varn id lock",
    "varn id unlock --permanent",
    "varn unlock",
    "varn lock",
    "varn peer add <name> <pubkey>",
    "varn peer remove <name>",
    "varn peer list",
    "varn serve [--dir <path>] [--addr <host:port>] [--allow <pubkey>]...",
    "varn push [<url>] [--remote <name>] [--skip-gates]",
    "varn propose [<url>] [--remote <name>] [--withdraw] [--list] [--show <change-id>] [--decline <tip> [--reason <text>]]",
    "varn gates [--phase <finalize|push|land>] [--run] [--porcelain|--json]",
    "varn pipeline list [--on <change|main>] [--porcelain|--json]",
    "varn pipeline run [--on <change|main>] [--only <step>] [--version <id>] [--porcelain|--json]",
    "varn pipeline status [<selector>] [--porcelain|--json]",
    "varn runners [<url>] [--remote <name>] [--porcelain|--json]",
    "varn runner add [<url>] [--remote <name>] --name <runner-name> --can <kind>[,<kind>] [--paths <path>[,<path>]] [--allow-reveal <path>]... [--pubkey <key>] [--wake-url <url>]",
    "varn runner once [--home <file>] [--trust <floor>] [--logs forge|local] [--lease <secs>]",
    "varn runner serve [--home <file>] [--trust <floor>] [--logs forge|local] [--lease <secs>] [--poll <secs>]",
    "varn pull [<url>] [--remote <name>] [--no-surface] [--assume-nothing] [--porcelain|--json]",
    "varn fetch [<url>] [--remote <name>] [--deepen <n>|all] [--porcelain|--json]",
    "varn converge [--porcelain|--json]",
    "varn merge <head> [--porcelain|--json] [--abort|--continue] [--force]",
    "varn ferry [--git-dir <path>] [--dock <name>] [--with-wip] [--adopt-absent] [--porcelain|--json]",
    "varn bisect start",
    "varn bisect bad [<selector>]",
    "varn bisect good [<selector>]",
    "varn bisect skip [<selector>]",
    "varn bisect run <cmd> [args...]",
    "varn bisect status",
    "varn bisect reset",
    "varn bisect log",
    "varn bisect replay <file>",
    "varn bisect terms [<good-word> <bad-word>]",
    "varn completions <bash|zsh|fish|powershell>",
    "varn tutorial [--yes]",
};
// clang-format on

constexpr std::size_t kDescriptionColumn = 44;

// Cuts on each line feed and keeps empty pieces: `a\nb` gives `a` and `b`, `a\n` gives `a` and an
// empty line, and an empty text gives one empty line. The result therefore has at least one
// element. The pieces are views into the argument, so the text must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = text.find('\n');
    // Without a further line feed the position is npos and substr takes all that is left, so the
    // last line is stored before the loop returns.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    // Steps past the line feed itself. If it was the last character, an empty view remains and the
    // next round stores it as the final line.
    text.remove_prefix(nl + 1);
  }
}

// Both the indent of two and the blank after `varn` count. A paragraph line such as "  `varn log
// --verbose` refuses" has a backquote in the third place and does not match.
bool is_verb_line(std::string_view line) {
  return line.starts_with("  varn ");
}

TEST(UsageText, HasItsFixedShape) {
  EXPECT_FALSE(kUsageText.ends_with('\n'));
  // The split cuts on line feeds alone, so a carriage return would stay at the end of its line and
  // upset the exact comparisons.
  EXPECT_EQ(kUsageText.find('\r'), std::string_view::npos);
  const auto lines = split_lines(kUsageText);
  // An ASSERT, because the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0], "usage:");
  // Index 150 comes right after the verb lines at 1 to 149 and separates them from the closing
  // paragraphs.
  EXPECT_EQ(lines[150], "");
  for (std::size_t i = 1; i <= 149; ++i) {
    EXPECT_TRUE(is_verb_line(lines[i])) << "line " << i + 1;
  }
  // A paragraph line with the verb lines' prefix could not be told apart from a verb form by its
  // start, so rewrapping a paragraph must not leave `varn ` right after an indent of two.
  for (std::size_t i = 151; i < lines.size(); ++i) {
    EXPECT_FALSE(is_verb_line(lines[i])) << "line " << i + 1 << " reads as a verb line";
  }
  // An empty last piece would mean that the text ends in a line feed.
  EXPECT_FALSE(lines.back().empty());
}

// Compares position by position, so one missing or extra line shows up as a mismatch on the lines
// after it too; the first failure reported is the one to look at.
TEST(UsageText, VerbLinesCarryTheSynopsesInOrder) {
  const auto lines = split_lines(kUsageText);
  // Repeated in each test that indexes lines, since a test can be run alone. The highest index
  // used below is 149.
  ASSERT_EQ(lines.size(), 200u);
  for (std::size_t i = 0; i < kSynopses.size(); ++i) {
    const std::string_view line = lines[i + 1];
    // The indent has to go first, or the search for two blanks would find it at position 0.
    const std::string_view rest = line.substr(2);
    // The first pair of blanks ends the synopsis, so a synopsis may hold single blanks but never
    // two in a row. In "varn edit <change-id>" followed by its padding the cut is 21. Three blanks
    // give the same cut as two, so the exceptions in the column test need no special case here.
    const auto cut = rest.find("  ");
    // Checked before the comparison because substr with npos would return the whole line, and a
    // missing description would then be reported as a wrong synopsis.
    ASSERT_NE(cut, std::string_view::npos) << "no description on line " << i + 2;
    EXPECT_EQ(rest.substr(0, cut), kSynopses[i]) << "line " << i + 2;
  }
}

// Two verbs give their whole line with three blanks after the synopsis; their wording is kept.
constexpr std::string_view kThreeBlankLines[] = {
    "  varn grants --replace-standing [<url>] [--remote <name>]   replace each standing "
    "self-grant at a forge that carries its object's ciphertext with a key-only one (ADR 0057)",
    "  varn pull-grants [<url>] [--remote <name>]   fetch, verify, and apply sealed grants from "
    "relay; quarantines any from an unregistered sender to `.varn/quarantine/`",
};

// Works from the table's synopsis lengths and does not search for the gap, so it relies on the
// order that the test above checks. With a line out of place, the expected column is computed from
// the wrong synopsis.
TEST(UsageText, DescriptionsStartAtTheColumnOrAfterTwoBlanks) {
  const auto lines = split_lines(kUsageText);
  ASSERT_EQ(lines.size(), 200u);
  // Makes sure that both exceptions exist word for word. If one were reworded, it would no longer
  // match the list and the loop below would expect two blanks after it.
  for (const auto quoted : kThreeBlankLines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), quoted), lines.end()) << quoted;
  }
  for (std::size_t i = 0; i < kSynopses.size(); ++i) {
    const std::string_view line = lines[i + 1];
    // The index just past the synopsis, indent included. For "varn edit <change-id>" it is 2 + 21
    // = 23, and 23 + 2 is within 44, so the description starts at 44 after 21 blanks. A synopsis
    // of 40 characters is the longest that is padded, as 42 + 2 = 44; one of 41 ends at 43 and its
    // description starts at 45.
    const std::size_t head = 2 + kSynopses[i].size();
    // Compares the whole line, so the exception covers just the listed lines and not others of the
    // same verb. The pull-grants synopsis has 42 characters, which puts its head at 44 and its
    // description at 47.
    const bool three = std::find(std::begin(kThreeBlankLines), std::end(kThreeBlankLines), line) !=
                       std::end(kThreeBlankLines);
    // A synopsis that leaves at least two blanks before the column is padded to it; a longer
    // one is followed by exactly two blanks (three on the lines above).
    const std::size_t start =
        head + 2 <= kDescriptionColumn ? kDescriptionColumn : head + (three ? 3 : 2);
    // The line needs at least one character of description. This also keeps the substr and the
    // index below within the line.
    ASSERT_GT(line.size(), start) << "line " << i + 2;
    // The gap must be blanks throughout: a tab, or a description that starts too early, fails
    // here.
    EXPECT_EQ(line.substr(head, start - head), std::string(start - head, ' ')) << "line " << i + 2;
    // The check above would still pass with one blank too many; this one catches a description
    // that starts too late.
    EXPECT_NE(line[start], ' ') << "line " << i + 2;
  }
}

// Looks for each passage byte for byte, including its line breaks, so rewrapping a paragraph fails
// even when no word changes. Where a passage stands, and whether it occurs twice, is not checked.
TEST(UsageText, CarriesTheQuotedLinesAndParagraphsWhole) {
  // The line feeds at both ends are part of each passage. They tie it to whole lines, so text
  // added before its first word or after its last one fails as well. The paragraphs carry two at
  // each end, which also demands an empty line before and after them.
  const std::string_view quoted[] = {
      "\n  varn edit <change-id>                     reopen a finalized tip change as the "
      "working change, superseding it on finalize (amend, ADR 0032); refuses on uncaptured "
      "edits\n",
      "\n  varn bisect start                         begin a binary search for the change that "
      "introduced a regression (#390); mark bounds, then iterate\n",
      "\n\ninfo flags (no repo needed):\n"
      "  -h, --help              rides any verb and prints THAT verb's usage block plus\n"
      "                          the flags its gate accepts (#585) — it explains rather\n"
      "                          than runs, so `varn new --help` never finalizes. Bare\n"
      "                          `varn --help` prints this full list; a two-word verb\n"
      "                          narrows further (`varn lane gc --help`)\n"
      "  -V, --version           print the varn version and exit; with --json, one JSON\n"
      "                          line carrying the version and the format contract\n\n",
      "\n\na flag a verb does not accept is an error, never ignored (#67) — a typo like\n"
      "  `varn log --verbose` refuses instead of printing the unfiltered log as if the\n"
      "  filter had run. That holds within a verb too (#278): `varn lane new\n"
      "  --stale-hours 12` refuses (`--stale-hours` belongs to `lane gc`) rather than\n"
      "  reading as accepted and doing nothing.\n\n",
  };
  for (const auto q : quoted) {
    EXPECT_NE(kUsageText.find(q), std::string_view::npos) << q;
  }
}

// `migrate` names the accepted visibility specs by quoting the parenthesis of its own line.
TEST(UsageText, MigrateLineNamesTheVisSpecsInItsParenthesis) {
  // Stops at the first line that matches; any later one is not looked at.
  for (const auto line : split_lines(kUsageText)) {
    if (!line.starts_with("  varn migrate ")) continue;
    // The synopsis itself holds no parenthesis, so the first one on the line belongs to the
    // description.
    const auto open = line.find('(');
    ASSERT_NE(open, std::string_view::npos);
    // Searching from the opening one keeps the length below from going negative. The first closing
    // parenthesis ends the list, so no visibility spec may contain one.
    const auto close = line.find(')', open);
    ASSERT_NE(close, std::string_view::npos);
    // Moves one past the opening parenthesis and takes close - open - 1 characters, which leaves
    // both parentheses out: for `(ab)` at 10 to 13 that is 2 characters from 11.
    EXPECT_EQ(line.substr(open + 1, close - open - 1),
              "internal | restricted=a,b | embargoed=<ts>");
    // Leaves the test once the line is checked, so the failure below is reached only when no line
    // matched. Without that failure, a text with no migrate line would pass unnoticed.
    return;
  }
  FAIL() << "no migrate line";
}

}  // namespace
}  // namespace varn::cli
