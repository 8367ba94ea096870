/*
 * Pins down line splitting, the order of the edit script, hunk grouping with its header numbers,
 * and the size bound of the diff. Most grouping cases change lines of a numbered ten-line text,
 * diff it against the original and reduce the hunks to their header numbers. One test compares
 * whole entries, since headers alone do not show the order of operations inside a hunk.
 */
#include "varn-work/text/hunks.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

using Lines = std::vector<std::string>;
constexpr auto K = LineOpKind::kKeep;
constexpr auto O = LineOpKind::kOld;
constexpr auto N = LineOpKind::kNew;

Lines numbered(int count) {
  Lines l;
  for (int i = 1; i <= count; ++i) l.push_back("line " + std::to_string(i));
  return l;
}

// A refused diff is recorded as a failure and yields no hunks, so the caller's comparison still
// runs.
std::vector<Hunk> hunks_of(const Lines& a, const Lines& b) {
  auto h = diff_edit_script(a, b);
  EXPECT_TRUE(h.has_value());
  return h.value_or(std::vector<Hunk>{});
}

// Same order as a unified-diff header: {7, 4, 7, 4} stands for -7,4 +7,4.
struct Header {
  std::uint64_t os, oc, ns, nc;
  friend bool operator==(const Header&, const Header&) = default;
};

std::vector<Header> headers(const std::vector<Hunk>& hunks) {
  std::vector<Header> out;
  for (const auto& h : hunks) out.push_back({h.old_start, h.old_count, h.new_start, h.new_count});
  return out;
}

TEST(SplitLines, OneSplitForEveryCaller) {
  const struct {
    std::string in;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\xff\n", {"\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.want) << c.in;
}

// The kept b carries its old index 2, although it also sits at 2 on the new side; c follows the
// last match and comes from the trailing loop.
TEST(EditScript, DeletionsStandBeforeInsertionsInEveryGap) {
  const Lines a{"a", "x", "b"}, b{"a", "y", "b", "c"};
  auto m = lcs_line_diff(a, b, false, kDiffLineProductBound);
  ASSERT_TRUE(m);
  EXPECT_EQ(edit_script(*m, b.size()),
            (std::vector<LineOp>{{K, 0}, {O, 1}, {N, 1}, {K, 2}, {N, 3}}));
}

TEST(Hunks, Grouping) {
  Lines ten = numbered(10);
  Lines second_and_last = ten, second_and_ninth = ten, first = ten, last = ten;
  second_and_last[1] = second_and_ninth[1] = "changed";
  second_and_last[9] = second_and_ninth[8] = "changed too";
  first[0] = "new first";
  last[9] = "new last";
  const struct {
    const char* name;
    Lines a, b;
    std::vector<Header> want;
  } cases[] = {
      {"identical", ten, ten, {}},
      {"both empty", {}, {}, {}},
      {"added to empty", {}, numbered(3), {{0, 0, 1, 3}}},
      {"all removed", numbered(3), {}, {{1, 3, 0, 0}}},
      // Seven kept lines between the changes: two hunks.
      {"seven apart", ten, second_and_last, {{1, 5, 1, 5}, {7, 4, 7, 4}}},
      // Six kept lines between them: one hunk.
      {"six apart", ten, second_and_ninth, {{1, 10, 1, 10}}},
      {"first line", ten, first, {{1, 4, 1, 4}}},
      {"last line", ten, last, {{7, 4, 7, 4}}},
      {"insert at top", {"a", "b"}, {"new", "a", "b"}, {{1, 2, 1, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(headers(hunks_of(c.a, c.b)), c.want) << c.name;
}

TEST(Hunks, SevenApartCoverTheirScriptStretches) {
  Lines ten = numbered(10), changed = numbered(10);
  changed[1] = "x";
  changed[9] = "y";
  const auto h = hunks_of(ten, changed);
  ASSERT_EQ(h.size(), 2u);
  // Script: K0 O1 N1 K2..K8 O9 N9; positions 0..5 and 7..11.
  EXPECT_EQ(h[0].entries, (std::vector<LineOp>{{K, 0}, {O, 1}, {N, 1}, {K, 2}, {K, 3}, {K, 4}}));
  EXPECT_EQ(h[1].entries, (std::vector<LineOp>{{K, 6}, {K, 7}, {K, 8}, {O, 9}, {N, 9}}));
}

TEST(Hunks, LineEndingsAloneMakeNoHunk) {
  EXPECT_TRUE(hunks_of(split_lines("a\nb\n"), split_lines("a\nb")).empty());
  EXPECT_TRUE(hunks_of(split_lines("a\r\nb\r\n"), split_lines("a\nb\n")).empty());
}

// Guards the early return: without it, script.size() - 1 would be in reach of an empty script.
TEST(Hunks, EmptyScriptGivesNoHunk) {
  EXPECT_TRUE(group_into_hunks({}).empty());
}

// 2000 * 4000 = 8,000,000 is accepted and 2000 * 4001 = 8,002,000 is refused.
TEST(Hunks, DiffBoundIsTheLineCountProduct) {
  const Lines a(2000, "a"), b(4000, "b"), c(4001, "b");
  EXPECT_TRUE(diff_edit_script(a, b).has_value());
  auto r = diff_edit_script(a, c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().old_lines, 2000u);
  EXPECT_EQ(r.error().new_lines, 4001u);
}

}  // namespace
}  // namespace varn::work
