/*
 * Works out how far the two sides of a path can be compared and packs the outcome into a row.
 * compare_contents tries its cases in a fixed order and returns at the first that applies, so each
 * later step may rely on what the earlier ones ruled out. When a side is burned or sealed,
 * unreadable_rung weighs both sides and picks the reason to report. file_diff_entry runs the
 * comparison and then takes over the inputs.
 */
#include "varn-work/text/path_compare.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "varn-codec/utf8.hpp"
#include "varn-work/text/hunks.hpp"
#include "varn-work/text/textdiff.hpp"

namespace varn::work {

namespace {

using Kind = DeltaSide::Kind;
using Reason = UnreadableRung::Reason;

bool side_unreadable(const DeltaSide& side) {
  return side.kind == Kind::kSealed || side.kind == Kind::kBurned;
}

bool is_text(std::span<const std::uint8_t> bytes) {
  // A zero byte is valid UTF-8, so it needs its own test; empty bytes pass both.
  return std::ranges::find(bytes, std::uint8_t{0}) == bytes.end() &&
         !codec::find_utf8_fault(bytes).has_value();
}

// The rung one side stops on, if any: burned, or sealed read as embargoed while the governing
// embargo still runs.
std::optional<UnreadableRung> side_rung(const DeltaSide& side, const codec::Visibility& governing,
                                        std::uint64_t now) {
  if (side.kind == Kind::kBurned) return UnreadableRung{Reason::kBurned, 0};
  if (side.kind != Kind::kSealed) return std::nullopt;
  // The reveal time must be strictly later: with now at 100, 101 gives embargoed and 100 falls
  // through to sealed.
  if (governing.is_embargoed() && governing.reveal_at() > now) {
    return UnreadableRung{Reason::kEmbargoed, governing.reveal_at()};
  }
  return UnreadableRung{Reason::kSealed, 0};
}

}  // namespace

UnreadableRung unreadable_rung(const DeltaSide& old_side, const DeltaSide& new_side,
                               const PathChange& change,
                               const std::optional<codec::Visibility>& from_visibility,
                               std::uint64_t now) {
  // value_or returns by value, so the conditional makes a temporary, which this reference keeps
  // alive until the function returns.
  const codec::Visibility& old_governing =
      from_visibility ? *from_visibility : change.old_visibility.value_or(change.visibility);
  const auto old_rung = side_rung(old_side, old_governing, now);
  const auto new_rung = side_rung(new_side, change.visibility, now);
  // Precedence rests on the order of Reason's enumerators, the smaller winning; the strict
  // comparison leaves a tie to the old side.
  if (old_rung && new_rung) return new_rung->reason < old_rung->reason ? *new_rung : *old_rung;
  if (old_rung) return *old_rung;
  if (new_rung) return *new_rung;
  return UnreadableRung{Reason::kSealed, 0};
}

ContentComparison compare_contents(const PathChange& change, const DeltaSide& old_side,
                                   const DeltaSide& new_side,
                                   const std::optional<codec::Visibility>& from_visibility,
                                   std::uint64_t now) {
  // This must come before any look at the bytes, or a sealed side could be taken for empty or
  // identical content.
  if (side_unreadable(old_side) || side_unreadable(new_side)) {
    return {unreadable_rung(old_side, new_side, change, from_visibility, now), {}, {}};
  }
  const bool old_absent = old_side.kind == Kind::kAbsent;
  const bool new_absent = new_side.kind == Kind::kAbsent;
  if (old_absent && !new_absent && new_side.bytes.empty()) return {EmptyRung{true}, {}, {}};
  if (!old_absent) {
    // Bytes decide, not addresses. Two empty files end here, while an empty file that gains text
    // goes on to the line comparison.
    if (!new_absent && new_side.bytes == old_side.bytes) return {IdenticalRung{}, {}, {}};
    if (new_absent && old_side.bytes.empty()) return {EmptyRung{false}, {}, {}};
  }
  // An absent side has no bytes and reads as empty text from here on.
  if (!is_text(old_side.bytes) || !is_text(new_side.bytes)) {
    return {BinaryRung{}, {}, {}};
  }
  std::vector<std::string> old_lines = split_lines(old_side.bytes);
  std::vector<std::string> new_lines = split_lines(new_side.bytes);
  // The bound is on the product of the line counts and is checked before the diff, so an oversized
  // pair costs only the splitting.
  if (line_product_exceeds(old_lines.size(), new_lines.size(), kDiffLineProductBound)) {
    return {TooLargeRung{old_lines.size(), new_lines.size()}, {}, {}};
  }
  auto hunks = diff_edit_script(old_lines, new_lines);
  // The diff may still give up within the bound; that is reported as too large as well.
  if (!hunks) return {TooLargeRung{old_lines.size(), new_lines.size()}, {}, {}};
  return {LinesRung{std::move(*hunks)}, std::move(old_lines), std::move(new_lines)};
}

DeltaRow file_diff_entry(PathChange change, DeltaSide old_side, DeltaSide new_side,
                         std::optional<codec::Visibility> from_visibility, std::uint64_t now) {
  // The comparison borrows the inputs, so it has to finish before the moves below empty them.
  ContentComparison compared = compare_contents(change, old_side, new_side, from_visibility, now);
  DeltaRow row;
  row.change = std::move(change);
  row.from_visibility = std::move(from_visibility);
  row.old_side = std::move(old_side);
  row.new_side = std::move(new_side);
  row.rung = std::move(compared.rung);
  row.old_lines = std::move(compared.old_lines);
  row.new_lines = std::move(compared.new_lines);
  return row;
}

}  // namespace varn::work
