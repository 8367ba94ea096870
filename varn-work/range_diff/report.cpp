/*
 * Turns pairing results into the text of the report, working only on the values passed in. Paired
 * and unpaired rows both go through range_row_text, so they share one column layout and one
 * treatment of subjects. pair_status_of_delta chooses the status of two different versions and
 * status_word gives the word printed for it. Warnings are optional strings, absent when there is
 * nothing to qualify. Each piece carries its own line breaks, so the caller can simply append them
 * in order.
 */
#include "varn-work/range_diff/report.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "varn-work/position/selectors.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work::range_diff {

namespace {

// Stands in for a missing position, change id or parent. It is one character but three bytes, so
// columns holding it must be padded by characters.
constexpr std::string_view kRangeAbsent = "—";

// The status width of 12 is exactly that of the longest words, such as "same version" and "not
// readable". Two short versions of 8 characters joined by " → " take 19 of the 21 in the versions
// column, and an unpaired row pads its single version to the same width so that subjects line up.
// The subject comes last and needs no padding.
std::string range_row_text(std::string_view position, std::string_view status,
                           std::string_view change, std::string_view versions,
                           std::string_view subject) {
  std::string row = "  ";
  row += pad_right(position, 7);
  row += ' ';
  row += pad_right(status, 12);
  row += "  ";
  row += pad_right(change, 8);
  row += "  ";
  row += pad_right(versions, 21);
  row += "  ";
  // Every subject passes through here, so control characters in a recorded description cannot act
  // on the terminal from either kind of row.
  row += cage_control_chars(subject);
  row += '\n';
  return row;
}

bool range_lists(const std::vector<codec::Oid>& parents, const codec::Oid& version) {
  return std::find(parents.begin(), parents.end(), version) != parents.end();
}

std::string range_first_parent(const std::vector<codec::Oid>& parents) {
  return parents.empty() ? std::string(kRangeAbsent) : short_version(parents.front());
}

}  // namespace

// The switch has no default, so a compiler can point out an enumerator added without a word; the
// return after it only serves values outside the enumeration. A word longer than 12 characters
// would push the later columns to the right.
std::string_view status_word(PairStatus status) {
  switch (status) {
    case PairStatus::kSameVersion:
      return "same version";
    case PairStatus::kSameContent:
      return "same content";
    case PairStatus::kMessageOnly:
      return "message only";
    case PairStatus::kDiffers:
      return "differs";
    case PairStatus::kNotReadable:
      return "not readable";
    case PairStatus::kLeftOnly:
      return "left only";
    case PairStatus::kRightOnly:
      return "right only";
  }
  return "differs";
}

VersionSummary summarize_version(const std::optional<std::string>& description,
                                 std::vector<codec::Oid> parents) {
  VersionSummary summary;
  // The first line is copied into the summary, which therefore does not depend on the description
  // staying alive.
  if (description) summary.subject = std::string(first_line(*description));
  summary.parents = std::move(parents);
  return summary;
}

PairStatus pair_status_of_delta(std::size_t rows, std::size_t unreadable_rows,
                                std::string_view left_subject, std::string_view right_subject) {
  // The row count has to be tested first: an empty delta has 0 unreadable of 0 rows, and the
  // equality alone would call it not readable. Two of two gives kNotReadable, one of two kDiffers,
  // and no rows leaves the decision to the subjects.
  if (rows > 0) return unreadable_rows == rows ? PairStatus::kNotReadable : PairStatus::kDiffers;
  return left_subject == right_subject ? PairStatus::kSameContent : PairStatus::kMessageOnly;
}

std::string render_range_row(const PairedEntry& pair, PairStatus status,
                             std::string_view right_subject) {
  return range_row_text(
      fmt::format("{}→{}", pair.left_position, pair.right_position), status_word(status),
      short_change(pair.change),
      fmt::format("{} → {}", short_version(pair.left_version), short_version(pair.right_version)),
      right_subject);
}

// The dash takes the place of the absent side: position 4 on the left prints "4→—", position 1 on
// the right "—→1". The change column shows a dash whether or not the version has an id.
std::string render_unpaired_row(SeriesSide side, std::size_t position, const codec::Oid& version,
                                std::string_view subject) {
  const bool left = side == SeriesSide::kLeft;
  const std::string position_text = left ? fmt::format("{}→{}", position, kRangeAbsent)
                                         : fmt::format("{}→{}", kRangeAbsent, position);
  return range_row_text(position_text,
                        status_word(left ? PairStatus::kLeftOnly : PairStatus::kRightOnly),
                        kRangeAbsent, short_version(version), subject);
}

std::optional<std::string> unpaired_warning(UnpairedReason reason) {
  switch (reason) {
    case UnpairedReason::kNone:
      return std::nullopt;
    case UnpairedReason::kNoChangeId:
      return std::string(
          "      ⚠ it records no durable change id (a legacy or git-bridge-ingested change, ADR "
          "0028/0029), so nothing can pair with it — not even the same work on the other side\n");
    case UnpairedReason::kDivergentSurplus:
      return std::string(
          "      ⚠ the handle is on both sides, but this side records more versions of it than "
          "the other — a divergent change, whose versions pair in order\n");
  }
  return std::nullopt;
}

std::optional<std::string> base_warning(const codec::Oid& left_version,
                                        const std::vector<codec::Oid>& left_parents,
                                        const codec::Oid& right_version,
                                        const std::vector<codec::Oid>& right_parents) {
  // Parent lists are compared element by element, so order counts. The two lookups catch a version
  // that is itself a parent of the other, as when neighbours in one stack are paired.
  if (left_parents == right_parents || range_lists(right_parents, left_version) ||
      range_lists(left_parents, right_version)) {
    return std::nullopt;
  }
  return fmt::format(
      "      ⚠ the two versions sit on different bases ({} vs {}), so what follows is the base "
      "move as well as the rework — `varn diff` between those two bases is the base move on its "
      "own\n",
      range_first_parent(left_parents), range_first_parent(right_parents));
}

std::string report_header(std::string_view left_expression, std::size_t left_members,
                          std::string_view right_expression, std::size_t right_members) {
  return fmt::format("left  {} — {} change{}\nright {} — {} change{}\n", left_expression,
                     left_members, plural_s(left_members), right_expression, right_members,
                     plural_s(right_members));
}

// The second newline leaves a blank line between the counts and the first row.
std::string count_line(std::size_t pairs, std::size_t left_only, std::size_t right_only) {
  return fmt::format("{} paired, {} on the left only, {} on the right only\n\n", pairs, left_only,
                     right_only);
}

std::string skipped_note(const std::vector<std::string>& skipped_changes) {
  // The caller appends the note unconditionally, so an empty list must give empty text without the
  // leading newline.
  if (skipped_changes.empty()) return {};
  const std::size_t count = skipped_changes.size();
  return fmt::format(
      "\n{} pair{} skipped — every path that moved in {} is sealed, embargoed or burned for this "
      "identity, so there is nothing to compare: {}\n",
      count, plural_s(count), count == 1 ? "it" : "them",
      render_detail::join(skipped_changes, ", "));
}

}  // namespace varn::work::range_diff
