#pragma once
// The one line matcher of the program: a longest-common-subsequence match over whole lines,
// walked over the full table of the two texts with one fixed tie-break. Every line-by-line
// comparison (diff hunks, absorb, blame) goes through it, so its tie-breaking decides what every
// caller shows.
//
// The table's counts are held as bits and most of its rows are recomputed rather than kept, so
// memory stays small; the work still grows with the product of the two line counts, so every
// call names the largest table it will pay for, and a pair above it is answered with
// `LineMatchTooLarge`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varn::work {

// The diff's bound: a pair whose line-count product exceeds it is shown as too large to diff.
inline constexpr std::uint64_t kDiffLineProductBound = 8'000'000;

// The bound for callers that walk a path's history (blame, absorb). Far larger than the diff's,
// since such a caller has no other way to attribute a line (two 100,000-line texts pass), but
// still finite, so that a pair of enormous texts cannot hold a history walk for minutes. Counted
// over the table that is actually walked (after the common leading lines are set aside).
inline constexpr std::uint64_t kHistoryLineMatchBound = 10'000'000'000;

// Entry i is the index of the new line that old line i is matched with, or none.
using LineMatches = std::vector<std::optional<std::size_t>>;

// The pair needs a bigger table than the caller allowed; no line history can be drawn from it.
struct LineMatchTooLarge {
  std::uint64_t old_lines = 0;
  std::uint64_t new_lines = 0;
};

// True when a * b exceeds bound, also when the product does not fit in 64 bits.
bool line_product_exceeds(std::uint64_t a, std::uint64_t b, std::uint64_t bound);

// Matches `old_lines` against `new_lines`. With `ignore_whitespace` two lines are equal when
// they are equal after every Unicode white-space character is removed; otherwise they must be
// byte-identical. `cell_bound` limits the table: the common leading lines are matched without
// one (the result is the same), and when the remaining line counts multiply to more than the
// bound (or either side has 2^32 - 1 lines or more) the call is refused.
std::expected<LineMatches, LineMatchTooLarge> lcs_line_diff(std::span<const std::string> old_lines,
                                                            std::span<const std::string> new_lines,
                                                            bool ignore_whitespace,
                                                            std::uint64_t cell_bound);

// The matcher as the history walkers (blame, absorb) call it, bounded by
// kHistoryLineMatchBound. A refused pair has no usable line history: the caller attributes
// nothing through it and says so.
std::expected<LineMatches, LineMatchTooLarge> match_line_history(
    std::span<const std::string> old_lines, std::span<const std::string> new_lines,
    bool ignore_whitespace);

// The comparison key of a line under `ignore_whitespace`: the line without its Unicode
// White_Space characters. Invalid UTF-8 bytes stay as they are.
std::string strip_unicode_whitespace(std::string_view line);

}  // namespace varn::work
