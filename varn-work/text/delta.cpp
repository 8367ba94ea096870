#include "varn-work/text/delta.hpp"

namespace varn::work {

bool has_hunks(const ContentRung& rung) {
  const auto* lines = std::get_if<LinesRung>(&rung);
  return lines && !lines->hunks.empty();
}

DisclosureTally disclosure_tally(const std::vector<DeltaRow>& rows) {
  DisclosureTally t;
  for (const DeltaRow& row : rows) {
    if (std::holds_alternative<UnreadableRung>(row.rung)) {
      ++t.unreadable;
      continue;
    }
    if (!has_hunks(row.rung)) continue;
    ++t.clear;
    auto highest = row.change.visibility.tier();
    for (const auto* v : {&row.change.old_visibility, &row.from_visibility}) {
      if (*v && (*v)->tier() > highest) highest = (*v)->tier();
    }
    // Published content is a holder list naming the world, so it counts as restricted; this
    // store records it as internal content with the world among its recipients.
    if (row.change.published && highest < codec::Visibility::Tier::Restricted) {
      highest = codec::Visibility::Tier::Restricted;
    }
    if (highest == codec::Visibility::Tier::Restricted) ++t.restricted;
    if (highest == codec::Visibility::Tier::Embargoed) ++t.embargoed;
  }
  return t;
}

LineCounts count_hunk_lines(const std::vector<Hunk>& hunks) {
  LineCounts c;
  for (const Hunk& h : hunks) {
    for (const LineOp& op : h.entries) {
      if (op.kind == LineOpKind::kNew) ++c.added;
      if (op.kind == LineOpKind::kOld) ++c.deleted;
    }
  }
  return c;
}

}  // namespace varn::work
