/*
 * Turns a difference into text for people, either as the stat view built here or by handing it to
 * the renderer of the chosen view. The stat view takes two passes: the first makes a label and a
 * detail for each row while adding to shared totals, the second aligns the rows once the widest
 * label is known. The totals line comes last because it needs the sums and the number of rows that
 * could not be counted by line.
 */
#include "varn-work/render/diff_stat.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-work/render/path_rows.hpp"
#include "varn-work/render/unified_diff.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::work {

// Picks the text by the kind of rung the row holds. No value means that the row's label stands
// alone; it does not mean that the row was left out of the totals.
std::optional<std::string> stat_detail(const DeltaRow& row, StatTotals& totals) {
  return std::visit(
      [&](const auto& rung) -> std::optional<std::string> {
        using R = std::decay_t<decltype(rung)>;
        if constexpr (std::is_same_v<R, UnreadableRung>) {
          // Counted before the reason is looked at, so a sealed row that returns no detail still
          // marks the totals as partial.
          ++totals.not_counted;
          switch (rung.reason) {
            case UnreadableRung::Reason::kMissing:
              return "in neither tree";
            case UnreadableRung::Reason::kBurned:
              return "burned — bytes gone (ADR 0038)";
            case UnreadableRung::Reason::kEmbargoed:
              return fmt::format("embargoed until {} — no grant opens it early (ADR 0007)",
                                 rung.reveal_at);
            case UnreadableRung::Reason::kSealed:
              if (row.change.sealed) return std::nullopt;
              return "sealed";
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<R, IdenticalRung>) {
          return is_rename(row.change.delta_class)
                     ? "content is byte-identical — the key moved, not the object"
                     : "content is byte-identical — only the seal moved";
        } else if constexpr (std::is_same_v<R, EmptyRung>) {
          return rung.added ? "empty file added" : "empty file removed";
        } else if constexpr (std::is_same_v<R, BinaryRung>) {
          ++totals.not_counted;
          return fmt::format("binary ({} → {})", side_size_text(row.old_side),
                             side_size_text(row.new_side));
        } else if constexpr (std::is_same_v<R, TooLargeRung>) {
          ++totals.not_counted;
          return fmt::format("too large to count ({} → {} lines)", rung.old_lines, rung.new_lines);
        } else {
          static_assert(std::is_same_v<R, LinesRung>);
          // Content differs here without any changed line, so the row adds nothing to the sums and
          // is not treated as uncounted either.
          if (rung.hunks.empty()) {
            return "no line change — a trailing newline or line ending changed";
          }
          const LineCounts c = count_hunk_lines(rung.hunks);
          totals.insertions += c.added;
          totals.deletions += c.deleted;
          return fmt::format("+{} -{}", c.added, c.deleted);
        }
      },
      row.rung);
}

// Keeps the order of the rows and adds to whatever the totals already hold, so the caller must
// start them at zero to get the sums of one difference.
std::vector<StatRow> collect_stat_rows(std::span<const DeltaRow> rows, StatTotals& totals) {
  std::vector<StatRow> out;
  out.reserve(rows.size());
  for (const DeltaRow& row : rows) {
    StatRow s;
    s.label = render_path_row(row.change);
    s.detail = stat_detail(row, totals);
    s.sealed = row.change.sealed;
    out.push_back(std::move(s));
  }
  return out;
}

std::string render_stat_view(const Delta& delta) {
  StatTotals totals;
  const std::vector<StatRow> rows = collect_stat_rows(delta.rows, totals);
  std::size_t width = 0;
  // Sealed rows and rows without a detail do not widen the column. A sealed row that does have a
  // detail, such as an embargoed one, is still padded to the width the others set.
  for (const StatRow& r : rows) {
    if (r.detail && !r.sealed) width = std::max(width, char_count(r.label));
  }
  std::string out;
  for (const StatRow& r : rows) {
    // Written without padding, so a bare label leaves no trailing spaces.
    if (!r.detail) {
      out += r.label;
      out += '\n';
      continue;
    }
    out += pad_right(r.label, width);
    out += "   ";
    out += *r.detail;
    out += '\n';
  }
  out += fmt::format("{} path{} changed, {} insertion{}, {} deletion{}", rows.size(),
                     plural_s(rows.size()), totals.insertions, plural_s(totals.insertions),
                     totals.deletions, plural_s(totals.deletions));
  if (totals.not_counted != 0) {
    out += fmt::format("; {} not line-counted, so the totals are partial", totals.not_counted);
  }
  out += '\n';
  return out;
}

std::string render_diff_output(const Delta& delta, DiffView view) {
  switch (view) {
    case DiffView::kContent:
      return render_content_view(delta);
    case DiffView::kStat:
      return render_stat_view(delta);
    case DiffView::kUnifiedDiff:
      return write_unified_diff(delta);
    // Path rows leave the switch for the loop below, while the other views return directly.
    case DiffView::kPathRows:
      break;
  }
  std::string out;
  for (const DeltaRow& row : delta.rows) {
    out += render_path_row(row.change);
    out += '\n';
  }
  return out;
}

}  // namespace varn::work
