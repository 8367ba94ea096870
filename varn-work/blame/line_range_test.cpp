/*
 * Pins down the `-L` value in two halves: parsing text into a spec, and resolving a spec against
 * lines held in memory. Both halves compare the full refusal messages, so a change of wording in
 * the code under test has to be made here too. The function-name cases exercise word boundaries
 * and the extent of a definition.
 */
#include "varn-work/blame/line_range.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varn::work {
namespace {

struct LrParseCase {
  std::string value;
  std::optional<LineRangeSpec> spec;  // none: refused with `refusal`
  std::string refusal;
};

TEST(ParseLineRange, ReadsRangesAndFunctionNamesAndRefusesTheRest) {
  // Rebuilds the general refusal, with the value quoted as it was given.
  const auto neither = [](const std::string& v) {
    return "`-L` takes `<start>,<end>` (1-based, inclusive) or `:<funcname>`, and `" + v +
           "` is neither";
  };
  // Blanks round a number and a leading plus are accepted, but a plus without digits or a minus is
  // not. The last end, twenty nines, exceeds the largest 64-bit value (about 1.8e19) and is
  // refused rather than cut down.
  const std::vector<LrParseCase> cases = {
      {"2,4", NumericLineRange{2, 4}, ""},
      {" 2 , +4 ", NumericLineRange{2, 4}, ""},
      {"7,7", NumericLineRange{7, 7}, ""},
      {":main", std::string("main"), ""},
      {"0,5", std::nullopt, "`-L` line numbers are 1-based, so 0 is not a line"},
      {"5,3", std::nullopt, "`-L 5,3` ends before it starts"},
      {"5", std::nullopt, neither("5")},
      {":", std::nullopt, neither(":")},
      {"a,b", std::nullopt, neither("a,b")},
      {"+,4", std::nullopt, neither("+,4")},
      {"-1,4", std::nullopt, neither("-1,4")},
      {"1,2,3", std::nullopt, neither("1,2,3")},
      {"1,99999999999999999999", std::nullopt, neither("1,99999999999999999999")},
  };
  for (const LrParseCase& c : cases) {
    const auto got = parse_line_range(c.value);
    if (c.spec) {
      // The streamed error() is evaluated only if the assertion fails, that is, when got really
      // holds an error.
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error();
      EXPECT_EQ(*got, *c.spec) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error(), c.refusal) << c.value;
    }
  }
}

std::vector<std::string> lr_numbered_lines(std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 1; i <= n; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

TEST(ResolveLineRange, ClampsTheEndAndRefusesAStartPastTheFile) {
  const std::vector<std::string> twelve = lr_numbered_lines(12);
  EXPECT_EQ(resolve_line_range(NumericLineRange{10, 20}, twelve).value(),
            (std::pair<std::size_t, std::size_t>{9, 12}));
  EXPECT_EQ(resolve_line_range(NumericLineRange{12, 12}, twelve).value(),
            (std::pair<std::size_t, std::size_t>{11, 12}));
  EXPECT_EQ(resolve_line_range(NumericLineRange{13, 20}, twelve).error(),
            "`-L 13,20` starts past the end of the file, which has 12 line(s)");
}

struct LrFunctionCase {
  std::string name;
  std::vector<std::string> lines;
  std::string function;
  // Half-open and 0-based; none when the name must be refused.
  std::optional<std::pair<std::size_t, std::size_t>> range;
};

TEST(ResolveLineRange, AFunctionRunsFromItsDefinitionLineToTheNextOne) {
  // Index 4 is the definition sought. Indices 5 to 8 are indented, blank or start with a brace, so
  // the span runs to index 9, where `int after` starts the next definition.
  const std::vector<std::string> c_file = {"#include <stdio.h>",
                                           "",
                                           "static int mainly = 0;",
                                           "int main_loop(void);",
                                           "int main(void) {",
                                           "  puts(\"hi\");",
                                           "",
                                           "  return 0;",
                                           "}",
                                           "int after(void) { return main(); }"};
  // In `$f = 1` the dollar sign opens a definition line but is not a word character, so f still
  // stands as a word of its own. `fooé` and `2main` fail because é and 2 are word characters,
  // which leaves the second line as the match.
  const std::vector<LrFunctionCase> cases = {
      {"mainly and main_loop do not name main; the closing brace ends nothing", c_file, "main",
       std::pair<std::size_t, std::size_t>{4, 9}},
      {"a later occurrence in the same line counts",
       {"x mainx main y", "z"},
       "main",
       std::pair<std::size_t, std::size_t>{0, 1}},
      {"an indented line is not a definition line", {"  main()", "main2"}, "main", std::nullopt},
      {"_ and $ start definition lines; the last runs to the end",
       {"a", "$f = 1", " more", "", " end"},
       "f",
       std::pair<std::size_t, std::size_t>{1, 5}},
      {"a letter beyond ASCII joins the word",
       {"int fooé = 1;", "int foo = 2;"},
       "foo",
       std::pair<std::size_t, std::size_t>{1, 2}},
      {"a digit before the name joins the word",
       {"x 2main", "y main"},
       "main",
       std::pair<std::size_t, std::size_t>{1, 2}},
  };
  for (const LrFunctionCase& c : cases) {
    const auto got = resolve_line_range(LineRangeSpec(c.function), c.lines);
    if (c.range) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.range) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(),
                "`-L :" + c.function + "` found no definition line naming `" + c.function +
                    "` — a definition line is one starting at column 0 with a letter, `_` or `$`")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace varn::work
