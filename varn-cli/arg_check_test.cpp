/*
 * Runs the argument checks against the real command rows and leaves, so a flag or positional
 * changed in those tables can change the results expected here. row() and leaf() look up a spec,
 * and the tests go from the single walks (scan_flags, split_words, spec_has_flag) to the combined
 * checks, parse_leaf and check_flags_and_positionals. Where a message is compared whole, its
 * wording, flag order and closing hint are tested too.
 */
#include "varn-cli/arg_check.hpp"

#include <gtest/gtest.h>

#include "varn-cli/leaves.hpp"

namespace varn::cli {
namespace {

using Words = std::vector<std::string>;

// Hands back the ArgSpec part of a command row, so rows and leaves go through the same checks.
const ArgSpec& row(std::string_view verb) {
  const CommandSpec* found = find_row(verb);
  if (found == nullptr) ADD_FAILURE() << "no row " << verb;
  return *found;
}

const ArgSpec& leaf(std::string_view verb, std::string_view sub) {
  const ArgSpec* found = find_leaf(leaves_of(verb), sub);
  if (found == nullptr) ADD_FAILURE() << "no leaf " << verb << " " << sub;
  return *found;
}

TEST(ScanFlags, UnknownFlagNamesTheAcceptedFlagsInByteOrder) {
  // --path is in the list because log declares it itself; -n comes last since its second byte,
  // 'n', is higher than '-'.
  EXPECT_EQ(scan_flags(row("log"), Words{"--verbose"}).error(),
            "unknown flag '--verbose' — `varn log` accepts: --graph, --json, --oneline, --path, "
            "--porcelain, --remote, --reverse, --unpushed, -n\n\nrun `varn --help` for usage");
  // doctor declares no flags at all, which selects the other wording.
  EXPECT_EQ(scan_flags(row("doctor"), Words{"-x"}).error(),
            "unknown flag '-x' — `varn doctor` takes no flags\n\nrun `varn --help` for usage");
}

TEST(ScanFlags, HelpWordsValuesAndTheEndOfFlags) {
  const struct {
    std::string_view verb;
    Words words;
    std::optional<HelpRequest> result;  // none: refused
  } cases[] = {
      {"log", {"--help"}, HelpRequest::kYes},
      {"log", {"HEAD", "-h"}, HelpRequest::kYes},
      {"log", {"-n", "--help"}, HelpRequest::kNo},  // "--help" is the value of -n
      {"log", {"-n"}, HelpRequest::kNo},            // a bare value flag ends the walk
      {"log", {"--"}, std::nullopt},                // log has no group adding trailing words
      {"status", {"--", "-x", "--help"}, HelpRequest::kNo},  // after "--" everything is a PATH
      {"status", {"--path", "-x"}, HelpRequest::kNo},
      {"split", {"--"}, std::nullopt},  // its own trailing PATHs do not make "--" special
      {"edit", {"-"}, HelpRequest::kNo},
      {"edit", {"--json"}, std::nullopt},
      {"log", {"--help", "--bogus"}, HelpRequest::kYes},  // help is met first
      {"log", {"--bogus", "--help"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = scan_flags(row(c.verb), c.words);
    if (c.result) {
      // ASSERT leaves the test on failure, so *got is not read from an expected that holds an
      // error.
      ASSERT_TRUE(got.has_value()) << c.verb << " " << ::testing::PrintToString(c.words);
      EXPECT_EQ(*got, *c.result) << c.verb << " " << ::testing::PrintToString(c.words);
    } else {
      EXPECT_FALSE(got.has_value()) << c.verb << " " << ::testing::PrintToString(c.words);
    }
  }
}

TEST(ScanFlags, DoubleDashIsAnUnknownFlagWhereNoGroupTrails) {
  // log has neither groups nor trailing words, so "--" is not special and, being two bytes with a
  // leading '-', counts as a flag.
  EXPECT_TRUE(scan_flags(row("log"), Words{"--"}).error().starts_with("unknown flag '--' — "));
}

TEST(AcceptedFlags, LongFlagsSortBeforeShortOnesAndGroupsAreIncluded) {
  EXPECT_EQ(spec_accepted_flags(row("notes")),
            (std::vector<std::string_view>{"--json", "--message", "--porcelain", "-m"}));
  // --path comes from the pathspec group, the rest from clean's own lists. Bytes decide the order,
  // so the capital in -X sorts ahead of -e.
  EXPECT_EQ(spec_accepted_flags(row("clean")),
            (std::vector<std::string_view>{"--force", "--path", "-X", "-e", "-n", "-x"}));
  EXPECT_TRUE(spec_accepted_flags(row("doctor")).empty());
}

TEST(CheckPositionals, LimitsAndArityOverrides) {
  const struct {
    std::string_view verb;
    Words words;
    std::string error;  // empty: accepted
  } cases[] = {
      {"edit", {"a"}, ""},
      {"edit",
       {"a", "b"},
       "unexpected argument 'b' — `varn edit` takes 1 positional argument\n\nrun `varn --help` "
       "for usage"},
      {"grants", {"https://relay"}, ""},
      {"grants",
       {"--quarantined", "x"},
       "unexpected argument 'x' — `varn grants --quarantined` takes no positional "
       "arguments\n\nrun `varn --help` for usage"},
      {"grants",
       {"--trust", "abcd", "x"},
       "unexpected argument 'x' — `varn grants --trust` takes no positional arguments\n\nrun "
       "`varn --help` for usage"},
      {"grant", {"a", "b", "c"}, ""},
      {"grant", {"--relay", "r", "a", "b"}, ""},
      {"grant",
       {"--relay", "r", "a", "b", "c"},
       "unexpected argument 'c' — `varn grant --relay` takes 2 positional arguments\n\nrun "
       "`varn --help` for usage"},
      {"grant",
       {"a", "b", "c", "d"},
       "unexpected argument 'd' — `varn grant` takes 3 positional arguments\n\nrun `varn --help` "
       "for usage"},
      {"diff", {"--conflict", "p"}, ""},
      {"diff",
       {"--conflict", "p", "extra"},
       "unexpected argument 'extra' — `varn diff --conflict` takes no positional "
       "arguments\n\nrun `varn --help` for usage"},
      {"diff", {"a", "b", "c", "d"}, ""},  // beyond two, trailing PATHs
      {"tag", {"name", "sel"}, ""},
      {"tag",
       {"--retire", "name", "sel"},
       "unexpected argument 'sel' — `varn tag --retire` takes 1 positional argument\n\nrun "
       "`varn --help` for usage"},
      {"new", {"a", "b", "c", "d"}, ""},
      {"describe", {"a", "b"}, ""},
      {"heads",
       {"x"},
       "unexpected argument 'x' — `varn heads` takes no positional arguments\n\nrun `varn "
       "--help` for usage"},
  };
  for (const auto& c : cases) {
    // For `diff --conflict p extra`, p is the flag's value and no positional, and --conflict sets
    // the limit to 0, so extra is refused. Only check_positionals runs here, so undeclared flags
    // are not looked for.
    const auto got = check_positionals(row(c.verb), c.words);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.verb << " " << ::testing::PrintToString(c.words);
    } else {
      ASSERT_FALSE(got.has_value()) << c.verb << " " << ::testing::PrintToString(c.words);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(CheckPositionals, SmallestApplyingArityWinsTheFirstOnATie) {
  // tag declares --retire 1, -d 1, --delete 1: with two present the first listed is named.
  EXPECT_EQ(check_positionals(row("tag"), Words{"-d", "--retire", "a", "b"}).error(),
            "unexpected argument 'b' — `varn tag --retire` takes 1 positional argument\n\nrun "
            "`varn --help` for usage");
  // grants: --quarantined 0 and --trust 0; a --trust value is not a positional.
  EXPECT_TRUE(check_positionals(row("grants"), Words{"--trust", "k", "--quarantined"}));
}

TEST(SplitWords, DeclaredAndTrailingPositionals) {
  const struct {
    std::string_view verb;
    Words words;
    Words declared;
    Words trailing;
  } cases[] = {
      {"status", {"a", "b"}, {}, {"a", "b"}},
      {"diff", {"x", "y", "z"}, {"x", "y"}, {"z"}},
      {"diff", {"x", "--", "-y", "--json"}, {"x"}, {"-y", "--json"}},
      {"status", {"--path", "p", "--json", "q"}, {}, {"q"}},
      {"log", {"-n", "5", "HEAD", "extra"}, {"HEAD", "extra"}, {}},  // outside split mode
      {"lane", {"take", "x", "a", "b"}, {"take", "x", "a", "b"}, {}},
      {"edit", {"-", "--bogus", "x"}, {"-", "x"}, {}},
  };
  // status declares no positional kinds, so each of its positionals is trailing. For log, extra
  // stays in declared although log takes one word; refusing it is left to check_positionals. The
  // --bogus given to edit is dropped in silence, as unknown flags are the concern of scan_flags.
  for (const auto& c : cases) {
    const SplitWords got = split_words(row(c.verb), c.words);
    EXPECT_EQ(got.declared, c.declared) << c.verb << " " << ::testing::PrintToString(c.words);
    EXPECT_EQ(got.trailing, c.trailing) << c.verb << " " << ::testing::PrintToString(c.words);
  }
  // A leaf's declared positionals start after its sub-command word.
  const SplitWords take = split_words(leaf("lane", "take"), Words{"take", "x", "a", "b"});
  // The sub-command word is kept in declared, so a leaf's own first argument is at index 1.
  EXPECT_EQ(take.declared, (Words{"take", "x", "a", "b"}));
}

TEST(HasFlag, OnlyFlagWordsCount) {
  // -n takes the next word as its value, so --json here is not a flag word.
  EXPECT_FALSE(spec_has_flag(row("log"), Words{"-n", "--json"}, "--json"));
  // Reversed, --json is met before -n, and the bare -n after it changes nothing.
  EXPECT_TRUE(spec_has_flag(row("log"), Words{"--json", "-n"}, "--json"));
  // status is in split mode, so the search stops at "--".
  EXPECT_FALSE(spec_has_flag(row("status"), Words{"--", "--json"}, "--json"));
  EXPECT_TRUE(spec_has_flag(row("edit"), Words{"--json"}, "--json"));  // need not be declared
}

TEST(ParseLeaf, FlagOfASiblingNamesItsOwner) {
  const auto lane = leaves_of("lane");
  EXPECT_EQ(parse_leaf(leaf("lane", "new"), lane, Words{"new", "--stale-hours", "12"}).error(),
            "unknown flag '--stale-hours' — `varn lane new` accepts: --again, --at, "
            "--hold-restricted, --json, --name, --porcelain, --ticket; `--stale-hours` belongs "
            "to `varn lane gc`\n\nrun `varn --help` for usage");
  // A flag no sibling owns gets no owner phrase.
  EXPECT_EQ(parse_leaf(leaf("lane", "gc"), lane, Words{"gc", "--bogus"}).error(),
            "unknown flag '--bogus' — `varn lane gc` accepts: --reap-others, --stale-hours\n\nrun "
            "`varn --help` for usage");
  // The sub-command word and one declared argument make 2 allowed words, so b, at index 2, is the
  // surplus.
  EXPECT_EQ(parse_leaf(leaf("lane", "name"), lane, Words{"name", "a", "b"}).error(),
            "unexpected argument 'b' — `varn lane name` takes 1 positional argument\n\nrun `varn "
            "--help` for usage");
  // No sibling declares --help, so no owner is named and scan_flags decides the outcome.
  EXPECT_EQ(parse_leaf(leaf("lane", "list"), lane, Words{"list", "--help"}).error(),
            "run `varn --help` for usage");
  EXPECT_TRUE(parse_leaf(leaf("lane", "take"), lane, Words{"take", "x", "a", "b", "c"}));
  // A flag may stand before the sub-command word: 3 is skipped as a value, leaving gc as the one
  // positional.
  EXPECT_TRUE(parse_leaf(leaf("lane", "gc"), lane, Words{"--stale-hours", "3", "gc"}));
}

TEST(CheckFlagsAndPositionals, RefusesHelpWithTheBareHint) {
  // The hint comes back as an error, so a caller sees a help request as a refusal, even with a
  // valid argument beside it.
  EXPECT_EQ(check_flags_and_positionals(row("edit"), Words{"x", "-h"}).error(),
            "run `varn --help` for usage");
  EXPECT_TRUE(check_flags_and_positionals(row("edit"), Words{"x"}));
}

}  // namespace
}  // namespace varn::cli
