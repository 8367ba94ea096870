/*
 * Prints a whole log, either as plain sections or with a commit graph at the left. Both start with
 * the same note when the history has several heads; then the graph path gathers all lists into one
 * drawing order, lays out the gutter and joins it to the header lines, while the plain path prints
 * list after list. Entries are handled as pointers into the listing, which must stay unchanged
 * during the call. The layout expects children before their parents, so a reversed graph is drawn
 * the normal way and turned over afterwards.
 */
#include "varn-work/render/log_listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "varn-codec/invariant.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::work {

namespace {

// The cap is applied before the reversal, so a reversed view shows the same entries as the normal
// one: a cap of 2 on c, b, a gives b, c. The comparison is made in 64 bits, so a huge cap is not
// shortened by the cast. A cap of 0 gives an empty list.
std::vector<const LogEntry*> capped(const std::vector<LogEntry>& list, const LogDisplay& display,
                                    bool allow_reverse) {
  std::size_t n = list.size();
  if (display.cap) n = static_cast<std::size_t>(std::min<std::uint64_t>(*display.cap, n));
  std::vector<const LogEntry*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(&list[i]);
  if (allow_reverse && display.reverse) std::reverse(out.begin(), out.end());
  return out;
}

std::string header_row() {
  return format_header_columns("change", "version", "when", "message", "vis", "author");
}

std::string head_line(std::size_t index, const codec::Oid& head) {
  return fmt::format("head {} — {}\n", index, render_detail::hex8(head.span()));
}

struct GraphLine {
  std::optional<std::size_t> entry;  // a node line; none for a connector line
  std::string gutter;
};

// Cut at the gutter limit, trailing blanks removed.
std::string trimmed(std::string chars, std::size_t limit) {
  std::size_t end = std::min(chars.size(), limit);
  while (end > 0 && chars[end - 1] == ' ') --end;
  chars.resize(end);
  return chars;
}

// Lays the drawn entries into columns and returns one node line per entry and the connector
// lines between them, in drawing order.
std::vector<GraphLine> draw_graph(const std::vector<const LogEntry*>& drawn, std::size_t limit) {
  // Where each version stands in the drawing. If a version is listed twice the first place wins; a
  // parent not found here has no node to lead to.
  std::unordered_map<codec::Oid, std::size_t> position;
  for (std::size_t i = 0; i < drawn.size(); ++i) position.try_emplace(drawn[i]->version, i);

  // Slot i names the version expected next in that column, or is empty when the column is free.
  // Children reserve a slot for their parents, and the slot is released when that version is
  // drawn.
  std::vector<std::optional<codec::Oid>> columns;
  std::vector<GraphLine> lines;
  auto column_of = [&](const codec::Oid& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == id) return i;
    }
    return std::nullopt;
  };
  auto first_empty_from = [&](std::size_t from) {
    std::size_t i = from;
    while (i < columns.size() && columns[i]) ++i;
    return i;
  };

  for (std::size_t e = 0; e < drawn.size(); ++e) {
    const LogEntry& entry = *drawn[e];
    // Drawn parents without repeats, in recorded order. However many others are missing, they set
    // one flag and share one "~".
    std::vector<std::size_t> parents;
    bool elided = false;
    for (const codec::Oid& p : entry.parents) {
      const auto it = position.find(p);
      if (it == position.end()) {
        elided = true;
      } else if (std::find(parents.begin(), parents.end(), it->second) == parents.end()) {
        parents.push_back(it->second);
      }
    }

    // A version some child is waiting for takes the reserved column. A head has none and takes the
    // leftmost free one, or a new one at the right.
    std::size_t c = 0;
    if (auto held = column_of(entry.version)) {
      c = *held;
    } else {
      c = first_empty_from(0);
      if (c == columns.size()) columns.emplace_back();
      columns[c] = entry.version;
    }

    // Each column is two characters wide: its line stands at 2 * i, and the odd position after it
    // is left for the slanted strokes of connector lines.
    std::string node(2 * columns.size(), ' ');
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i]) node[2 * i] = '|';
    }
    node[2 * c] = '*';
    lines.push_back({e, trimmed(std::move(node), limit)});

    // Freed before the parents are placed, so that the first of them can continue straight down in
    // the same column.
    columns[c].reset();
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    std::vector<std::size_t> new_columns;
    std::size_t n = c + 1;
    for (std::size_t k = 0; k < parents.size(); ++k) {
      const codec::Oid& p = drawn[parents[k]]->version;
      // The parent is already awaited by another child. If it waits further right and column c is
      // still free, it is pulled over to c, which keeps the graph narrow: from column 2 to 0, the
      // edge (2, 0) draws "/" at positions 3 and 1. Otherwise it stays, and the node's own line
      // runs to it.
      if (auto j = column_of(p)) {
        if (*j <= c || columns[c]) {
          edges.emplace_back(c, *j);
        } else {
          columns[*j].reset();
          columns[c] = p;
          edges.emplace_back(*j, c);
        }
      } else if (k == 0) {
        columns[c] = p;
        edges.emplace_back(c, c);
      } else {
        if (n > columns.size()) varn::invariant_broken("a new graph column lies inside the gutter");
        if (n < columns.size() && !columns[n]) {
          columns[n] = p;
        } else {
          // The neighbour is in use, so a column is squeezed in and all further right move by one.
          // With P and X in columns 0 and 1, a second parent Q gives P, Q, X. Targets and new
          // columns recorded earlier have to move too, or their strokes would end in the wrong
          // place.
          columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(n), p);
          for (auto& edge : edges) {
            if (edge.second >= n) ++edge.second;
          }
          for (auto& col : new_columns) {
            if (col >= n) ++col;
          }
        }
        new_columns.push_back(n);
        edges.emplace_back(c, n);
        ++n;
      }
    }

    // Looked up after all parents are placed, so the "~" cannot land on a live column. Without any
    // drawn parent that is usually the node's own column.
    const std::size_t t = elided ? first_empty_from(c) : 0;
    while (!columns.empty() && !columns.back()) columns.pop_back();
    // Lines that only go straight down need no row between two nodes. This also holds for an entry
    // with no parents, where there are no edges at all.
    const bool straight = std::all_of(edges.begin(), edges.end(),
                                      [](const auto& edge) { return edge.first == edge.second; });
    if (!elided && straight) continue;
    // Columns just removed at the right end may still be the start or end of a stroke, so the row
    // has to reach at least that far.
    std::size_t w = std::max(columns.size(), c + 1);
    for (const auto& [a, b] : edges) w = std::max(w, std::max(a, b) + 1);
    if (elided) w = std::max(w, t + 1);
    std::string connector(2 * w, ' ');
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // A new column gets no bar in this row, because the stroke leading to it is what shows its
      // start. A plain merge therefore reads "|\" and not "|\|".
      if (columns[i] && std::find(new_columns.begin(), new_columns.end(), i) == new_columns.end()) {
        connector[2 * i] = '|';
      }
    }
    for (const auto& [a, b] : edges) {
      if (b > a) {
        for (std::size_t pos = 2 * a + 1; pos <= 2 * b - 1; pos += 2) connector[pos] = '\\';
      } else if (b < a) {
        for (std::size_t pos = 2 * b + 1; pos <= 2 * a - 1; pos += 2) connector[pos] = '/';
      }
    }
    // With the first parent below the node in column 0 and the free column at 1, this gives "|\~".
    if (elided) {
      for (std::size_t pos = 2 * c + 1; pos + 1 <= 2 * t; pos += 2) connector[pos] = '\\';
      connector[2 * t] = '~';
    }
    lines.push_back({std::nullopt, trimmed(std::move(connector), limit)});
  }
  return lines;
}

std::string graph_layout(const LogListing& listing, const LogDisplay& display,
                         const LogListingContext& context) {
  // Never reversed at this point, whatever the display asks for. The cap counts per list, so a
  // diverged log can show more entries than the cap.
  std::vector<const LogEntry*> drawn = capped(listing.rows, display, false);
  if (listing.diverged) {
    const DivergedListing& d = *listing.diverged;
    auto add = [&](const std::vector<LogEntry>& list) {
      for (const LogEntry* e : capped(list, display, false)) drawn.push_back(e);
    };
    // Shared history goes last, because the sections above it hold its descendants, and draw_graph
    // needs them first.
    add(d.superseded);
    for (const auto& section : d.sections) add(section);
    add(d.shared);
  }
  std::vector<GraphLine> lines = draw_graph(drawn, context.gutter_limit);
  // Turning the finished lines over is enough, as their entry indexes still point into drawn. The
  // slashes are swapped because a stroke seen upside down leans the other way.
  if (display.reverse) {
    std::reverse(lines.begin(), lines.end());
    for (GraphLine& l : lines) {
      for (char& ch : l.gutter) {
        if (ch == '\\') {
          ch = '/';
        } else if (ch == '/') {
          ch = '\\';
        }
      }
    }
  }
  // The widest gutter sets the start of the text for all rows. Counting bytes is right here, since
  // the gutter is plain ASCII.
  std::size_t width = 0;
  for (const GraphLine& l : lines) width = std::max(width, l.gutter.size());
  const std::string blank_gutter(width, ' ');

  std::string out;
  if (listing.diverged) {
    for (std::size_t i = 0; i < listing.diverged->heads.size(); ++i) {
      out += head_line(i + 1, listing.diverged->heads[i]);
    }
    out += '\n';
  }
  if (!display.oneline) out += blank_gutter + "  " + header_row() + "\n";
  for (const GraphLine& l : lines) {
    if (!l.entry) {
      out += l.gutter;
      out += '\n';
      continue;
    }
    const auto entry_lines = change_header_lines(*drawn[*l.entry], listing.marked_ids,
                                                 display.oneline, context.author_of);
    // Only the first line of an entry carries the gutter; its attestations are padded to the same
    // width. They are made after the reversal, so they stay below their header in both directions.
    for (std::size_t i = 0; i < entry_lines.size(); ++i) {
      const std::string gutter = i == 0 ? l.gutter : std::string();
      out += text_from_chars(pad_right(gutter, width) + "  " + entry_lines[i]);
      out += '\n';
    }
  }
  // The working change has no node in the graph and is printed last, behind an empty gutter, in
  // either direction.
  if (!listing.diverged && listing.working) {
    out += blank_gutter + "  " +
           working_change_header(*listing.working, listing.marked_ids, display.oneline,
                                 context.working_author) +
           "\n";
  }
  return out;
}

}  // namespace

std::string render_log_listing(const LogListing& listing, const LogDisplay& display,
                               const LogListingContext& context) {
  const std::string header_line = display.oneline ? std::string() : header_row() + "\n";
  // Used for the plain form only, so here the reversal is allowed. It works inside each list and
  // does not change the order of the sections.
  auto entries = [&](const std::vector<LogEntry>& list, std::string& out) {
    for (const LogEntry* e : capped(list, display, true)) {
      write_change_header(*e, listing.marked_ids, display.oneline, context.author_of, out);
    }
  };

  std::string out;
  if (listing.diverged) {
    const std::size_t heads = listing.diverged->heads.size();
    if (listing.working && context.divergence_note) {
      out += fmt::format(
          "{} heads — diverged; the working change in the way is not yours to sign.\n{}\n", heads,
          *context.divergence_note);
    } else {
      std::string hint;
      // Only a merge asked for by name takes in another history; with nothing else standing,
      // converging or pulling would leave the listing as it is.
      if (context.unrelated.size() + 1 < heads) {
        // One head is this line itself, so more than unrelated + 1 heads means that something is
        // left to converge. Three heads with one unrelated get both hints; two heads with one
        // unrelated get only the merge hint.
        if (listing.working) {
          hint = context.pull_hint ? "finalize (`varn new`) then run `varn pull` to converge"
                                   : "finalize (`varn new`) then run `varn converge`";
        } else {
          hint = context.pull_hint ? "run `varn pull` to converge" : "run `varn converge`";
        }
      }
      if (!context.unrelated.empty()) {
        if (!hint.empty()) hint += "; ";
        if (context.unrelated.size() == 1) {
          const std::string shown = render_detail::hex8(context.unrelated.front().span());
          hint += fmt::format(
              "head {0} shares no ancestor with this line — `varn merge {0}` folds it in if that "
              "history belongs here",
              shown);
        } else {
          std::string shown;
          for (const codec::Oid& head : context.unrelated) {
            if (!shown.empty()) shown += ", ";
            shown += render_detail::hex8(head.span());
          }
          hint += fmt::format(
              "heads {} share no ancestor with this line — `varn merge <head>` folds one in if "
              "that history belongs here",
              shown);
        }
      }
      out += fmt::format("{} heads — diverged; {}\n", heads, hint);
    }
  }
  if (display.graph) return out + graph_layout(listing, display, context);

  if (listing.diverged) {
    const DivergedListing& d = *listing.diverged;
    // The loop below uses one index for both vectors, and a missing section would be read past the
    // end. The graph walks the sections on their own and has returned before this point.
    if (d.sections.size() < d.heads.size()) {
      varn::invariant_broken("a diverged listing carries one section per head");
    }
    for (std::size_t i = 0; i < d.heads.size(); ++i) {
      out += '\n';
      out += head_line(i + 1, d.heads[i]);
      out += header_line;
      entries(d.sections[i], out);
    }
    // Tested on the full list, not the capped one, so with a cap of 0 the title still tells that
    // there is shared history.
    if (!d.shared.empty()) {
      out += "\nshared history\n";
      out += header_line;
      entries(d.shared, out);
    }
    if (!d.superseded.empty()) {
      out += "\nbehind a superseded tip — live changes no head above reaches (ADR 0032)\n";
      out += header_line;
      entries(d.superseded, out);
    }
    return out;
  }

  out += header_line;
  entries(listing.rows, out);
  // Comes after the rows even when they are reversed. In a diverged listing it is not printed as a
  // line and only changes the wording of the note at the top.
  if (listing.working) {
    out += working_change_header(*listing.working, listing.marked_ids, display.oneline,
                                 context.working_author);
    out += '\n';
  }
  return out;
}

}  // namespace varn::work
