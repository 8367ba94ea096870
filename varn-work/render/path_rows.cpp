/*
 * Turns path changes and their content differences into terminal text. render_content_view walks
 * the rows of a delta: render_path_row gives the heading, the row's rung picks the block under it,
 * and render_disclosure_line closes the text with the tally. The smaller functions supply the
 * words, marks and sizes those lines are made of. Received names and file lines pass through
 * cage_control_chars before they are appended, and a caller that prints path_label directly has to
 * do that itself.
 */
#include "varn-work/render/path_rows.hpp"

#include <fmt/format.h>

#include "varn-codec/invariant.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// Labels are padded to this width and one more blank follows, so a longer label pushes the
// visibility to the right but never touches it.
constexpr std::size_t kLabelWidth = 22;
constexpr std::string_view kIndent = "    ";

// The order of the tests matters. A sealed row gives only the tier word, without holders, even if
// it is also published; published then wins over the policy. An arrow appears only when an old
// policy exists and differs, as in "restricted=alice → restricted=alice,bob".
std::string visibility_text(const PathChange& c) {
  if (c.sealed) return std::string(tier_word(c.visibility));
  if (c.published) return "published";
  if (!c.old_visibility || *c.old_visibility == c.visibility) return policy_display(c.visibility);
  return policy_display(*c.old_visibility) + " → " + policy_display(c.visibility);
}

std::string unreadable_reason(const UnreadableRung& u) {
  switch (u.reason) {
    case UnreadableRung::Reason::kMissing:
      return "content is in neither tree";
    case UnreadableRung::Reason::kBurned:
      return "content was burned — the bytes are gone by design (ADR 0038)";
    case UnreadableRung::Reason::kEmbargoed:
      // The time is given both as the raw number and as a date: 1700000000 is followed by
      // 2023-11-14 22:13:20 UTC.
      return fmt::format(
          "content is embargoed until {} ({}) — the key is withheld from everyone until then, "
          "its author included (ADR 0007), so no grant opens it early",
          u.reveal_at, format_utc_datetime(u.reveal_at));
    case UnreadableRung::Reason::kSealed:
      return "content not readable here";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new reason is not handled.
  return {};
}

// Returns a reference because write_hunk_lines keeps the address of the line. The index is checked
// first, since subscripting a span does not check bounds itself.
const std::string& line_at(std::span<const std::string> lines, std::size_t index) {
  if (index >= lines.size()) varn::invariant_broken("a hunk line index lies inside its side");
  return lines[index];
}

}  // namespace

char class_mark(DeltaClass delta_class) {
  switch (delta_class) {
    case DeltaClass::kAdded:
      return '+';
    case DeltaClass::kModified:
      return 'M';
    case DeltaClass::kDeleted:
      return '-';
    case DeltaClass::kRenamed:
    // Both kinds of rename share the mark; render_path_row adds a suffix to tell the one with
    // changed content apart.
    case DeltaClass::kRenamedModified:
      return 'R';
  }
  return 'M';
}

std::string path_label(const PathChange& change) {
  std::string label = codec::to_slash_path(change.path);
  // A rename without a recorded old path falls back to the new path alone.
  if (is_rename(change.delta_class) && change.old_path) {
    label += " ← ";
    label += codec::to_slash_path(*change.old_path);
  }
  return label;
}

std::string short_address(const DeltaSide& side) {
  // An absent side has no object to point to, so it gets a word; sealed and burned sides still
  // show their address.
  if (side.kind == DeltaSide::Kind::kAbsent) return "absent";
  return render_detail::hex8(side.address.span()) + "…";
}

// Only a readable side has bytes to count, so the other kinds are named in place of a size.
std::string side_size_text(const DeltaSide& side) {
  switch (side.kind) {
    case DeltaSide::Kind::kReadable:
      return fmt::format("{} bytes", side.bytes.size());
    case DeltaSide::Kind::kSealed:
      return "sealed";
    case DeltaSide::Kind::kBurned:
      return "burned";
    case DeltaSide::Kind::kAbsent:
      return "absent";
  }
  return "absent";
}

std::string render_path_row(const PathChange& change) {
  // A sealed row never shows its name, only the start of its address.
  const std::string label = change.sealed ? render_detail::hex8(change.address.span()) + "…"
                                          : cage_control_chars(path_label(change));
  std::string row = "  ";
  row.push_back(class_mark(change.delta_class));
  row += "  ";
  // Padding comes after caging, so the width is measured on the text that is shown: "evil␛[2J␊" is
  // 9 columns wide and gets 13 blanks, plus the separator below.
  row += pad_right(label, kLabelWidth);
  row += ' ';
  // Holder names in the policy are received text too, so they are caged like the path.
  row += cage_control_chars(visibility_text(change));
  if (change.sealed) row += "   (sealed — no key)";
  if (change.delta_class == DeltaClass::kRenamedModified) row += "   (content also changed)";
  return row;
}

std::string render_path_rows(std::span<const PathChange> changes) {
  std::string out;
  for (const PathChange& c : changes) {
    out += render_path_row(c);
    out += '\n';
  }
  return out;
}

// An entry's index counts within one side: kept and removed lines index old_lines, added lines
// index new_lines. Both spans must therefore be the ones the hunk was computed from.
std::string write_hunk_lines(const Hunk& hunk, std::span<const std::string> old_lines,
                             std::span<const std::string> new_lines, std::string_view indent) {
  std::string out = fmt::format("{}@@ -{},{} +{},{} @@\n", indent, hunk.old_start, hunk.old_count,
                                hunk.new_start, hunk.new_count);
  for (const LineOp& op : hunk.entries) {
    char mark = ' ';
    const std::string* line = nullptr;
    switch (op.kind) {
      case LineOpKind::kKeep:
        line = &line_at(old_lines, op.index);
        break;
      case LineOpKind::kOld:
        mark = '-';
        line = &line_at(old_lines, op.index);
        break;
      case LineOpKind::kNew:
        mark = '+';
        line = &line_at(new_lines, op.index);
        break;
    }
    out += indent;
    out.push_back(mark);
    // A line with nothing to replace is appended directly, which spares building a caged copy.
    if (needs_caging(*line)) {
      out += cage_control_chars(*line);
    } else {
      out += *line;
    }
    out += '\n';
  }
  return out;
}

std::string render_content_view(const Delta& delta) {
  std::string out;
  for (const DeltaRow& row : delta.rows) {
    out += render_path_row(row.change);
    out += '\n';
    // Captures `out` by reference, so block lines land in the result in the order of the calls.
    auto block_line = [&](std::string_view text) {
      out += kIndent;
      out += text;
      out += '\n';
    };
    std::visit(
        [&](const auto& rung) {
          using R = std::decay_t<decltype(rung)>;
          if constexpr (std::is_same_v<R, IdenticalRung>) {
            // Equal content still makes a row when something around it changed: the path for a
            // rename, otherwise the seal.
            block_line(is_rename(row.change.delta_class)
                           ? "content is byte-identical — the key moved, not the object"
                           : "content is byte-identical — only the seal moved");
          } else if constexpr (std::is_same_v<R, EmptyRung>) {
            block_line(rung.added ? "empty file added" : "empty file removed");
          } else if constexpr (std::is_same_v<R, BinaryRung>) {
            block_line(fmt::format("binary files differ ({} → {})", side_size_text(row.old_side),
                                   side_size_text(row.new_side)));
          } else if constexpr (std::is_same_v<R, TooLargeRung>) {
            block_line(fmt::format(
                "files differ — too large to diff line by line ({} → {} lines, {} → {})",
                rung.old_lines, rung.new_lines, side_size_text(row.old_side),
                side_size_text(row.new_side)));
          } else if constexpr (std::is_same_v<R, LinesRung>) {
            // Text can differ without any hunk, for example "x\n" against "x", and without this
            // sentence the row would have an empty block.
            if (rung.hunks.empty()) {
              block_line("no line-level difference — a trailing newline or line ending changed");
            }
            for (const Hunk& h : rung.hunks) {
              out += write_hunk_lines(h, row.old_lines, row.new_lines, kIndent);
            }
          } else {
            // The last branch accepts just the unreadable rung, so adding a new rung type to the
            // variant stops the build here until it gets its own text.
            static_assert(std::is_same_v<R, UnreadableRung>);
            block_line(fmt::format("{} — {} → {}", unreadable_reason(rung),
                                   short_address(row.old_side), short_address(row.new_side)));
          }
        },
        row.rung);
    out += '\n';
  }
  // Added even for a delta without rows, whose whole text is then this one line.
  out += render_disclosure_line(delta.tally);
  return out;
}

// The restricted and embargoed counts are parts of the clear count, so they stand in brackets,
// which are left out when both are zero. Unreadable paths are counted separately: a tally of 3, 1,
// 0, 2 reads "3 paths rendered in the clear (1 restricted); 2 not readable here".
std::string render_disclosure_line(const DisclosureTally& tally) {
  std::string out =
      fmt::format("{} path{} rendered in the clear", tally.clear, plural_s(tally.clear));
  if (tally.restricted != 0 || tally.embargoed != 0) {
    out += " (";
    if (tally.restricted != 0) out += fmt::format("{} restricted", tally.restricted);
    if (tally.restricted != 0 && tally.embargoed != 0) out += ", ";
    if (tally.embargoed != 0) out += fmt::format("{} embargoed", tally.embargoed);
    out += ")";
  }
  if (tally.unreadable != 0) out += fmt::format("; {} not readable here", tally.unreadable);
  out += '\n';
  return out;
}

}  // namespace varn::work
