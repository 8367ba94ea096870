#include "varn-work/text/textdiff.hpp"

#include <gtest/gtest.h>

#include <random>

namespace varn::work {
namespace {

using Lines = std::vector<std::string>;
constexpr auto kNone = std::nullopt;

LineMatches match(const Lines& a, const Lines& b, bool ws = false) {
  auto r = lcs_line_diff(a, b, ws, kHistoryLineMatchBound);
  EXPECT_TRUE(r.has_value());
  return r.value_or(LineMatches{});
}

// The matcher exactly as defined, with no shortcut: a full table and the tie-breaking walk.
LineMatches reference_match(const Lines& a, const Lines& b) {
  const std::size_t n = a.size(), m = b.size();
  LineMatches out(n);
  if (n == 0 || m == 0) return out;
  std::vector<std::vector<std::uint32_t>> t(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out[i] = j++;
      ++i;
    } else if (t[i + 1][j] >= t[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

TEST(LineMatcher, DefinedCases) {
  const struct {
    Lines old_lines, new_lines;
    LineMatches want;
  } cases[] = {
      {{}, {"a"}, {}},
      {{"a", "b"}, {}, {kNone, kNone}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {0, 1, 2}},
      {{"A", "A"}, {"A"}, {0, kNone}},
      {{"A", "B"}, {"B", "A"}, {kNone, 0}},
      {{"x", "a", "b"}, {"a", "y", "b"}, {kNone, 0, 2}},
      {{"a\r"}, {"a"}, {kNone}},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.old_lines, c.new_lines), c.want);
}

TEST(LineMatcher, IgnoringWhitespaceRemovesEveryUnicodeBlank) {
  const struct {
    std::string a, b;
    bool equal_blind;
  } cases[] = {
      {"a b", "ab\t", true},
      {"", "  ", true},
      {"\xc2\xa0", "", true},      // U+00A0
      {"\xe3\x80\x80", "", true},  // U+3000
      {"a\xe2\x80\x8b"
       "b",
       "ab", false},  // U+200B is not white space
      {"a", "A", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match({c.a}, {c.b}, true)[0].has_value(), c.equal_blind) << c.a;
    if (c.a != c.b) {
      EXPECT_FALSE(match({c.a}, {c.b}, false)[0].has_value()) << c.a;
    }
  }
}

// The matcher keeps the table as bits, recomputes most rows and sets the common leading lines
// aside; none of that may change a single pairing. Sizes cross the 64-line words and the kept-row
// stride, and small alphabets make lines repeat often enough to take both ways of building a
// row's match mask.
TEST(LineMatcher, AgreesWithTheFullTableOnRandomTexts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 600; ++round) {
    const std::size_t alphabet = 2 + rng() % 5;
    const std::size_t span = round < 300 ? 9 : 300;
    auto gen = [&](std::size_t len) {
      Lines l;
      for (std::size_t k = 0; k < len; ++k)
        l.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
      return l;
    };
    Lines prefix = gen(rng() % 4);
    Lines a = prefix, b = prefix;
    for (auto& s : gen(rng() % span)) a.push_back(s);
    for (auto& s : gen(rng() % span)) b.push_back(s);
    ASSERT_EQ(match(a, b), reference_match(a, b)) << "round " << round;
  }
}

// A long file with one line changed near its top is matched line for line everywhere else,
// however long the rest (blame over such a file once marked everything after the edit as
// unattributable).
TEST(LineMatcher, OneEditNearTheTopOfALongFile) {
  Lines a;
  for (int k = 0; k < 30'000; ++k) a.push_back(k % 7 == 0 ? "" : "line " + std::to_string(k));
  Lines b = a;
  b[3] = "changed";
  b.insert(b.begin() + 10, "inserted");
  auto r = match_line_history(a, b, false);
  ASSERT_TRUE(r.has_value());
  std::size_t matched = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (k == 3) {
      EXPECT_FALSE((*r)[k].has_value());
      continue;
    }
    ASSERT_EQ((*r)[k], k < 10 ? k : k + 1) << k;
    ++matched;
  }
  EXPECT_EQ(matched, a.size() - 1);
}

TEST(LineMatcher, RefusesATableAboveTheBound) {
  Lines a(100, "x"), b(100, "y");
  auto r = lcs_line_diff(a, b, false, 9'999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().old_lines, 100u);
  EXPECT_EQ(r.error().new_lines, 100u);
  EXPECT_TRUE(lcs_line_diff(a, b, false, 10'000).has_value());
  // Common leading lines need no table, so they do not count against the bound.
  Lines c(100, "same"), d(100, "same");
  c.push_back("old");
  d.push_back("new");
  EXPECT_TRUE(lcs_line_diff(c, d, false, 1).has_value());
}

// Blame and absorb get a bound too: two texts far past it are refused before any table exists.
TEST(LineMatcher, HistoryCallersAreBounded) {
  const Lines a(100'001, "a"), b(100'001, "b");
  EXPECT_FALSE(match_line_history(a, b, false).has_value());
  const Lines c(100, "a"), d(100, "b");
  EXPECT_TRUE(match_line_history(c, d, true).has_value());
}

TEST(LineMatcher, ProductBoundHandlesOverflow) {
  EXPECT_FALSE(line_product_exceeds(2000, 4000, 8'000'000));
  EXPECT_TRUE(line_product_exceeds(2000, 4001, 8'000'000));
  EXPECT_TRUE(line_product_exceeds(1ull << 33, 1ull << 33, UINT64_MAX));
  EXPECT_FALSE(line_product_exceeds(0, UINT64_MAX, 0));
}

}  // namespace
}  // namespace varn::work
