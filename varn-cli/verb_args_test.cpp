/*
 * Pins down how a verb's words are read, using the real command specs that find_row and leaves_of
 * return. The tests move from single flags and positionals, through leaves and refusals, to the
 * consent paths, the remote and the pathspec that are built on them. Many cases place a flag-like
 * word where it is a value or a trailing PATH, and check that it has no effect as a flag. Refusals
 * are compared by message, by code or by both, so a change of wording or code shows up here. One
 * test covers version_or_working, which takes a workspace instead of words.
 */
#include "varn-cli/verb_args.hpp"

#include <gtest/gtest.h>

#include "varn-cli/leaves.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;

using Words = std::vector<std::string>;

// Builds the VerbArgs that most tests start from. VerbArgs keeps a pointer to the row, not a copy,
// so the row has to outlive it.
VerbArgs args(std::string_view verb, Words words) {
  const CommandSpec* row = find_row(verb);
  if (row == nullptr) ADD_FAILURE() << "no row " << verb;
  return VerbArgs(std::move(words), *row);
}

TEST(OutputMode, JsonWinsAndOnlyFlagWordsCount) {
  const struct {
    std::string_view verb;
    Words words;
    OutputMode mode;
  } cases[] = {
      {"log", {"-n", "--json"}, OutputMode::kHuman},     // the value of -n
      {"status", {"--", "--json"}, OutputMode::kHuman},  // a trailing PATH
      {"edit", {"--json"}, OutputMode::kJson},           // undeclared, still asks for JSON
      {"status", {"--porcelain", "--json"}, OutputMode::kJson},
      {"status", {"--porcelain"}, OutputMode::kPorcelain},
      {"status", {}, OutputMode::kHuman},
  };
  // args takes its words by value, so each case passes a copy and c.words is still intact for the
  // failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(args(c.verb, c.words).args_output_mode(), c.mode)
        << c.verb << " " << ::testing::PrintToString(c.words);
  }
}

TEST(FlagValues, RepeatedFlagsAndTheMessage) {
  // One list serves both accessors: flag_value stops at the first value, x, while flag_values
  // returns x and y.
  const VerbArgs log = args("log", {"--path", "x", "--path", "y"});
  EXPECT_EQ(log.flag_value("--path"), FlagValue::value("x"));
  EXPECT_EQ(log.flag_values("--path").values, (Words{"x", "y"}));
  EXPECT_FALSE(log.flag_values("--path").bare);
  EXPECT_TRUE(log.flag_value("--remote").is_absent());
  EXPECT_FALSE(log.has_flag("x"));  // a value, not a flag

  // The -m value wins although --message was typed first, because the short form is consulted
  // first whatever the order of the words.
  EXPECT_EQ(args("describe", {"--message", "a", "-m", "b"}).message_value(), FlagValue::value("b"));
  EXPECT_EQ(args("describe", {"--message", "a"}).message_value(), FlagValue::value("a"));
  EXPECT_TRUE(args("describe", {}).message_value().is_absent());
  // A value flag's value may look like anything, even a help word.
  EXPECT_EQ(args("log", {"-n", "--help"}).flag_value("-n"), FlagValue::value("--help"));
  // In split mode "--" ends the flags.
  EXPECT_TRUE(args("status", {"--", "--path", "x"}).flag_value("--path").is_absent());
}

TEST(FlagValues, AValueFlagTypedLastIsGivenWithoutAValue) {
  // With -n as the only word there is no next word to take, so the scan sets bare.
  const VerbArgs bare = args("log", {"-n"});
  EXPECT_TRUE(bare.flag_value("-n").is_missing_value());
  // get() is empty for a missing value just as for an absent flag; only is_missing_value tells the
  // two apart.
  EXPECT_EQ(bare.flag_value("-n").get(), std::nullopt);
  EXPECT_TRUE(bare.has_flag("-n"));
  // A dangling repeat is refused even after an earlier value.
  EXPECT_TRUE(args("log", {"-n", "5", "-n"}).flag_value("-n").is_missing_value());
  // The value x of -m does not help: a dangling form is looked for in both spellings before either
  // value is used.
  EXPECT_TRUE(args("describe", {"-m", "x", "--message"}).message_value().is_missing_value());

  // No wording of its own is passed, so the shared text and its code are expected.
  const auto refused = bare.checked_flag_value("-n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "bad_flag_value");
  EXPECT_EQ(refused.error().message, "-n was given without a value");

  // The verb's own wording replaces the whole message and also changes the code to the general
  // one.
  const auto own = args("grant", {"--relay"})
                       .checked_flag_value("--relay",
                                           "grant --relay requires a relay name or URL after "
                                           "--relay");
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().code, "error");
  EXPECT_EQ(own.error().message, "grant --relay requires a relay name or URL after --relay");

  EXPECT_EQ(args("log", {"-n", "3"}).checked_flag_value("-n").value(), "3");
  // An absent flag is a success that holds an empty optional, not an error.
  EXPECT_EQ(args("log", {}).checked_flag_value("-n").value(), std::nullopt);
  // These two cases differ only in the spelling typed, and the refusal has to name that spelling.
  EXPECT_EQ(args("describe", {"-m"}).checked_message_value().error().message,
            "-m was given without a value");
  EXPECT_EQ(args("describe", {"--message"}).checked_message_value().error().message,
            "--message was given without a value");
}

TEST(FlagValues, RefuseBareValueFlagFindsTheDanglingFlag) {
  // A switch typed last needs no value, so the call succeeds; an expected<void> without an error
  // tests as true.
  EXPECT_TRUE(args("log", {"--oneline"}).refuse_bare_value_flag());
  EXPECT_TRUE(args("log", {"--path", "-n"}).refuse_bare_value_flag());     // -n is a value
  EXPECT_TRUE(args("status", {"--", "--path"}).refuse_bare_value_flag());  // a trailing PATH
  EXPECT_EQ(args("log", {"--json", "--remote"}).refuse_bare_value_flag().error().message,
            "--remote was given without a value");
  // Only --relay has an entry, so the dangling --expires below falls back to the shared wording
  // even though the same list is passed.
  const MissingValueText own[] = {{"--relay", "needs a relay"}};
  const auto own_refusal = args("grant", {"p", "--relay"}).refuse_bare_value_flag(own);
  EXPECT_EQ(own_refusal.error().message, "needs a relay");
  EXPECT_EQ(own_refusal.error().code, "error");
  EXPECT_EQ(args("grant", {"p", "--expires"}).refuse_bare_value_flag(own).error().message,
            "--expires was given without a value");
}

TEST(Positionals, GroupWordsAndFirstPositional) {
  const CommandSpec& status = *find_row("status");
  // a is the value of --path; b, typed ahead of "--", and c, typed after it, both count as
  // trailing words for status. The "--" itself is not returned.
  EXPECT_EQ(spec_group_words(status, kPathspecGroup, Words{"--path", "a", "b", "--", "c"}),
            (Words{"a", "b", "c"}));
  // log does accept --path as a value flag, but its spec does not carry the group, so even that
  // value stays out.
  EXPECT_TRUE(spec_group_words(*find_row("log"), kPathspecGroup, Words{"--path", "a"}).empty());

  // x and y are the declared words and z is the trailing one; the switch --stat between them
  // appears in neither list.
  const VerbArgs diff = args("diff", {"x", "--stat", "y", "z"});
  EXPECT_EQ(diff.split_positionals(), (Words{"x", "y"}));
  EXPECT_EQ(diff.positionals(), (Words{"x", "y", "z"}));
  // For a verb with leaves, the first positional is the leaf word itself.
  EXPECT_EQ(args("lane", {"take", "x", "a"}).first_positional(), "take");
  EXPECT_EQ(args("lane", {"--json"}).first_positional(), std::nullopt);
}

TEST(VerbArgs, LeavesAndTheFirstWord) {
  // The flag and its value stand ahead of the leaf word, so the search has to step over n, the
  // value of --name, to reach new.
  const VerbArgs lane = args("lane", {"--name", "n", "new", "--json"});
  const auto leaves = leaves_of("lane");
  EXPECT_EQ(lane.subcommand_word(leaves), "new");
  const auto parsed = lane.parse_leaf_args(*find_leaf(leaves, "new"), leaves);
  ASSERT_TRUE(parsed.has_value());
  // After the parse the spec is the leaf's, while the words are the same, so --name and --json
  // typed around the leaf word can still be read.
  EXPECT_EQ(parsed->spec().verb, "lane new");
  EXPECT_EQ(parsed->flag_value("--name"), FlagValue::value("n"));
  EXPECT_EQ(parsed->args_output_mode(), OutputMode::kJson);

  // The same --name that parses under `lane new` is refused under `lane gc`, so the check follows
  // the leaf and not the parent verb.
  EXPECT_FALSE(
      args("lane", {"gc", "--name", "n"}).parse_leaf_args(*find_leaf(leaves, "gc"), leaves));
  // The check can fail on positionals alone: edit refuses these two words, neither of which is a
  // flag.
  EXPECT_FALSE(args("edit", {"a", "b"}).check_verb_args(*find_row("edit")));

  // Only the first word changes and HEAD stays where it was. An empty list stays empty and does
  // not gain the word.
  const VerbArgs bisect(Words{"good", "HEAD"}, BISECT_SPEC);
  EXPECT_EQ(bisect.args_with_first_word("bad").words(), (Words{"bad", "HEAD"}));
  EXPECT_TRUE(VerbArgs(Words{}, BISECT_SPEC).args_with_first_word("x").words().empty());
}

// With no starting directory the values resolve from the root, so a stays a. The two
// --allow-reveal values keep their order although another flag stands between them.
TEST(VerbArgs, VisibilityAllowancesAreReadAndADanglingOneRefused) {
  const auto allowed =
      args("describe", {"--allow-reveal", "a", "--allow-demote", "b", "--allow-reveal", "c"})
          .args_visibility_gate("/r", std::nullopt);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->reveal, (Words{"a", "c"}));
  EXPECT_EQ(allowed->demote, (Words{"b"}));
  EXPECT_TRUE(allowed->publish.empty());
  EXPECT_EQ(
      args("describe", {"--allow-lockout"}).args_visibility_gate("/r", std::nullopt).error().code,
      "bad_flag_value");
}

// Relative values start from sub: b becomes sub/b, ../a climbs to the root and becomes a, and the
// absolute /work/repo/top becomes top. The repeated b appears twice in publish, since duplicates
// are kept.
TEST(ParseAllowances, FourListsRepositoryRelativeInTheOrderGiven) {
  const std::filesystem::path root = "/work/repo";
  const auto parsed =
      parse_allowances(args("new", {"--allow-publish", "b", "--allow-lockout", "l",
                                    "--allow-publish", "../a", "--allow-demote", "/work/repo/top",
                                    "--allow-reveal", "./b", "--allow-publish", "b"}),
                       root, std::filesystem::path("sub"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, (Allowances{.demote = {"top"},
                                 .reveal = {"sub/b"},
                                 .publish = {"sub/b", "a", "sub/b"},
                                 .lockout = {"sub/l"}}));
}

// Starting from sub, the first ".." reaches the repository root and the second leaves it, so both
// ../../x and ../../y are outside. The demote path is the one reported although reveal was typed
// first, because demote is read first. The valid value a does not excuse the dangling repeat in
// the first case.
TEST(ParseAllowances, Refusals) {
  struct Case {
    const char* what;
    Words words;
    std::string message;
    std::string_view code;
  };
  const Case cases[] = {
      {"a last-word allowance flag",
       {"--allow-publish", "a", "--allow-publish"},
       "--allow-publish was given without a value",
       "bad_flag_value"},
      {"a last-word allowance flag after a message",
       {"-m", "subject", "--allow-reveal"},
       "--allow-reveal was given without a value",
       "bad_flag_value"},
      {"the first path outside the repository, flag by flag in the fixed order",
       {"--allow-publish", "a", "--allow-reveal", "../../x", "--allow-demote", "../../y"},
       "../../y is outside the repo at /work/repo — a path argument names a file in this repo",
       "error"},
  };
  for (const Case& c : cases) {
    auto refused =
        parse_allowances(args("new", c.words), "/work/repo", std::filesystem::path("sub"));
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().message, c.message) << c.what;
    EXPECT_EQ(refused.error().code, c.code) << c.what;
  }
}

// Only the four flags it owns are refused when dangling: another value flag typed last is the
// verb's to refuse, in its own words.
TEST(ParseAllowances, ADanglingFlagOfTheVerbIsLeftToItsOwnMessage) {
  constexpr std::string_view kOwn = "-m takes the change's subject";
  // In both lists -m is the last word; the three-word one also checks that the consent typed
  // before it survives.
  for (const Words& words : {Words{"--allow-publish", "a", "-m"}, Words{"-m"}}) {
    const VerbArgs verb = args("new", words);
    const auto parsed = parse_allowances(verb, "/work/repo", std::nullopt);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // The word count tells the two lists apart: three words carry the path a, one word carries
    // none.
    EXPECT_EQ(parsed->publish, words.size() == 3 ? Words{"a"} : Words{});
    // The refusal comes from the message accessor, on the same words that parse_allowances has
    // just accepted.
    const auto own = verb.checked_message_value(kOwn);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().message, kOwn);
    EXPECT_EQ(own.error().code, "error");
  }
}

TEST(ParseAllowances, OnlyFlagWordsConsent) {
  // A message that reads like the flag is the message: the word after it is no consent.
  const auto parsed =
      parse_allowances(args("new", {"-m", "--allow-publish", "x"}), "/work/repo", std::nullopt);
  ASSERT_TRUE(parsed.has_value());
  // Comparing the whole struct with an empty one means that a value landing in any of the four
  // lists fails the test.
  EXPECT_EQ(*parsed, Allowances{});
}

// The explicit version is asked for while the tip is also set, so the last check shows that it
// takes precedence. With neither present the answer is an error and not an empty id.
TEST(VersionOrWorking, ExplicitThenPinnedThenNothing) {
  codec::Oid a, b;
  // The two ids get different first bytes, so the checks below can tell which one came back.
  a[0] = 1, b[0] = 2;
  Workspace ws;
  EXPECT_EQ(version_or_working(ws, std::nullopt).error().message,
            "nothing to read yet (no changes recorded)");
  ws.tip = b;
  EXPECT_EQ(version_or_working(ws, std::nullopt).value(), b);
  EXPECT_EQ(version_or_working(ws, a).value(), a);
}

TEST(Capture, FlagPathsInOrderOfAppearance) {
  const fs::path root = "/work/repo";
  const auto verb = [](std::vector<std::string> words) {
    return VerbArgs(std::move(words), *find_row("new"));
  };
  // The walk takes a, passes from -m over its value --allow-demote, takes b, and ends on the last
  // -m. That -m does not set bare, which is recorded only for the flag being asked about.
  const VerbArgs words =
      verb({"--allow-demote", "a", "-m", "--allow-demote", "--allow-demote", "b", "-m"});
  // The value of `-m` is a message, not an occurrence of the flag, and a dangling `-m` is the
  // verb's to refuse.
  EXPECT_EQ(flag_paths(root, std::nullopt, words, "--allow-demote").value(),
            (std::vector<std::string>{"a", "b"}));
  // A flag that was not given yields an empty list as a success, so a caller needs no separate
  // test for absence.
  EXPECT_TRUE(flag_paths(root, std::nullopt, words, "--allow-reveal").value().empty());
  EXPECT_EQ(flag_paths(root, fs::path("sub"), words, "--allow-demote").value(),
            (std::vector<std::string>{"sub/a", "sub/b"}));
  // sub/../../x climbs one level above the root, so it is refused with the general code, unlike
  // the dangling flag below.
  const auto outside =
      flag_paths(root, fs::path("sub"), verb({"--allow-demote", "../../x"}), "--allow-demote");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code, "error");
  EXPECT_TRUE(outside.error().message.starts_with("../../x is outside the repo at "));
  // The flag itself typed last is refused, never dropped.
  const auto dangling = flag_paths(
      root, std::nullopt, verb({"--allow-demote", "a", "--allow-demote"}), "--allow-demote");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().message, "--allow-demote was given without a value");
  EXPECT_EQ(dangling.error().code, "bad_flag_value");
}

TEST(RemoteFlag, NameAsTypedAndFlagsRefused) {
  const CommandSpec* pull = find_row("pull");
  ASSERT_NE(pull, nullptr);
  auto parsed = [&](std::vector<std::string> words) {
    auto answer = parse_remote_flag(VerbArgs(std::move(words), *pull), "pull");
    if (!answer)
      return "refused(" + std::string(answer.error().code) + "): " + answer.error().message;
    return answer->value_or("<none>");
  };
  EXPECT_EQ(parsed({}), "<none>");
  // A URL typed as a positional does not count as a remote name.
  EXPECT_EQ(parsed({"https://x"}), "<none>");
  EXPECT_EQ(parsed({"--remote", "up"}), "up");
  // The flag may be repeated, and the first name is the one used.
  EXPECT_EQ(parsed({"--remote", "up", "--remote", "down"}), "up");
  EXPECT_EQ(parsed({"--remote", "-"}), "-");  // a lone dash is a name, not a flag
  EXPECT_EQ(parsed({"--remote", "--json"}),
            "refused(error): `--remote` takes a remote NAME, and `--json` is a flag — write "
            "`--remote <name>`, with any other flag ahead of it (`varn pull --json --remote "
            "origin`), or pass the URL as a positional");
  // -x has two characters, the shortest dashed value that is refused, next to the lone dash
  // accepted above. 48 is the length of the expected prefix.
  EXPECT_EQ(parsed({"--remote", "-x"}).substr(0, 48),
            "refused(error): `--remote` takes a remote NAME, ");
  // Typed last with nothing after it, the flag is refused rather than read as absent.
  EXPECT_EQ(parsed({"--json", "--remote"}),
            "refused(bad_flag_value): --remote was given without a value");
}

TEST(RemoteArgs, TheFirstPositionalIsTheUrlAndTheFlagTheName) {
  const CommandSpec* push = find_row("push");
  ASSERT_NE(push, nullptr);
  // Shows the URL and the remote side by side, so a word that lands in the wrong field changes the
  // string.
  auto parsed = [&](std::vector<std::string> words) {
    auto answer = parse_remote_args(VerbArgs(std::move(words), *push), "push");
    if (!answer) return "refused: " + answer.error().message;
    return answer->url.value_or("<none>") + " | " + answer->remote.value_or("<none>");
  };
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // --dry-run takes no value, so the URL after it is still the first positional; up follows
  // --remote and is therefore its value, whichever side of the URL it stands on.
  const std::vector<Case> cases{
      {{}, "<none> | <none>"},
      {{"https://x/"}, "https://x/ | <none>"},
      {{"--remote", "up"}, "<none> | up"},
      // Both given: both kept, and resolution lets the URL win without reading any file.
      {{"--dry-run", "http://127.0.0.1:9", "--remote", "up"}, "http://127.0.0.1:9 | up"},
      {{"--remote", "up", "origin-url"}, "origin-url | up"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.words), c.want);
  // The URL u is present, yet a bad remote name refuses the whole selector. --dry-run became the
  // value of --remote, so it is refused as a name and quoted back in the advice.
  EXPECT_TRUE(parsed({"u", "--remote", "--dry-run"})
                  .starts_with("refused: `--remote` takes a remote NAME, and `--dry-run` is a "
                               "flag — write `--remote <name>`, with any other flag ahead of it "
                               "(`varn push --dry-run --remote origin`)"));
}

TEST(Pathspec, FromVerbWordsTakesPathValuesThenTrailingPaths) {
  const CommandSpec* status = find_row("status");
  ASSERT_NE(status, nullptr);
  // Parsing also normalises the patterns: the trailing slash of a/ is dropped, and the single
  // backslash that "c\\d" stands for in C++ becomes a forward slash.
  const Pathspec spec = pathspec_from_args(VerbArgs({"--path", "a/", "b", "--", "c\\d"}, *status));
  ASSERT_EQ(spec.entries.size(), 3u);
  EXPECT_EQ(spec.entries[0].pattern, "a");
  EXPECT_EQ(spec.entries[1].pattern, "b");
  EXPECT_EQ(spec.entries[2].pattern, "c/d");
  // A verb without the group has an empty pathspec whatever its words.
  const CommandSpec* log = find_row("log");
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(pathspec_from_args(VerbArgs({"--path", "x"}, *log)).empty());
}

}  // namespace
}  // namespace varn::cli
