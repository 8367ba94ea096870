/*
 * Builds the lines for one change, finished or still being worked on, from already loaded data.
 * The full and the one-line form share the same handle and time texts, then go through
 * format_header_columns or one_line, which pad the columns and strip blanks at the end. Subjects
 * and author names are caged before padding, so the widths are counted on what is really shown.
 * Callers that draw a gutter take the lines as a vector; the others let write_change_header append
 * them to a string.
 */
#include "varn-work/render/log_header.hpp"

#include <fmt/format.h>

#include "varn-work/render/reports.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kDash = "—";

// A subject arrives with the change from whoever wrote it: its line breaks are kept (the full
// form prints a subject whole), every other control character is caged.
std::string shown_subject(std::string_view subject) {
  // Walks the subject line by line, cages each piece and puts the line feed back between them. For
  // "a\nb" that is a, the break, then b; a subject ending in a line feed keeps it, since the last
  // piece is then empty.
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = subject.find('\n', start);
    out +=
        cage_control_chars(subject.substr(start, lf == std::string_view::npos ? lf : lf - start));
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

// The widths fit the longest usual texts: a handle of eight letters with "!" is 9 characters, and
// a time such as "2023-11-14 22:13:20 UTC" is 23.
std::string one_line(std::string_view handle, std::string_view when, std::string_view subject) {
  // The first line loses a trailing carriage return also when no line feed follows it.
  std::string_view line = first_line(subject);
  // Must come before the caging, which would turn the carriage return into a visible symbol.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text_from_chars(pad_right(handle, 10) + " " + pad_right(when, 23) + " " +
                         cage_control_chars(line));
}

// The word "embargoed" is shortened only when both counts are present. "2 sealed, 1 emb" still has
// 15 characters, more than the 12 of its column, so the author moves right on such a line.
std::string seal_column(std::uint64_t sealed, std::uint64_t embargoed) {
  if (sealed != 0 && embargoed != 0) return fmt::format("{} sealed, {} emb", sealed, embargoed);
  if (sealed != 0) return fmt::format("{} sealed", sealed);
  if (embargoed != 0) return fmt::format("{} embargoed", embargoed);
  return {};
}

}  // namespace

std::string text_from_chars(std::string_view chars) {
  return std::string(trim_end_white_space(chars));
}

// The mark is looked up with the full id, not with the eight letters shown, so two changes with
// the same first four bytes are still told apart.
std::string change_handle(const std::optional<codec::ChangeId>& id, const MarkedIds& marked) {
  if (!id) return std::string(kDash);
  std::string handle = codec::letters_encode(std::span(id->bytes).first(4));
  if (marked.contains(*id)) handle += '!';
  return handle;
}

// Padding never cuts: a longer text pushes the columns after it to the right. Empty columns at the
// end vanish, because the finished line is trimmed.
std::string format_header_columns(std::string_view handle, std::string_view version,
                                  std::string_view when, std::string_view subject,
                                  std::string_view seals, std::string_view author) {
  return text_from_chars(pad_right(handle, 10) + " " + pad_right(version, 9) + " " +
                         pad_right(when, 23) + " " + pad_right(subject, 30) + " " +
                         pad_right(seals, 12) + " " + std::string(author));
}

std::vector<std::string> change_header_lines(const LogEntry& entry, const MarkedIds& marked,
                                             bool oneline, const AuthorFormatter& author_of) {
  const std::string handle = change_handle(entry.change_id, marked);
  // The sign is tested before the cast; as an unsigned number, -5 would become a huge time.
  const std::string when = entry.authored_at && *entry.authored_at >= 0
                               ? format_utc_datetime(static_cast<std::uint64_t>(*entry.authored_at))
                               : std::string(kDash);
  // The short form ends here: no version, seals, author or attestations.
  if (oneline) return {one_line(handle, when, entry.subject)};
  std::vector<std::string> lines;
  // One element can hold line breaks from the subject, so the number of elements is not the number
  // of lines on the screen. The author is passed on even when absent, and the formatter decides
  // what to show.
  lines.push_back(format_header_columns(handle, render_detail::hex8(entry.version.span()), when,
                                        shown_subject(entry.subject),
                                        seal_column(entry.sealed_count, entry.embargoed_count),
                                        cage_control_chars(author_of(entry.author))));
  for (const LogAttestation& a : entry.attestations) {
    lines.push_back(fmt::format("    + attested by {} ({})",
                                cage_control_chars(author_of(a.signer)),
                                render_landmark_line(a.role)));
  }
  return lines;
}

// An unfinalized change has no time, so that column is a dash in both forms. An empty one also
// hides its version and shows a fixed text, and its description is ignored. The author text is
// used in the full form only.
std::string working_change_header(const WorkingEntry& working, const MarkedIds& marked,
                                  bool oneline, std::string_view author_text) {
  const std::string handle = change_handle(working.change_id, marked);
  const std::string subject =
      working.empty ? std::string("(working change, empty)") : working.description;
  if (oneline) return one_line(handle, kDash, subject);
  const std::string version =
      working.empty ? std::string(kDash) : render_detail::hex8(working.version.span());
  return format_header_columns(handle, version, kDash, shown_subject(subject), "",
                               cage_control_chars(author_text));
}

void write_change_header(const LogEntry& entry, const MarkedIds& marked, bool oneline,
                         const AuthorFormatter& author_of, std::string& out) {
  for (const std::string& line : change_header_lines(entry, marked, oneline, author_of)) {
    out += line;
    out += '\n';
  }
}

}  // namespace varn::work
