/*
 * Checks how seek's words and VARN_SEEK_CACHE_CAP become flags, bounds, patterns and caps, and
 * which refusal is reported when several apply. Most tests are tables: each row's words go through
 * seek_args into read_seek_flags or build_seek_pathspec, and the result is compared field by field
 * or by error code and message. Tests that reach the cache cap set or clear the variable through
 * ScopedEnv first, because read_seek_flags reads the real environment at the end of a question.
 * The number rule and the cap parser are also driven directly, with raw text.
 */
#include "varn-cli/verbs/seek/seek_flags.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/commands.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::cli {
namespace {

using testing::ScopedEnv;

// Builds the arguments against the "seek" row of the command table, so the accepted flags and
// their order are the ones the verb itself uses. The words start after the verb's name.
VerbArgs seek_args(std::vector<std::string> words) {
  const CommandSpec* row = find_row("seek");
  EXPECT_NE(row, nullptr);
  return VerbArgs(std::move(words), *row);
}

// Covers both sides of each edge of the number rule: one plus but not two, leading zeros but no
// sign other than plus, and no spaces at either end.
TEST(SeekNumber, OnePlusThenDigitsWithinSixtyFourBits) {
  // The largest accepted value is 18446744073709551615. The row one above it must be refused,
  // which shows that an overflowing number is neither wrapped nor clamped.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"3", 3},
      {"+3", 3},
      {"007", 7},
      {"+0", 0},
      {"18446744073709551615", kMax},
      {"+18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"++3", std::nullopt},
      {"+-3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"３", std::nullopt},  // a full-width digit is no decimal digit
  };
  for (const auto& c : cases) {
    // Compares optionals, so a refused text and a parsed 0 are told apart.
    EXPECT_EQ(parse_seek_number(c.text), c.value) << "'" << c.text << "'";
  }
}

// The expected messages are written out in full here, so changing the wording of a refusal in the
// parser means changing it in this test too.
TEST(SeekFlags, RefusesInTheVerbsOrderWithItsCodes) {
  const std::string schema = "--schema prints the verb's contract and takes no question; drop ";
  const std::string ride =
      "-l, --count and --max-line ride --text <pattern>, which shapes the hits of a search, and "
      "this question has none";
  const std::string read_is_bytes =
      "--read writes the recorded bytes verbatim and takes no machine format: bytes are not a "
      "row, and a lossy rendering that exits 0 is the failure `varn cat` was built never to "
      "have. Drop --json or --porcelain, or list with --path instead";
  const std::string two_questions = "--text and --read ask different questions; give one";
  const std::string two_matchers =
      "-F and -E ask for different matchers; give one or neither (fixed-string is the default)";
  const std::string names_and_counts =
      "-l keeps the names of the paths that hit and --count keeps how many times each did; give "
      "one";
  const std::string max_line_shape =
      "--max-line cuts the hit lines, and -l and --count carry none; give one";
  // The lambdas put the raw value between the quotes, while the parser passes it through cage_echo
  // first, so a row's value has to be one that cage_echo leaves unchanged.
  auto max_line = [](std::string_view v) {
    return "--max-line wants a byte budget above zero, not '" + std::string(v) +
           "' — a hit line longer than it is cut at a character boundary and emitted as a C row "
           "(clipped: true under --json)";
  };
  auto limit = [](std::string_view v) {
    return "--limit wants a number of rows, not '" + std::string(v) +
           "' — a valued flag consumes the token after it, so `--limit <n>` must carry its count";
  };
  auto fresh = [](std::string_view v) {
    return "--fresh wants a number of seconds, not '" + std::string(v) +
           "' — a cache refreshed within that window answers as it stands, and 0 refreshes every "
           "time";
  };
  auto name = [](std::string_view v) {
    return "--name wants a basename glob such as '*.rs', not '" + std::string(v) +
           "' — a pattern with a separator is a path, and belongs to --path";
  };
  // Takes the flag that is expected to be named, which need not be the one typed first:
  // `--older-than 3 --dry-run` expects --dry-run.
  auto gc_only = [](std::string_view flag) {
    return std::string(flag) + " is --gc's and means nothing to a question; give --gc, or drop it";
  };
  const std::string first_last = "--first and --last each keep one row; give one";
  const std::string bound_and_one = "--limit bounds the rows and --first/--last keep one; give one";

  // Many rows hold two faults at once, and the expected message shows which check ran first.
  // `--name a/b --fresh x` expects the complaint about --fresh, because the window is read before
  // the pathspec. Moving a check in read_seek_flags or parse_seek_question makes such a row fail.
  const struct {
    std::vector<std::string> words;
    std::string code;
    std::string message;  // empty: only the code is checked
  } cases[] = {
      // --schema comes first and names every other flag in sorted order, then the paths.
      {{"--schema", "--porcelain"}, "conflicting_flags", schema + "--porcelain"},
      {{"--schema", "-i", "--path", "a", "b"},
       "conflicting_flags",
       schema + "--path, -i, the paths"},
      {{"--schema", "--gc"}, "conflicting_flags", schema + "--gc"},
      {{"--schema", "--", "docs"}, "conflicting_flags", schema + "the path"},
      {{"--schema", "--text", "x", "-l", "--in", "y"},
       "conflicting_flags",
       schema + "--in, --text, -l"},
      {{"--cap", "5", "--dry-run"}, "conflicting_flags", gc_only("--cap")},
      {{"--older-than", "3", "--dry-run"}, "conflicting_flags", gc_only("--dry-run")},
      {{"--text", "x", "--older-than", "3"}, "conflicting_flags", gc_only("--older-than")},
      // A dangling value flag is refused rather than taken as absent.
      {{"--in"}, "bad_flag_value", "--in was given without a value"},
      {{"--text", "x", "--at"}, "bad_flag_value", "--at was given without a value"},
      // The question.
      {{"--count"}, "conflicting_flags", ride},
      {{"--max-line", "4"}, "conflicting_flags", ride},
      {{"--read", "f", "-l"}, "conflicting_flags", ride},
      {{"--read", "f", "--porcelain"}, "read_is_bytes", read_is_bytes},
      {{"--read", "f", "--json"}, "read_is_bytes", read_is_bytes},
      {{"--text", "x", "--read", "f", "-E", "-F"}, "conflicting_flags", two_questions},
      {{"--text", "x", "-E", "-F", "-l", "--count"}, "conflicting_flags", two_matchers},
      {{"--text", "x", "-l", "--count", "--max-line", "0"}, "conflicting_flags", names_and_counts},
      {{"--text", "x", "--count", "--max-line", "0"}, "conflicting_flags", max_line_shape},
      {{"--text", "x", "--max-line", "0"}, "bad_flag_value", max_line("0")},
      {{"--text", "x", "--max-line", "-4"}, "bad_flag_value", max_line("-4")},
      {{"--text", "x", "--max-line"}, "bad_flag_value", max_line("")},
      {{"--text", "(", "-E"}, "error", ""},
      {{"--text", "ok", "--text", "a{2,1}", "-E"}, "error", ""},
      // The row bound, after the question.
      {{"--first", "--last", "--text", "x", "--read", "f"}, "conflicting_flags", two_questions},
      {{"--first", "--last"}, "conflicting_flags", first_last},
      {{"--last", "--limit", "2"}, "conflicting_flags", bound_and_one},
      {{"--limit", "-3"}, "bad_flag_value", limit("-3")},
      {{"--limit", "3.0"}, "bad_flag_value", limit("3.0")},
      {{"--limit", " 3"}, "bad_flag_value", limit(" 3")},
      {{"--limit", "--first"}, "bad_flag_value", limit("--first")},
      {{"--limit"}, "bad_flag_value", limit("")},
      // The fresh window, after the bound.
      {{"--fresh", "ten", "--limit", "x"}, "bad_flag_value", limit("x")},
      {{"--fresh", "ten"}, "bad_flag_value", fresh("ten")},
      {{"--fresh", "-1"}, "bad_flag_value", fresh("-1")},
      // The pathspec, after the window.
      {{"--name", "a/b", "--fresh", "x"}, "bad_flag_value", fresh("x")},
      {{"--name", "a/b"}, "bad_flag_value", name("a/b")},
      {{"--name", "a\\b"}, "bad_flag_value", name("a\\b")},
      {{"--name", "*.md", "--name", ""}, "bad_flag_value", name("")},
      {{"--name"}, "bad_flag_value", name("")},
  };
  // With the variable unset the cap takes its default, so a row cannot pass as refused merely
  // because of a bad value in the environment of the machine running the test.
  ScopedEnv cap("VARN_SEEK_CACHE_CAP", std::nullopt);
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(c.words);
    const auto flags = read_seek_flags(seek_args(c.words));
    // Has to stop the test on failure, since error() must not be called on a result that holds a
    // value.
    ASSERT_FALSE(flags) << shown;
    EXPECT_EQ(flags.error().code, c.code) << shown;
    // The two rows with a bad regular expression leave the message empty, because that text comes
    // from compile_matchers and not from the flag parser.
    if (!c.message.empty()) {
      EXPECT_EQ(flags.error().message, c.message) << shown;
    }
  }
}

// Shows from both sides when the environment is read: the plain question fails on the cap, while
// earlier refusals, --schema and --gc never get that far.
TEST(SeekFlags, CacheCapIsReadLastAndOnlyForAQuestion) {
  const std::string refusal = "VARN_SEEK_CACHE_CAP wants a number of bytes (0 for no cap), not ' '";
  // A lone space is set but trims to nothing, so the cap is refused whenever it is read. Each
  // success below therefore proves that it was not read.
  ScopedEnv cap("VARN_SEEK_CACHE_CAP", " ");
  // No words at all is a valid listing, which leaves the cap as the one thing that can fail.
  auto question = read_seek_flags(seek_args({}));
  ASSERT_FALSE(question);
  EXPECT_EQ(question.error().code, "bad_flag_value");
  EXPECT_EQ(question.error().message, refusal);
  // Every earlier refusal wins over the cap's.
  auto named = read_seek_flags(seek_args({"--name", "a/b"}));
  ASSERT_FALSE(named);
  // It is enough that the message differs from the cap's; the exact text for this input is checked
  // in the table of refusals.
  EXPECT_NE(named.error().message, refusal);
  // --schema reads no environment.
  auto schema = read_seek_flags(seek_args({"--schema", "--json"}));
  ASSERT_TRUE(schema) << schema.error().message;
  EXPECT_TRUE(schema->schema);
  // --gc owns its invocation, question flags and the cap's environment included.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--gc"}, {"--gc", "--in", "x", "--text", "y"}}) {
    // --in and --text get through because read_seek_flags stops at --gc. Refusing them is left to
    // seek_gc, which is not called here.
    auto gc = read_seek_flags(seek_args(words));
    ASSERT_TRUE(gc) << gc.error().message;
    EXPECT_TRUE(gc->gc);
  }
}

// The accepted counterpart of the refusal table: one row for each kind, shape and bound, then
// single invocations that combine many flags.
TEST(SeekFlags, ReadsEachQuestionWithItsBoundWindowAndTarget) {
  // The spaces show that trimming works on the whole path. The number differs from the 2 GiB
  // default, so the cap check in the loop proves that the variable was read.
  ScopedEnv cap("VARN_SEEK_CACHE_CAP", " 1048576 ");
  using Kind = SeekQuestion::Kind;
  const struct {
    std::vector<std::string> words;
    Kind kind;
    HitShape shape;
    RowBound bound;
    std::uint64_t fresh;
  } cases[] = {
      {{}, Kind::kList, HitShape::kLines, {}, 0},
      // Matcher switches without --text change nothing.
      {{"-i", "-E", "-F", "-w"}, Kind::kList, HitShape::kLines, {}, 0},
      {{"--read", "f", "-E", "-F"}, Kind::kRead, HitShape::kLines, {}, 0},
      {{"--text", "x"}, Kind::kText, HitShape::kLines, {}, 0},
      {{"--text", "x", "-l"}, Kind::kText, HitShape::kNames, {}, 0},
      {{"--text", "x", "--count"}, Kind::kText, HitShape::kCounts, {}, 0},
      {{"--first"}, Kind::kList, HitShape::kLines, {RowBound::Kind::kFirst, 0}, 0},
      {{"--last"}, Kind::kList, HitShape::kLines, {RowBound::Kind::kLast, 0}, 0},
      {{"--limit", "0"}, Kind::kList, HitShape::kLines, {RowBound::Kind::kLimit, 0}, 0},
      {{"--limit", "+3"}, Kind::kList, HitShape::kLines, {RowBound::Kind::kLimit, 3}, 0},
      {{"--fresh", "0"}, Kind::kList, HitShape::kLines, {}, 0},
      {{"--fresh", "+10"}, Kind::kList, HitShape::kLines, {}, 10},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(c.words);
    const auto flags = read_seek_flags(seek_args(c.words));
    ASSERT_TRUE(flags) << shown << ": " << flags.error().message;
    EXPECT_FALSE(flags->schema) << shown;
    EXPECT_EQ(flags->question.kind, c.kind) << shown;
    // The text part is filled for this kind alone, so the shape column of the other rows is a
    // placeholder.
    if (c.kind == Kind::kText) {
      EXPECT_EQ(flags->question.text.shape, c.shape) << shown;
    }
    // Equality covers the kind and the limit together, which is how `--limit 0` is told apart from
    // having no bound.
    EXPECT_EQ(flags->bound, c.bound) << shown;
    EXPECT_EQ(flags->fresh_window, c.fresh) << shown;
    EXPECT_EQ(flags->cache_cap, 1048576u) << shown;
  }

  // Puts every compatible flag into one invocation. The doubled --in shows that the first value
  // wins, and 1 is the smallest budget --max-line accepts.
  const auto full = read_seek_flags(
      seek_args({"--in", "../other", "--in", "x", "--identity-from", "me", "--at", "HEAD~1",
                 "--text", "a", "--text", "b", "-E", "-i", "-w", "--max-line", "1", "--json"}));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->in, "../other");
  EXPECT_EQ(full->identity_from, "me");
  EXPECT_EQ(full->at, "HEAD~1");
  EXPECT_EQ(full->mode, OutputMode::kJson);
  const TextSearch& search = full->question.text;
  EXPECT_EQ(search.patterns, (std::vector<std::string>{"a", "b"}));
  // One matcher for each pattern; the parser keeps the two lists in the same order.
  ASSERT_EQ(search.matchers.size(), 2u);
  EXPECT_TRUE(search.options.extended);
  EXPECT_TRUE(search.options.ignore_case);
  EXPECT_TRUE(search.options.whole_word);
  // No seek flag sets these four, so they keep their defaults. -l is recorded as a HitShape and
  // leaves names_only alone.
  EXPECT_FALSE(search.options.invert);
  EXPECT_FALSE(search.options.names_only);
  EXPECT_EQ(search.options.before, 0u);
  EXPECT_EQ(search.options.after, 0u);
  EXPECT_EQ(search.max_line, 1u);

  // Needs an invocation of its own, because --read is refused next to --text. The first of two
  // --read values is kept.
  const auto read = read_seek_flags(seek_args({"--read", "docs/a.md", "--read", "b"}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->question.read_path, "docs/a.md");
  // A flag that was not typed stays an empty optional and does not become empty text.
  EXPECT_FALSE(read->in);
}

// Calls build_seek_pathspec directly, so the cache cap variable plays no part and no ScopedEnv is
// needed. The last row types a --name first and still expects docs and -y ahead of it; -y is a
// path there because it follows "--".
TEST(SeekPathspec, NameAddsThreePatternsAfterThePathsInOrder) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> texts;
  } cases[] = {
      {{}, {}},
      {{"--path", "a", "b", "--", "c"}, {"a", "b", "c"}},
      {{"--name", "*.md"}, {"*.md", "**/*.md", "**/*.md/**"}},
      {{"--name", "*.md", "--path", "docs", "--name", "x", "--", "-y"},
       {"docs", "-y", "*.md", "**/*.md", "**/*.md/**", "x", "**/x", "**/x/**"}},
  };
  for (const auto& c : cases) {
    const auto pathspec = build_seek_pathspec(seek_args(c.words));
    ASSERT_TRUE(pathspec) << pathspec.error().message;
    std::vector<std::string> texts;
    // Compares the texts of the entries in order, so a missing, extra or moved pattern fails the
    // row.
    for (const PathspecEntry& entry : pathspec->entries) texts.push_back(entry.text);
    EXPECT_EQ(texts, c.texts) << ::testing::PrintToString(c.words);
  }

  // Checks the effect of the three patterns and not just their text. docs/x.md/y is admitted
  // because a directory above it matches, a.mdx fails because the glob must cover the whole name,
  // and md fails for want of the dot.
  const auto md = build_seek_pathspec(seek_args({"--name", "*.md"}));
  ASSERT_TRUE(md);
  const struct {
    std::string_view path;
    bool admitted;
  } paths[] = {{"a.md", true},   {"docs/deep/b.md", true}, {"docs/x.md/y", true},
               {"a.mdx", false}, {"docs/a.txt", false},    {"md", false}};
  for (const auto& p : paths) {
    EXPECT_EQ(pathspec_matches(*md, p.path), p.admitted) << p.path;
  }
}

// The rows fall into three groups: unset, empty or non-UTF-8 values give the default, a number
// with spaces around it is accepted, and other text is refused. "5 5" shows that only the outer
// spaces are trimmed.
TEST(SeekCacheCap, TrimsTheValueAndQuotesItUntrimmedWhenRefused) {
  auto refusal = [](std::string_view v) {
    return "VARN_SEEK_CACHE_CAP wants a number of bytes (0 for no cap), not '" + std::string(v) +
           "'";
  };
  const struct {
    const char* raw;
    std::optional<std::uint64_t> cap;  // none: refused
  } cases[] = {
      {nullptr, kSeekDefaultCacheCap},
      {"", kSeekDefaultCacheCap},
      {"\xff\xfe", kSeekDefaultCacheCap},  // not text
      {"1048576", 1048576},
      {" 1048576 ", 1048576},
      {"\t+5\n", 5},
      {"0", 0},
      {" ", std::nullopt},
      {"  \t", std::nullopt},
      {"5 5", std::nullopt},
      {"-1", std::nullopt},
      {"2G", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    // The unset row holds a null pointer, which must not be made into a std::string, so it gets a
    // word of its own.
    const std::string shown = c.raw ? std::string("'") + c.raw + "'" : "unset";
    const auto cap = seek_cache_cap_from(c.raw);
    if (c.cap) {
      ASSERT_TRUE(cap) << shown << ": " << cap.error().message;
      EXPECT_EQ(*cap, *c.cap) << shown;
    } else {
      ASSERT_FALSE(cap) << shown;
      EXPECT_EQ(cap.error().code, "bad_flag_value") << shown;
      // raw cannot be null here, since the null row expects a cap and takes the other branch.
      EXPECT_EQ(cap.error().message, refusal(c.raw)) << shown;
    }
  }
  // The table passes its values straight to seek_cache_cap_from; this last step goes through
  // getenv, with spaces to show that the trimming applies there too.
  ScopedEnv env("VARN_SEEK_CACHE_CAP", " 7 ");
  const auto from_env = seek_cache_cap();
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, 7u);
}

}  // namespace
}  // namespace varn::cli
