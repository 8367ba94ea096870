/*
 * Checks the static verb rows and the sub-command tables against each other and against the
 * lookups that read them. The table tests walk the rows and leaves directly, while the others feed
 * short word lists to the resolvers and compare what comes back. Nothing here runs a handler or
 * touches a repository; handlers are compared only by address. The tables are shared constants, so
 * the tests can run in any order, but adding, removing or moving a verb or leaf means updating the
 * expected counts, positions and sets here.
 */
#include "varn-cli/commands.hpp"
#include "varn-work/workspace/bisect_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"

namespace varn::cli {
namespace {

TEST(Commands, TableHoldsEightySevenDistinctVerbsInOrder) {
  // This has to be an ASSERT: front(), back() and the index 28 below would read out of bounds on a
  // shorter table.
  ASSERT_EQ(COMMANDS.size(), 87u);
  EXPECT_EQ(COMMANDS.front().verb, "init");
  EXPECT_EQ(COMMANDS[28].verb, "log");
  EXPECT_EQ(COMMANDS.back().verb, "tutorial");
  std::set<std::string_view> verbs;
  for (const CommandSpec& row : COMMANDS) {
    EXPECT_EQ(row.program, "varn");
    EXPECT_NE(row.handler, nullptr) << row.verb;
    // insert() reports false for a verb already seen. find_row returns the first match, so a
    // second row with the same verb could never be reached.
    EXPECT_TRUE(verbs.insert(row.verb).second) << "duplicate row " << row.verb;
  }
  // dispatch handles these two words without a row of their own, and verb matching is
  // case-sensitive, so "Log" finds nothing although "log" has a row.
  EXPECT_EQ(find_row("bisect"), nullptr);
  EXPECT_EQ(find_row("help"), nullptr);
  EXPECT_EQ(find_row("Log"), nullptr);
  ASSERT_NE(find_row("cherry-pick"), nullptr);
  EXPECT_EQ(find_row("cherry-pick")->handler, &verbs::run_cherry_pick);
  EXPECT_EQ(find_row("count-objects")->handler, &verbs::run_count_objects);
}

// The verbs that read neither history nor content: settings, the peer and remote registries, the
// key files and the custody session. Every other verb reads both.
TEST(Commands, OnlyVerbsOfNoHistoryAndNoContentReadNothing) {
  const std::set<std::string_view> reads_nothing = {"manifest", "conflicts",  "whoami", "remote",
                                                    "keygen",   "peer",       "config", "unlock",
                                                    "lock",     "completions"};
  for (const CommandSpec& row : COMMANDS) {
    // Both directions are checked: a listed verb must need neither part, and an unlisted one must
    // need both. A new row therefore fails here until it is either listed or keeps both defaults.
    const bool none = reads_nothing.contains(row.verb);
    EXPECT_EQ(row.need.graph, !none) << row.verb;
    EXPECT_EQ(row.need.objects, !none) << row.verb;
  }
}

TEST(Commands, ValueFlagsIncludeGroupFlags) {
  const CommandSpec& status = *find_row("status");
  EXPECT_TRUE(spec_takes_value(status, "--path"));    // from the pathspec group
  EXPECT_TRUE(spec_takes_value(status, "--remote"));  // its own
  EXPECT_FALSE(spec_takes_value(status, "--json"));   // a switch
  EXPECT_TRUE(spec_path_flag(status, "--path"));
  const CommandSpec& log = *find_row("log");
  EXPECT_TRUE(spec_takes_value(log, "-n"));
  EXPECT_TRUE(spec_path_flag(log, "--path"));
  EXPECT_FALSE(spec_path_flag(log, "--remote"));
}

TEST(Commands, PathspecGroupRidesExactlySixVerbs) {
  std::set<std::string_view> with_group;
  for (const CommandSpec& row : COMMANDS) {
    for (const FlagGroup* group : row.positional.groups) {
      // Compared by address, so a copy of the group with equal contents would fail.
      EXPECT_EQ(group, &kPathspecGroup);
      with_group.insert(row.verb);
    }
  }
  EXPECT_EQ(with_group,
            (std::set<std::string_view>{"status", "diff", "archive", "clean", "grep", "seek"}));
}

TEST(Leaves, ThirteenTablesOfSixtyOneLeaves) {
  ASSERT_EQ(SUBCOMMAND_TABLES.size(), 13u);
  EXPECT_EQ(SUBCOMMAND_TABLES.front().verb, "bisect");
  EXPECT_EQ(SUBCOMMAND_TABLES.back().verb, "runner");
  std::size_t leaves = 0;
  for (const SubcommandTable& table : SUBCOMMAND_TABLES) {
    for (const ArgSpec& leaf : table.leaves) {
      ++leaves;
      // For the verb "lane" the first five characters must be "lane ", blank included, so "lane
      // take" passes and "lanes take" would not.
      EXPECT_EQ(leaf.verb.substr(0, table.verb.size() + 1), std::string(table.verb) + " ");
      // Leaves carry no group, so their own value and switch lists hold every flag they declare.
      // The coverage test below relies on this when it compares just those two lists.
      EXPECT_TRUE(leaf.positional.groups.empty());
      EXPECT_TRUE(leaf.positional.path_flags.empty());
      EXPECT_TRUE(leaf.positional.flag_arity.empty());
    }
  }
  EXPECT_EQ(leaves, 61u);
}

// A sub-command verb's row lists the union of its leaves' flags and lets trailing words through,
// so the dispatcher's scan never refuses a flag some leaf accepts.
TEST(Leaves, RowOfEverySubcommandVerbCoversItsLeaves) {
  for (const SubcommandTable& table : SUBCOMMAND_TABLES) {
    if (table.verb == "bisect") continue;  // no row
    const CommandSpec* row = find_row(table.verb);
    ASSERT_NE(row, nullptr) << table.verb;
    EXPECT_EQ(row->positional.trailing, ArgKind::kWord) << table.verb;
    for (const ArgSpec& leaf : table.leaves) {
      for (std::string_view flag : leaf.value_flags) {
        EXPECT_TRUE(row->value_flags.contains(flag)) << leaf.verb << " " << flag;
      }
      for (std::string_view flag : leaf.switch_flags) {
        EXPECT_TRUE(row->switch_flags.contains(flag)) << leaf.verb << " " << flag;
      }
    }
  }
}

TEST(Leaves, ResolveSubLooksOnlyAtTheFirstWord) {
  const CommandSpec& lane = *find_row("lane");
  const std::vector<std::string> take{"take", "x", "/tmp/file"};
  EXPECT_EQ(resolve_sub(lane, take).verb, "lane take");
  // A leading flag ends the lookup and the verb's own row comes back, even though "list" follows.
  // subcommand_word, tested below, does skip flags.
  const std::vector<std::string> flag_first{"--json", "list"};
  EXPECT_EQ(resolve_sub(lane, flag_first).verb, "lane");
  const std::vector<std::string> unknown{"frobnicate"};
  EXPECT_EQ(resolve_sub(lane, unknown).verb, "lane");
  EXPECT_EQ(resolve_sub(lane, {}).verb, "lane");
  const CommandSpec& log = *find_row("log");
  const std::vector<std::string> looks_like_leaf{"take"};
  // The addresses must match: a verb without leaves gets back its own row, not an equal copy.
  EXPECT_EQ(&resolve_sub(log, looks_like_leaf), &static_cast<const ArgSpec&>(log));
}

TEST(Leaves, SubcommandWordSkipsFlagsAndTheirValues) {
  const auto lane = leaves_of("lane");
  const struct {
    std::vector<std::string> words;
    std::optional<std::string> expected;
  } cases[] = {
      {{"--name", "x", "new"}, "new"},  // --name takes a value in `lane new`
      {{"--json", "list"}, "list"},
      {{"--name"}, std::nullopt},
      {{}, std::nullopt},
      {{"-", "new"}, "-"},  // "-" alone is a word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subcommand_word(c.words, lane), c.expected);
  }
}

TEST(WordList, IteratesBlankSeparatedWords) {
  // The double blank must not yield an empty word: after "--a" the iterator drops both blanks and
  // stops at "-b".
  constexpr WordList list = "--a  -b --c";
  std::vector<std::string_view> words(list.begin(), list.end());
  EXPECT_EQ(words, (std::vector<std::string_view>{"--a", "-b", "--c"}));
  EXPECT_TRUE(list.contains("-b"));
  EXPECT_FALSE(list.contains("-"));
  EXPECT_TRUE(WordList().empty());
  // Skipping the blanks leaves nothing, so begin() already equals end().
  EXPECT_TRUE(WordList("  ").empty());
}

TEST(Leaves, BisectLeavesAreTheWordsTheTermCheckRefuses) {
  std::vector<std::string_view> words;
  for (const ArgSpec& leaf : leaves_of("bisect")) words.push_back(leaf_word(leaf));
  // The comparison is ordered, so reordering the leaves fails as surely as adding one.
  EXPECT_TRUE(std::ranges::equal(words, kBisectSubcommandWords));
}

}  // namespace
}  // namespace varn::cli
