/*
 * Checks the cut and the carry mostly through tables of small texts. Short helpers build the
 * inputs: a version id from a chain rank, a chain index over five ranks, and a blame list from a
 * string with one code per parent line. The cut is checked for owners, stays and stored base
 * lines, the carry for its text or its miss, and a last test feeds the output of one into the
 * other.
 */
#include "varn-work/refit/absorb_hunks.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/text/hunks.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// The version at chain position `rank` of a five-version chain; rank 9 is outside it.
Oid absorb_test_version(std::size_t rank) {
  Oid oid{};
  oid.bytes.fill(static_cast<std::uint8_t>(0x10 + rank));
  return oid;
}

// Only ranks 0 to 4 are entered, so a lookup of rank 9's id finds nothing.
AbsorbChainIndex absorb_test_chain() {
  AbsorbChainIndex index;
  for (std::size_t rank = 0; rank < 5; ++rank) index.emplace(absorb_test_version(rank), rank);
  return index;
}

// One owner per character: a digit is the origin at that chain position (9: a version outside
// the chain), S sealed, B boundary, D displaced.
std::vector<AbsorbLineOwner> absorb_test_blame(std::string_view codes) {
  // The sealed, boundary and displaced owners carry versions that are in the chain, at ranks 1 and
  // 2. A decision that looked at the version without the origin would find an owner there and fail
  // the cases.
  std::vector<AbsorbLineOwner> owners;
  for (const char code : codes) {
    switch (code) {
      case 'S':
        owners.push_back({AbsorbLineOrigin::kSealed, absorb_test_version(1)});
        break;
      case 'B':
        owners.push_back({AbsorbLineOrigin::kBoundary, absorb_test_version(2)});
        break;
      case 'D':
        owners.push_back({AbsorbLineOrigin::kDisplaced, absorb_test_version(2)});
        break;
      default:
        owners.push_back({AbsorbLineOrigin::kOrigin, absorb_test_version(code - '0')});
    }
  }
  return owners;
}

std::string absorb_test_numbered_lines(std::string_view prefix, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}{}\n", prefix, i);
  return text;
}

constexpr auto kNoAncestor = StayReason::kNoAncestor;
constexpr auto kSealed = StayReason::kSealed;

// The carriage return is lost only directly before a line feed, so "a\r" and "a\rb\n" survive
// while "a\r\n" does not. The bytes c3 a9 are valid UTF-8 for one letter; c3 followed by a line
// feed is a sequence cut short and gets replaced.
TEST(LineModelKeeps, OnlyTextsTheLineModelGivesBackByteForByte) {
  const struct {
    std::string_view bytes;
    bool kept;
  } cases[] = {
      {"", true},          {"\n", true},
      {"\n\n", true},      {"a", true},
      {"a\nb\n", true},    {"a\n\n", true},
      {"a\rb\n", true},  // a carriage return alone stays in its line
      {"a\r", true},       {"caf\xc3\xa9\n", true},
      {"a\r\nb\n", false}, {"a\r\n", false},
      {"\xff\n", false},   {"caf\xc3\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_model_keeps(codec::as_bytes(c.bytes)), c.kept) << fmt::format("{:?}", c.bytes);
  }
}

TEST(CutAbsorbHunks, CutsTheDeltaAndGivesEachHunkItsNearestOwnerOrAReason) {
  const std::vector<std::string> abc{"a", "b", "c"};
  // Two texts of 100,001 lines with none in common, for the case that expects the cut to give up
  // on size.
  const std::string wide_a = absorb_test_numbered_lines("a", 100'001);
  const std::string wide_b = absorb_test_numbered_lines("b", 100'001);
  struct Case {
    const char* what;
    std::string parent;
    std::string working;
    // One code per parent line. A shorter string leaves the later lines without a record, as "2"
    // does for a two-line parent.
    std::string blame;
    std::vector<AbsorbHunk> hunks;
    std::vector<StayReason> stays;
  };
  const Case cases[] = {
      {"an unchanged text", "a\nb\nc\n", "a\nb\nc\n", "333", {}, {}},
      {"only the final line feed added", "a\nb\nc", "a\nb\nc\n", "333", {}, {kNoAncestor}},
      {"appending is decided by the last line alone",
       "a\nb\nc\n",
       "a\nb\nc\nd\ne\n",
       "432",
       {AbsorbHunk{{"d", "e"}, 3, 3, 2}},
       {}},
      {"prepending is decided by the first line alone",
       "a\nb\nc\n",
       "z\na\nb\nc\n",
       "234",
       {AbsorbHunk{{"z"}, 0, 0, 2}},
       {}},
      {"an insertion between two lines takes the nearer of both",
       "a\nb\nc\n",
       "a\nx\nb\nc\n",
       "431",
       {AbsorbHunk{{"x"}, 1, 1, 3}},
       {}},
      {"a run over lines of two ancestors goes to the nearer",
       "a\nb\nc\n",
       "a\nB\nC\n",
       "432",
       {AbsorbHunk{{"B", "C"}, 1, 3, 2}},
       {}},
      {"a deletion", "a\nb\nc\n", "a\nc\n", "434", {AbsorbHunk{{}, 1, 2, 3}}, {}},
      {"two hunks, two owners, one stay between them",
       "a\nb\nc\nd\ne\n",
       "A\nb\nC\nd\nE\n",
       "23B34",
       {AbsorbHunk{{"A"}, 0, 1, 2}, AbsorbHunk{{"E"}, 4, 5, 4}},
       {kNoAncestor}},
      {"a line the working version introduced owns nothing",
       "a\nb\n",
       "a\nB\n",
       "30",
       {},
       {kNoAncestor}},
      {"a version outside the chain offers nothing",
       "a\nb\n",
       "A\nB\n",
       "93",
       {AbsorbHunk{{"A", "B"}, 0, 2, 3}},
       {}},
      {"only versions outside the chain", "a\nb\n", "a\nB\n", "39", {}, {kNoAncestor}},
      {"a sealed line met first", "a\nb\n", "A\nB\n", "S3", {}, {kSealed}},
      {"a sealed line met after a readable one still decides",
       "a\nb\n",
       "A\nB\n",
       "3S",
       {},
       {kSealed}},
      {"a boundary line met first", "a\nb\n", "A\nB\n", "BS", {}, {kNoAncestor}},
      {"a displaced line", "a\nb\n", "a\nB\n", "3D", {}, {kNoAncestor}},
      {"a line without a record is left out",
       "a\nb\n",
       "A\nB\n",
       "2",
       {AbsorbHunk{{"A", "B"}, 0, 2, 2}},
       {}},
      {"into an empty parent", "", "new\n", "", {}, {kNoAncestor}},
      {"everything removed", "a\nb\n", "", "32", {AbsorbHunk{{}, 0, 2, 2}}, {}},
      {"carriage returns in the parent: not cut", "a\r\nb\r\n", "a\nB\n", "33", {}, {kNoAncestor}},
      {"invalid UTF-8 in the working text: not cut",
       "a\nb\n",
       "a\n\xff\n",
       "33",
       {},
       {kNoAncestor}},
      {"texts too large to match: not cut", wide_a, wide_b, "", {}, {kNoAncestor}},
  };
  const AbsorbChainIndex chain = absorb_test_chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<AbsorbLineOwner> blame = absorb_test_blame(c.blame);
    const AbsorbHunkSet set =
        cut_absorb_hunks(codec::as_bytes(c.parent), codec::as_bytes(c.working), blame, chain);
    EXPECT_EQ(set.hunks, c.hunks);
    EXPECT_EQ(set.stays, c.stays);
    // Base lines are kept only beside hunks that index into them; a set with stays alone has none.
    if (c.hunks.empty()) {
      EXPECT_FALSE(set.base_lines.has_value());
    } else {
      EXPECT_EQ(set.base_lines, split_lines(c.parent));
    }
  }
}

// Replacing a and appending c makes two hunks. Their deciding lines have readable origins, ranks 3
// and 2, but an empty index knows neither version, so each hunk gives a stay of its own.
TEST(CutAbsorbHunks, WithoutAChainEveryHunkStays) {
  const std::vector<AbsorbLineOwner> blame = absorb_test_blame("32");
  const AbsorbHunkSet set =
      cut_absorb_hunks(codec::as_bytes("a\nb\n"), codec::as_bytes("A\nb\nc\n"), blame, {});
  EXPECT_EQ(set, (AbsorbHunkSet{std::nullopt, {}, {kNoAncestor, kNoAncestor}}));
}

TEST(CarryHunks, RebuildsTheTargetWithEveryHunkOwnedAtTheRankOrDeeper) {
  const std::vector<std::string> abc{"a", "b", "c"};
  auto replace_b = [](std::size_t rank) { return AbsorbHunk{{"B"}, 1, 2, rank}; };
  const auto nothing = std::unexpected(CarryMiss::kNothingQualifies);
  const auto cannot = std::unexpected(CarryMiss::kCannotPlace);
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> base;
    std::vector<AbsorbHunk> hunks;
    std::size_t min_rank;
    std::string target;
    std::expected<std::string, CarryMiss> expected;
  };
  const Case cases[] = {
      {"into the owner itself", abc, {replace_b(3)}, 3, "a\nb\nc\n", "a\nB\nc\n"},
      {"into a later version whose other lines moved",
       abc,
       {replace_b(3)},
       1,
       "z\na\nb\nc",
       "z\na\nB\nc"},
      {"no hunk owned that deep", abc, {replace_b(2)}, 3, "a\nb\nc\n", nothing},
      {"no hunk owned that deep, whatever the target holds",
       abc,
       {replace_b(2)},
       3,
       "a\r\n\xff\n",
       nothing},
      {"shallower hunks are left out",
       abc,
       {replace_b(3), AbsorbHunk{{"C"}, 2, 3, 1}},
       2,
       "a\nb\nc\n",
       "a\nB\nc\n"},
      {"a base line a later change rewrote", abc, {replace_b(3)}, 1, "a\nX\nc\n", cannot},
      {"a replaced run whose lines are no longer together",
       abc,
       {AbsorbHunk{{"Q"}, 0, 3, 2}},
       1,
       "a\nx\nb\nc\n",
       cannot},
      {"a target ended by carriage returns is not rewritten",
       abc,
       {replace_b(2)},
       1,
       "a\r\nb\r\nc\r\n",
       cannot},
      {"a target with bytes that are not UTF-8 is not rewritten",
       abc,
       {replace_b(2)},
       1,
       "a\nb\nc\n\xfe\n",
       cannot},
      {"appending after the last line",
       abc,
       {AbsorbHunk{{"d"}, 3, 3, 1}},
       1,
       "a\nb\nc\n",
       "a\nb\nc\nd\n"},
      {"prepending before the first line",
       abc,
       {AbsorbHunk{{"0"}, 0, 0, 1}},
       1,
       "a\nb\nc\n",
       "0\na\nb\nc\n"},
      {"an insertion whose neighbour is gone",
       abc,
       {AbsorbHunk{{"i"}, 2, 2, 1}},
       1,
       "a\nc\n",
       cannot},
      {"an insertion into an empty base goes at the end",
       std::vector<std::string>{},
       {AbsorbHunk{{"new"}, 0, 0, 1}},
       1,
       "x\n",
       "x\nnew\n"},
      {"a deletion", abc, {AbsorbHunk{{}, 1, 2, 1}}, 1, "a\nb\nc\n", "a\nc\n"},
      {"nothing left has no final line feed",
       std::vector<std::string>{"a"},
       {AbsorbHunk{{}, 0, 1, 1}},
       1,
       "a\n",
       ""},
      {"two insertions at one place keep their order",
       abc,
       {AbsorbHunk{{"p"}, 1, 1, 1}, AbsorbHunk{{"q"}, 1, 1, 2}},
       1,
       "a\nb\nc\n",
       "a\np\nq\nb\nc\n"},
      {"an insertion right after a replaced run",
       abc,
       {replace_b(1), AbsorbHunk{{"i"}, 2, 2, 1}},
       1,
       "a\nb\nc\n",
       "a\nB\ni\nc\n"},
      {"overlapping placements",
       abc,
       {AbsorbHunk{{"x"}, 0, 2, 1}, AbsorbHunk{{"y"}, 1, 3, 1}},
       1,
       "a\nb\nc\n",
       cannot},
  };
  for (const Case& c : cases) {
    // The stays are left empty because carry_hunks reads only the hunks and the base lines.
    const AbsorbHunkSet set{c.base, c.hunks, {}};
    EXPECT_EQ(carry_hunks(set, c.min_rank, codec::as_bytes(c.target)), c.expected) << c.what;
  }
}

// What is cut from a parent and a working text carries back into the parent as the working text,
// for every text the line model keeps.
TEST(CarryHunks, CarryingEveryCutHunkIntoTheParentGivesTheWorkingText) {
  // The pairs cover several hunks in one text, lines that repeat, a text emptied altogether and a
  // pair without a final line feed. Both texts of a pair agree on that line feed unless the
  // working text is empty.
  const struct {
    std::string_view parent;
    std::string_view working;
  } cases[] = {
      {"a\nb\nc\nd\n", "a\nB\nc\nD\ne\n"},
      {"a\nb\nc\n", "z\nb\n"},
      {"a\nb\nb\na\n", "b\na\nb\n"},
      {"a\nb\n", ""},
      {"a\nb", "x\na\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.working);
    const std::vector<std::string> parent_lines = split_lines(c.parent);
    // Every parent line gets an owner at rank 1, inside the chain and above 0, so each hunk finds
    // an ancestor. That needs a parent with at least one line; an empty one has no deciding line.
    const std::vector<AbsorbLineOwner> blame(parent_lines.size(),
                                             {AbsorbLineOrigin::kOrigin, absorb_test_version(1)});
    const AbsorbHunkSet set = cut_absorb_hunks(
        codec::as_bytes(c.parent), codec::as_bytes(c.working), blame, absorb_test_chain());
    ASSERT_TRUE(set.stays.empty());
    // Owned ranks start at 1, so this minimum takes every hunk. The parent is matched against
    // itself, and each hunk should return to its own base position.
    auto carried = carry_hunks(set, 1, codec::as_bytes(c.parent));
    if (set.hunks.empty()) {
      EXPECT_EQ(carried, std::unexpected(CarryMiss::kNothingQualifies));
      continue;
    }
    ASSERT_TRUE(carried.has_value());
    // The parent decides whether a final line feed is written.
    EXPECT_EQ(split_lines(*carried), split_lines(c.working));
  }
}

}  // namespace
}  // namespace varn::work
