#pragma once
// How content becomes lines, and how a line match becomes an edit script and unified-diff hunks.
// The diff views, the patch writer and interactive selection all read these hunks, so a change
// here changes every rendering of a difference.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/text/textdiff.hpp"

namespace varn::work {

// Splits content into lines: invalid UTF-8 becomes U+FFFD, lines end at each line feed, a
// carriage return right before a line feed belongs to neither line, and the text after the last
// line feed is a line only when it is not empty.
std::vector<std::string> split_lines(std::span<const std::uint8_t> bytes);
std::vector<std::string> split_lines(std::string_view text);

enum class LineOpKind : std::uint8_t {
  kKeep = 0,  // on both sides; the index is the old one
  kOld = 1,   // only on the old side (a deletion)
  kNew = 2,   // only on the new side (an insertion); the index is the new one
};

struct LineOp {
  LineOpKind kind = LineOpKind::kKeep;
  std::size_t index = 0;
  friend bool operator==(const LineOp&, const LineOp&) = default;
};

// One stretch of the edit script with its unified-diff header numbers. A start is 1-based; a
// side whose count is 0 has as its start the number of lines before the hunk.
struct Hunk {
  std::vector<LineOp> entries;
  std::uint64_t old_start = 0;
  std::uint64_t old_count = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_count = 0;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

// Lays a match out as keep / old / new operations; within each gap between kept lines all
// deletions stand before all insertions.
std::vector<LineOp> edit_script(const LineMatches& matches, std::size_t new_count);

// Groups changed operations at most six kept lines apart and widens each group by three lines
// of context on both sides.
std::vector<Hunk> group_into_hunks(std::span<const LineOp> script);

// The hunks of the line diff between two texts. Refused when the line-count product exceeds
// the diff's bound; such a pair is shown as too large rather than diffed.
std::expected<std::vector<Hunk>, LineMatchTooLarge> diff_edit_script(
    std::span<const std::string> old_lines, std::span<const std::string> new_lines);

}  // namespace varn::work
