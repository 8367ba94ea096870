/*
 * Pins the behaviour of the line merge and the line-set test on literal texts, using the real
 * libgit2, since merge_text opens that library itself. Most checks are tables of cases run in a
 * loop, with a failure message that names the case. The merge cases go through one helper that
 * turns text into bytes and back. The line-set cases fix the splitting first, then the containment
 * built on it, which merge_path uses to choose a side when both added a path.
 */
#include "varn-core/merge/text_merge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "varn-codec/wire.hpp"

namespace varn::core {
namespace {

// Keeps the two empty-looking answers apart: nullopt is a conflict, while an empty string is a
// successful merge that left no bytes.
std::optional<std::string> merged_text(std::string_view base, std::string_view ours,
                                       std::string_view theirs) {
  auto merged = merge_text(codec::as_bytes(base), codec::as_bytes(ours), codec::as_bytes(theirs));
  if (!merged) return std::nullopt;
  // Copied into a string because the view points into merged, which is destroyed on return.
  return std::string(codec::as_text(*merged));
}

TEST(MergeText, CleanMergesAndConflicts) {
  using namespace std::string_literals;
  // The sides are std::string, not const char*, so that the literals with the s suffix keep the
  // bytes after an embedded NUL.
  struct Case {
    const char* what;
    std::string base, ours, theirs;
    std::optional<std::string> expected;  // none: conflict
  };
  // Edits to neighbouring lines conflict because no unchanged line separates them. Identical
  // binary edits conflict too, as merge_text does not compare the sides itself; merge_path settles
  // equal bytes before calling it.
  const Case cases[] = {
      {"different, distant lines", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n",
       "A\nb\nc\nd\nE\n"},
      {"the same line changed differently", "a\nb\nc\n", "a\nB1\nc\n", "a\nB2\nc\n", std::nullopt},
      {"adjacent lines changed", "a\nb\nc\nd\n", "a\nB\nc\nd\n", "a\nb\nC\nd\n", std::nullopt},
      {"ours as the base takes theirs", "a\nb\nc\n", "a\nb\nc\n", "x\ny\n", "x\ny\n"},
      {"theirs as the base keeps ours", "a\nb\nc\n", "a\nc\n", "a\nb\nc\n", "a\nc\n"},
      {"identical edits", "a\nb\nc\n", "a\nB\nc\n", "a\nB\nc\n", "a\nB\nc\n"},
      {"an edit beside a distant deletion", "a\nb\nc\nd\ne\n", "b\nc\nd\ne\n", "a\nb\nc\nd\nE\n",
       "b\nc\nd\nE\n"},
      {"everything deleted on one side", "a\n", "", "a\n", ""},
      {"carriage returns stay part of the lines", "a\r\nb\r\nc\r\nd\r\ne\r\n",
       "A\r\nb\r\nc\r\nd\r\ne\r\n", "a\r\nb\r\nc\r\nd\r\nE\r\n", "A\r\nb\r\nc\r\nd\r\nE\r\n"},
      {"a lone carriage return is no line end", "a\rb\nc\nd\ne\n", "a\rB\nc\nd\ne\n",
       "a\rb\nc\nd\nE\n", "a\rB\nc\nd\nE\n"},
      {"no final line feed survives", "a\nb\nc\nd\ne", "A\nb\nc\nd\ne", "a\nb\nc\nd\nE",
       "A\nb\nc\nd\nE"},
      {"a final line feed added beside a distant edit", "a\nb\nc\nd\ne", "A\nb\nc\nd\ne",
       "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n"},
      {"both added different texts to an empty base", "", "x\n", "y\n", std::nullopt},
      {"both added the same text to an empty base", "", "x\n", "x\n", "x\n"},
      {"a NUL byte on our side", "a\nb\nc\nd\ne\n", "A\0\nb\nc\nd\ne\n"s, "a\nb\nc\nd\nE\n",
       std::nullopt},
      {"a NUL byte on their side", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", "a\nb\nc\nd\n\0E\n"s,
       std::nullopt},
      {"a NUL byte in the base", "a\0\nb\nc\nd\ne\n"s, "A\nb\nc\nd\ne\n"s, "a\0\nb\nc\nd\nE\n"s,
       std::nullopt},
      {"the same binary edit on both sides", "a\n", "\0b\n"s, "\0b\n"s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merged_text(c.base, c.ours, c.theirs), c.expected) << c.what;
  }
}

// Text whose conflict markers would otherwise be returned is never given back, whatever the
// sides hold.
TEST(MergeText, ConflictReturnsNoBytesEvenWhenMostOfTheTextMerges) {
  std::string base, ours, theirs;
  for (int i = 0; i < 200; ++i) base += "line " + std::to_string(i) + "\n";
  ours = base;
  theirs = base;
  ours.replace(ours.find("line 10\n"), 8, "ours 10\n");
  theirs.replace(theirs.find("line 150\n"), 9, "theirs 150\n");
  ours.replace(ours.find("line 100\n"), 9, "ours 100\n");
  theirs.replace(theirs.find("line 100\n"), 9, "theirs 100\n");
  EXPECT_EQ(merged_text(base, ours, theirs), std::nullopt);
}

TEST(LineSet, SplitsAtLineFeedsOnly) {
  struct Case {
    const char* text;
    std::set<std::string> pieces;
  };
  // The last text splits into b, a, b and two empty pieces, which collapse to three.
  const Case cases[] = {
      {"", {""}},         {"a", {"a"}},
      {"a\n", {"a", ""}}, {"a\r\nb\r\n", {"a\r", "b\r", ""}},
      {"a\rb", {"a\rb"}}, {"b\na\nb\n\n", {"a", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(line_set(codec::as_bytes(c.text)), c.pieces) << c.text;
}

TEST(LineSetContains, ComparesDistinctPiecesRegardlessOfOrder) {
  struct Case {
    const char* inner;
    const char* outer;
    bool contained;
  };
  // "a\nb\n" fails on size alone, three pieces against two. "a\r\nb" has two pieces like its
  // outer, so only the lookup of "a\r" rejects it.
  const Case cases[] = {
      {"a\nb", "b\na\nc", true},
      {"a\nb\n", "a\nb", false},  // the final line feed leaves an empty piece the outer lacks
      {"a\nb", "a\nb\n", true},
      {"a\na\na", "a", true},  // repeated pieces collapse
      {"a\nb\nc", "a\nb", false},
      {"a\r\nb", "a\nb", false},  // the carriage return is part of the piece
      {"a\nb", "a\nb\nc\nd", true},
      // The empty text is one empty piece: contained exactly where the outer has one.
      {"", "", true},
      {"", "\nx", true},
      {"", "x\n", true},
      {"", "x\n\ny", true},
      {"", "x", false},
      {"", "x\ny", false},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    // The quotes keep an empty text visible in the failure message.
    EXPECT_EQ(line_set_contains(codec::as_bytes(c.inner), codec::as_bytes(c.outer)), c.contained)
        << '"' << c.inner << "\" in \"" << c.outer << '"';
  }
}

}  // namespace
}  // namespace varn::core
