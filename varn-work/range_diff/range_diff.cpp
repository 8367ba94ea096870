/*
 * Builds the range-diff report from two revision expressions. range_diff resolves both sides,
 * pairs their members through pair_series, then walks the entries once, rendering rows and
 * counting them as it goes. Only a pair of unequal versions needs a delta, and the status derived
 * from it decides whether a diff body follows the row. The header and count line are put in front
 * at the end, because the counts are known only after the walk. The first step that fails returns
 * its error, and the text gathered so far is dropped.
 */
#include "varn-work/range_diff/range_diff.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/compare/tree_diff.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/diff_stat.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work::range_diff {

namespace {

constexpr std::string_view kRangeEmptyEffect = "leave you comparing a series against nothing";

// The delta between two recorded versions: no working tree is read and nothing is written.
std::expected<Delta, CliError> range_pair_delta(Workspace& workspace, const codec::Oid& from,
                                                const codec::Oid& to) {
  // Both sides are named as recorded versions through SideSpec::at, so neither side of the
  // comparison stands for the files on disk.
  const ComparisonRequest request{
      .pathspec = {}, .left = SideSpec::at(from), .right = SideSpec::at(to)};
  auto comparison = capture_working_tree(workspace, request, WorkingSource::from_disk());
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  return version_diff(workspace, *comparison);
}

// Only kCounts selects the per-path statistics; every other value falls to the content view.
DiffView range_view(RenderMode mode) {
  return mode == RenderMode::kCounts ? DiffView::kStat : DiffView::kContent;
}

}  // namespace

// Input order is kept and each version yields one member, even without a change id, because
// pair_series derives the printed positions from these indexes.
std::vector<SeriesMember> series_members(const Workspace& workspace,
                                         const std::vector<codec::Oid>& versions) {
  std::vector<SeriesMember> members;
  members.reserve(versions.size());
  for (const codec::Oid& version : versions) {
    members.push_back(SeriesMember{workspace.engine.graph_change_id(version), version});
  }
  return members;
}

// The map covers every version of both sides, which is what lets range_diff look summaries up with
// at() and no check for a missing key.
std::map<codec::Oid, VersionSummary> version_summaries(const Workspace& workspace,
                                                       const std::vector<codec::Oid>& left,
                                                       const std::vector<codec::Oid>& right) {
  std::map<codec::Oid, VersionSummary> summaries;
  for (const std::vector<codec::Oid>* side : {&left, &right}) {
    for (const codec::Oid& version : *side) {
      // A version named on both sides is summarised once. The test comes before emplace because
      // the arguments, with their graph lookups, would be evaluated even for a key already
      // present.
      if (summaries.contains(version)) continue;
      summaries.emplace(version, summarize_version(workspace.engine.graph_description(version),
                                                   workspace.engine.graph_parents(version)));
    }
  }
  return summaries;
}

std::expected<std::string, CliError> range_diff(Workspace& workspace,
                                                std::string_view left_expression,
                                                std::string_view right_expression,
                                                RenderMode mode) {
  // The left side is resolved first, so when both expressions are bad the user sees the left one's
  // error.
  auto left = resolve_nonempty_revset(workspace, left_expression, kRangeEmptyEffect);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = resolve_nonempty_revset(workspace, right_expression, kRangeEmptyEffect);
  if (!right) return std::unexpected(std::move(right.error()));

  const std::map<codec::Oid, VersionSummary> summaries =
      version_summaries(workspace, *left, *right);
  const std::vector<PairEntry> entries =
      pair_series(series_members(workspace, *left), series_members(workspace, *right));

  std::string body;
  std::size_t pairs = 0;
  std::size_t left_only = 0;
  std::size_t right_only = 0;
  std::vector<std::string> skipped;
  for (const PairEntry& entry : entries) {
    if (const auto* only = std::get_if<LeftOnlyEntry>(&entry)) {
      ++left_only;
      body += render_unpaired_row(SeriesSide::kLeft, only->position, only->version,
                                  summaries.at(only->version).subject);
      if (auto warning = unpaired_warning(only->reason)) body += *warning;
      continue;
    }
    if (const auto* only = std::get_if<RightOnlyEntry>(&entry)) {
      ++right_only;
      body += render_unpaired_row(SeriesSide::kRight, only->position, only->version,
                                  summaries.at(only->version).subject);
      if (auto warning = unpaired_warning(only->reason)) body += *warning;
      continue;
    }
    // The two unpaired alternatives have already continued the loop, so the variant must hold a
    // PairedEntry here and std::get cannot throw.
    const PairedEntry& pair = std::get<PairedEntry>(entry);
    ++pairs;
    const VersionSummary& from = summaries.at(pair.left_version);
    const VersionSummary& to = summaries.at(pair.right_version);
    // Equal versions keep this status and never reach the delta computation.
    PairStatus status = PairStatus::kSameVersion;
    std::string rendered;
    if (pair.left_version != pair.right_version) {
      auto delta = range_pair_delta(workspace, pair.left_version, pair.right_version);
      if (!delta) return std::unexpected(std::move(delta.error()));
      // With three delta rows of which three are unreadable, the pair is kNotReadable and its id
      // goes to the closing note; with two of three unreadable it is kDiffers and the diff is
      // rendered.
      status = pair_status_of_delta(delta->rows.size(), delta->tally.unreadable, from.subject,
                                    to.subject);
      if (status == PairStatus::kNotReadable) skipped.push_back(short_change(pair.change));
      if (status == PairStatus::kDiffers) rendered = render_diff_output(*delta, range_view(mode));
    }
    body += render_range_row(pair, status, to.subject);
    // This also runs for a pair of equal versions, where both parent lists come from the same
    // summary and no warning results.
    if (auto warning =
            base_warning(pair.left_version, from.parents, pair.right_version, to.parents)) {
      body += *warning;
    }
    // The diff is appended only now so that it lands below the row and its base warning; the extra
    // newline sets it apart from the next row.
    if (status == PairStatus::kDiffers) {
      body += rendered;
      body += '\n';
    }
  }

  std::string report =
      report_header(left_expression, left->size(), right_expression, right->size());
  report += count_line(pairs, left_only, right_only);
  report += body;
  report += skipped_note(skipped);
  return report;
}

}  // namespace varn::work::range_diff
