/*
 * Turns one loaded row into the text of `ticket show`. ticket_show_human chooses by the row's
 * variant: a sealed row gets a fixed short text, and a readable one goes to readable_show_text,
 * which appends title, field line, labels, waits, body, map sections, comments, answers and
 * attachments in that order. Comment and answer bodies are decoded here, during rendering, so one
 * that is not UTF-8 fails the whole call and no partial text is returned. The small helpers above
 * it settle what an absent header looks like and cage header values for the terminal.
 */
#include "varn-work/ticket/ticket_show.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// The line splitter shared by indent_lines, which shows lines as they are, and shown_body, which
// cages them. The result of show_line is appended at once, so it may be a view or a new string.
template <typename ShowLine>
std::string indent_each_line(std::string_view text, ShowLine show_line) {
  std::string out;
  // Indenting adds two bytes a line, so size / 16 is enough for lines averaging 32 bytes or more.
  // The 3 covers the indent and added line feed of a single unterminated line. It is an estimate:
  // shorter lines or caging just make the string grow.
  out.reserve(text.size() + text.size() / 16 + 3);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      end = text.size();
    } else {
      line = text.substr(start, end - start);
      // Done before show_line runs, so the carriage return of a CRLF ending is not shown as a
      // caged symbol. One inside a line, or at the end of the text with no line feed after it, is
      // kept.
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    out += "  ";
    out += show_line(line);
    out += '\n';
    // Ends the loop both ways: after a final line feed start equals the size, so no empty line is
    // added, and after an unterminated line it is one past the size.
    start = end + 1;
  }
  return out;
}

// A body or answer as shown: trailing white space dropped, each line indented and caged.
std::string shown_body(std::string_view text) {
  // Trimming comes before splitting, so trailing blank lines vanish instead of becoming indented
  // empty ones. Blank lines inside the text stay.
  return indent_each_line(trim_end_white_space(text),
                          [](std::string_view line) { return cage_control_chars(line); });
}

// "-" stands for an absent header. A header that is present but empty gives an empty string.
std::string shown_value(const ticket::TicketRecord& record, std::string_view key) {
  const std::optional<std::string_view> value = ticket::header_value(record.headers, key);
  return value ? cage_control_chars(*value) : std::string("-");
}

// Carries its own leading space, so callers put it straight after a name and leave no stray space
// when the header is absent.
std::string created_suffix(const ticket::TicketRecord& record) {
  const std::optional<std::string_view> at = ticket::header_value(record.headers, "created-at");
  return at ? " " + cage_control_chars(*at) : std::string();
}

std::string caged_join(std::span<const std::string> texts) {
  // fmt::join refers to the range it is given, so the caged copies are held in a vector until the
  // text is formatted.
  std::vector<std::string> caged;
  caged.reserve(texts.size());
  for (const std::string& text : texts) caged.push_back(cage_control_chars(text));
  return fmt::format("{}", fmt::join(caged, ", "));
}

void append_map_sections(const MapSections& map, std::string& out) {
  out += "\nDecisions so far (the first answer of each closed child, in causal order)\n";
  if (map.decisions.empty()) out += "  none yet\n";
  for (const MapDecision& decision : map.decisions) {
    out += fmt::format("  {}  {}\n", decision.child, cage_control_chars(decision.gist));
  }
  // A null frontier is treated like an empty one and prints "none". The span borrows the
  // frontier's rows, so nothing is copied.
  const std::span<const TicketRow> rows = map.frontier != nullptr
                                              ? std::span<const TicketRow>(map.frontier->rows)
                                              : std::span<const TicketRow>();
  out += "\nFrontier (open children whose waits-on targets are all closed";
  // The heading mentions sealed tickets when at least one is listed, because such a row may not be
  // a child of this map at all.
  if (std::ranges::any_of(rows, ticket_row_sealed)) {
    out += ", and each open sealed ticket, whose parent is withheld";
  }
  out += ")\n";
  if (rows.empty()) out += "  none\n";
  for (const TicketRow& row : rows) out += fmt::format("  {}\n", human_ticket_row(row));
}

std::expected<std::string, CliError> readable_show_text(const TicketView& view,
                                                        const AuthorNames& names,
                                                        const std::optional<MapSections>& map) {
  std::string out = shown_value(view.meta, "title") + "\n";
  // Absent kind and author still take a place as "-", while the space, parent and date are left
  // out of the line when internal or absent.
  std::vector<std::string> fields = {view.id.text(), shown_value(view.meta, "kind"),
                                     view.closed ? "closed" : "open"};
  if (view.space.kind != ticket::TicketSpace::Kind::kInternal) {
    fields.push_back(ticket_space_label(view.space));
  }
  if (const auto parent = ticket::header_value(view.meta.headers, "parent")) {
    fields.push_back("map " + cage_control_chars(*parent));
  }
  fields.push_back("filed by " + ticket_author_name(names, view.meta));
  if (const auto at = ticket::header_value(view.meta.headers, "created-at")) {
    fields.push_back(cage_control_chars(*at));
  }
  out += fmt::format("{}\n", fmt::join(fields, " \u00b7 "));
  if (!view.labels.empty()) out += fmt::format("labels    {}\n", caged_join(view.labels));
  if (!view.waits_on.empty()) out += fmt::format("waits on  {}\n", caged_join(view.waits_on));
  if (!view.body.empty()) out += "\n" + shown_body(view.body);
  if (map) append_map_sections(*map, out);

  for (const ticket::TicketEvent& comment : view.comments) {
    auto text = ticket_event_text(view.id, ticket::EventKind::kComment, comment);
    if (!text) return std::unexpected(std::move(text.error()));
    out += fmt::format("\n{} commented{}\n", ticket_author_name(names, comment.record),
                       created_suffix(comment.record));
    out += shown_body(*text);
  }
  // Numbers follow the answers present in the view, not their file names. The first is "resolved"
  // and the second "answer 2", so an answer missing from the view leaves no gap.
  std::size_t number = 0;
  for (const ticket::TicketEvent& answer : view.resolutions) {
    auto text = ticket_event_text(view.id, ticket::EventKind::kResolution, answer);
    if (!text) return std::unexpected(std::move(text.error()));
    ++number;
    const std::string label =
        number == 1 ? std::string("resolved") : fmt::format("answer {}", number);
    out += fmt::format("\n{}: {} ({}{})\n", label, shown_value(answer.record, "gist"),
                       ticket_author_name(names, answer.record), created_suffix(answer.record));
    out += shown_body(*text);
  }
  for (const ticket::TicketEvent& attachment : view.attachments) {
    // Attachments are never decoded: the size is the raw byte count, so binary content cannot fail
    // the call. Without a name header the event's file name is shown.
    const std::optional<std::string_view> name =
        ticket::header_value(attachment.record.headers, "name");
    out += fmt::format("\nattachment {} ({} bytes)\n",
                       name ? cage_control_chars(*name) : attachment.name,
                       attachment.record.body.size());
  }
  return out;
}

}  // namespace

std::string indent_lines(std::string_view text) {
  return indent_each_line(text, [](std::string_view line) { return line; });
}

// An author that parses as a 32-byte hex key is looked up in the names. Other text is shown as
// written, so a name typed in the header is not mistaken for a known key.
std::string ticket_author_name(const AuthorNames& names, const ticket::TicketRecord& record) {
  const std::optional<std::string_view> author = ticket::header_value(record.headers, "author");
  if (!author) return "-";
  if (const auto key = codec::parse_hex_key32(*author)) {
    return cage_control_chars(author_display_name(names, codec::PublicKey::from_array(*key)));
  }
  return cage_control_chars(*author);
}

std::expected<std::string, CliError> ticket_event_text(const ticket::TicketId& id,
                                                       ticket::EventKind kind,
                                                       const ticket::TicketEvent& event) {
  // The label is built from the id alone and leaves out the space, so an event of a public ticket
  // is also reported under tickets/{id}/.
  auto text = ticket::body_text(
      event.record.body,
      fmt::format("tickets/{}/{}/{}", id.text(), ticket::event_letter(kind), event.name));
  if (!text) return std::unexpected(cli_error(std::move(text.error())));
  return std::move(*text);
}

// The map sections are ignored for a sealed row, and that branch cannot fail.
std::expected<std::string, CliError> ticket_show_human(const TicketRow& row,
                                                       const AuthorNames& names,
                                                       const std::optional<MapSections>& map) {
  if (const auto* view = std::get_if<TicketView>(&row))
    return readable_show_text(*view, names, map);
  const auto& sealed = std::get<SealedTicket>(row);
  return fmt::format(
      "{}  sealed ({})  {}\nthis identity holds no key for it: its title, body and events are "
      "withheld, and whether it is closed is a path fact, readable without one\n",
      sealed.id.text(), ticket_space_label(sealed.space), sealed.closed ? "closed" : "open");
}

}  // namespace varn::work
