/*
 * Turns a delta into patch text and sums up what that text leaves out. classify_patch_row decides
 * the fate of a row for both write_unified_diff and patch_fidelity_summary, so text and counts
 * agree. Rows to render go through write_block, which writes git-style headers and then the hunks,
 * while the others become named lines ahead of the diff. A missing final newline travels as a line
 * feed appended to the last line's text: mark_missing_final_newline sets it, the diff compares it,
 * and write_line turns it into the no-newline marker.
 */
#include "varn-work/render/unified_diff.hpp"

#include <fmt/format.h>

#include <array>

#include "varn-codec/invariant.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/render/path_rows.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/patch_format.hpp"
#include "varn-work/text/patch_path.hpp"
#include "varn-work/text/text.hpp"

namespace varn::work {

namespace {

namespace pf = patch_format;

// The position of a word fixes its slot in the counts and its place in omitted_by_kind. A kind
// word that classify_patch_row hands to omitted has to appear in this list, or
// patch_fidelity_summary reports a broken invariant for that row.
constexpr std::array<std::string_view, 7> kKindWords = {
    "missing", "burned", "embargoed", "sealed", "binary", "too-large", "no-line-delta"};

constexpr std::string_view kOmittedHeading =
    "omitted from the diff below — named here so that a path left out is never read as a path "
    "that did not change:\n";
constexpr std::string_view kUnchangedHeading =
    "not diffed below because the content did not change — named here so that a re-seal is "
    "never counted as something the reader could not see:\n";

PatchRowDisposition omitted(std::string reason, std::string_view kind_word) {
  return {PatchRowDisposition::Kind::kOmitted, std::move(reason), std::string(kind_word)};
}

// An empty side counts as clean, since it has no last line to mark, and the emptiness test also
// keeps back() off an empty buffer. Sides that are not readable count as clean too.
bool ends_unclean(const DeltaSide& side) {
  return side.kind == DeltaSide::Kind::kReadable && !side.bytes.empty() &&
         side.bytes.back() != '\n';
}

// Marks the last line of a side whose bytes do not end with a line feed; true when marked.
bool mark_missing_final_newline(const DeltaSide& side, std::vector<std::string>& lines) {
  if (!ends_unclean(side)) return false;
  if (lines.empty()) {
    varn::invariant_broken("a side that does not end clean has bytes, so it has a last line");
  }
  // Makes the line unequal to the same text on a side that ends properly: "three" becomes
  // "three\n" and no longer matches "three".
  lines.back().push_back('\n');
  return true;
}

void write_line(char mark, const std::string& line, std::string& out) {
  out.push_back(mark);
  // A trailing line feed here is the mark, not content, so it is written once to end the line, and
  // the marker follows on a line of its own.
  if (!line.empty() && line.back() == '\n') {
    out.append(line, 0, line.size() - 1);
    out += '\n';
    out += pf::kNoNewlineMarker;
    out += '\n';
  } else {
    out += line;
    out += '\n';
  }
}

const std::string& line_at(const std::vector<std::string>& lines, std::size_t index) {
  if (index >= lines.size()) varn::invariant_broken("a hunk line index lies inside its side");
  return lines[index];
}

void write_block(const DeltaRow& row, std::string& out) {
  const std::string new_path = codec::to_slash_path(row.change.path);
  const std::string old_path =
      row.change.old_path ? codec::to_slash_path(*row.change.old_path) : new_path;
  const DeltaClass cls = row.change.delta_class;
  out += fmt::format("{}{} {}\n", pf::kStanzaStart, quote_patch_path(pf::kOldPathPrefix, old_path),
                     quote_patch_path(pf::kNewPathPrefix, new_path));
  if (cls == DeltaClass::kAdded) out += fmt::format("{}{}\n", pf::kNewFileMode, pf::kFileMode);
  if (cls == DeltaClass::kDeleted)
    out += fmt::format("{}{}\n", pf::kDeletedFileMode, pf::kFileMode);
  if (is_rename(cls)) {
    out += fmt::format("{}{}\n", pf::kRenameFrom, quote_patch_path("", old_path));
    out += fmt::format("{}{}\n", pf::kRenameTo, quote_patch_path("", new_path));
  }
  const auto* lines_rung = std::get_if<LinesRung>(&row.rung);
  // A row without line content ends after its headers: an exact rename or an added empty file has
  // no hunks to write.
  if (!lines_rung) return;

  std::vector<std::string> old_lines = row.old_lines;
  std::vector<std::string> new_lines = row.new_lines;
  const bool old_marked = mark_missing_final_newline(row.old_side, old_lines);
  const bool new_marked = mark_missing_final_newline(row.new_side, new_lines);
  std::vector<Hunk> recomputed;
  const std::vector<Hunk>* hunks = &lines_rung->hunks;
  // The stored hunks may keep as context a last line that differs in its newline. For
  // "one\ntwo\nthree\n" against "one\n2\nthree" the marked texts are diffed again, so "three" is
  // removed and added back with the marker. If both sides are marked and end on the same text, it
  // still matches and stays context.
  if (old_marked || new_marked) {
    auto fresh = diff_edit_script(old_lines, new_lines);
    if (!fresh) varn::invariant_broken("a row drawn as lines lies within the line-diff bound");
    recomputed = std::move(*fresh);
    hunks = &recomputed;
  }

  out += fmt::format("{}{}\n", pf::kOldFileLine,
                     cls == DeltaClass::kAdded ? std::string(pf::kDevNull)
                                               : quote_patch_path(pf::kOldPathPrefix, old_path));
  out += fmt::format("{}{}\n", pf::kNewFileLine,
                     cls == DeltaClass::kDeleted ? std::string(pf::kDevNull)
                                                 : quote_patch_path(pf::kNewPathPrefix, new_path));
  for (const Hunk& h : *hunks) {
    out += fmt::format("{}{},{}{}{},{} @@\n", pf::kHunkOldRangeStart, h.old_start, h.old_count,
                       pf::kHunkNewRangeStart, h.new_start, h.new_count);
    for (const LineOp& op : h.entries) {
      switch (op.kind) {
        case LineOpKind::kKeep:
          // The index of a kept line counts old lines, as for kOld, while kNew counts new ones. A
          // kept line carries the same mark on both sides, so the old copy prints what the new one
          // would.
          write_line(' ', line_at(old_lines, op.index), out);
          break;
        case LineOpKind::kOld:
          write_line('-', line_at(old_lines, op.index), out);
          break;
        case LineOpKind::kNew:
          write_line('+', line_at(new_lines, op.index), out);
          break;
      }
    }
  }
}

}  // namespace

// The order of the tests decides which reason a row gets: what its rung says comes before the
// sealed flag, so a sealed binary row is reported as binary. A row that passes the tests is
// rendered.
PatchRowDisposition classify_patch_row(const DeltaRow& row) {
  if (const auto* u = std::get_if<UnreadableRung>(&row.rung)) {
    switch (u->reason) {
      case UnreadableRung::Reason::kMissing:
        return omitted("content is in neither tree", "missing");
      case UnreadableRung::Reason::kBurned:
        return omitted("content was burned — the bytes are gone by design (ADR 0038)", "burned");
      case UnreadableRung::Reason::kEmbargoed:
        return omitted(
            fmt::format("content is embargoed until {} ({}) — the key is withheld from everyone "
                        "until then, its author included (ADR 0007), so no grant opens it early",
                        u->reveal_at, format_utc_datetime(u->reveal_at)),
            "embargoed");
      case UnreadableRung::Reason::kSealed:
        return omitted("content not readable here — this identity holds no live key for it",
                       "sealed");
    }
  }
  // A rename with identical content must still reach write_block, because its header lines carry
  // the change of name.
  if (std::holds_alternative<IdenticalRung>(row.rung) && !is_rename(row.change.delta_class)) {
    return {PatchRowDisposition::Kind::kUnchanged,
            "content is byte-identical — only the seal moved",
            {}};
  }
  if (std::holds_alternative<BinaryRung>(row.rung)) {
    return omitted(fmt::format("binary content is never encoded into a patch — varn has no "
                               "binary-patch format ({} → {})",
                               side_size_text(row.old_side), side_size_text(row.new_side)),
                   "binary");
  }
  if (const auto* t = std::get_if<TooLargeRung>(&row.rung)) {
    return omitted(fmt::format("too large to diff line by line, so there are no hunks to carry "
                               "({} → {} lines)",
                               t->old_lines, t->new_lines),
                   "too-large");
  }
  // Looks at the stored hunks, which were diffed without end marks: "a\n" against "a" has none, so
  // the row stops here and does not reach the second diff in write_block.
  if (const auto* l = std::get_if<LinesRung>(&row.rung); l && l->hunks.empty()) {
    return omitted(
        "no line-level difference — a trailing newline or line ending changed, and a patch "
        "carries a path's ending on a line one of its hunks shows, so this row has no line to "
        "carry it; a bundle carries the bytes",
        "no-line-delta");
  }
  if (row.change.sealed) {
    return omitted("the key is not held here, and the path's own name is withheld with it",
                   "sealed");
  }
  return {};
}

std::string named_section(std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string out(heading);
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string write_unified_diff(const Delta& delta) {
  std::vector<std::string> omitted_rows;
  std::vector<std::string> unchanged_rows;
  // Blocks gather in their own buffer, since both named sections stand before them and are
  // complete once the loop ends.
  std::string body;
  for (const DeltaRow& row : delta.rows) {
    const PatchRowDisposition d = classify_patch_row(row);
    switch (d.kind) {
      case PatchRowDisposition::Kind::kOmitted:
        omitted_rows.push_back(render_path_row(row.change) + "   — " + d.reason);
        break;
      case PatchRowDisposition::Kind::kUnchanged:
        unchanged_rows.push_back(render_path_row(row.change) + "   — " + d.reason);
        break;
      case PatchRowDisposition::Kind::kRender:
        write_block(row, body);
        break;
    }
  }
  std::string out = named_section(kOmittedHeading, omitted_rows);
  out += named_section(kUnchangedHeading, unchanged_rows);
  out += body;
  // Closes the diff, so that the counts below are set apart from the last hunk.
  out += pf::kDiffEnd;
  out += '\n';
  out += render_disclosure_line(delta.tally);
  if (!omitted_rows.empty()) {
    out +=
        fmt::format("{} path{} omitted from the diff and named above, with the reason for each\n",
                    omitted_rows.size(), plural_s(omitted_rows.size()));
  }
  if (!unchanged_rows.empty()) {
    out += fmt::format(
        "{} path{} named above whose content did not change, so there is nothing to apply\n",
        unchanged_rows.size(), plural_s(unchanged_rows.size()));
  }
  return out;
}

PatchFidelity patch_fidelity_summary(const Delta& delta) {
  std::array<std::uint64_t, kKindWords.size()> counts{};
  PatchFidelity f;
  bool crlf = false;
  auto has_crlf = [](const DeltaSide& side) {
    if (side.kind != DeltaSide::Kind::kReadable) return false;
    // Comparing i + 1 with the size avoids subtracting one from an unsigned zero when the side is
    // empty.
    for (std::size_t i = 0; i + 1 < side.bytes.size(); ++i) {
      if (side.bytes[i] == '\r' && side.bytes[i + 1] == '\n') return true;
    }
    return false;
  };
  for (const DeltaRow& row : delta.rows) {
    const PatchRowDisposition d = classify_patch_row(row);
    if (d.kind == PatchRowDisposition::Kind::kOmitted) {
      std::size_t k = 0;
      while (k < kKindWords.size() && kKindWords[k] != d.kind_word) ++k;
      if (k == kKindWords.size())
        varn::invariant_broken("an omitted patch row carries a named kind");
      ++counts[k];
      ++f.omitted;
    } else if (d.kind == PatchRowDisposition::Kind::kUnchanged) {
      ++f.unchanged;
    } else if (has_crlf(row.old_side) || has_crlf(row.new_side)) {
      // Reached by rendered rows alone, since the two branches above take the rest; a CRLF in a
      // row that is merely named adds no note.
      crlf = true;
    }
  }
  for (std::size_t k = 0; k < kKindWords.size(); ++k) {
    if (counts[k] != 0) f.omitted_by_kind.emplace_back(std::string(kKindWords[k]), counts[k]);
  }
  if (crlf) f.lossy.emplace_back("crlf-normalized");
  return f;
}

}  // namespace varn::work
