/*
 * Turns loaded ticket files into rows and rows into text. load_ticket_row yields nothing, a
 * SealedTicket or a TicketView depending on whether the `meta` exists and can be read;
 * list_tickets runs it over the ids in order, filters, and render_ticket_listing prints the
 * outcome. Whether a ticket is closed comes from its paths alone, so sealed tickets have a state
 * too. Human output cages control characters and spells out marks, while porcelain keeps a fixed
 * number of tab-separated fields.
 */
#include "varn-work/ticket/ticket_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::work {

namespace {

// Carries the reader's error code along with its message, so the verb fails with the code the
// ticket library chose.
CliError row_read_error(ticket::TicketReadError error) {
  return cli_error(std::move(error.message), error.code);
}

// A header's value caged for people, or "-" when the record does not carry it.
std::string shown_header(const ticket::TicketRecord& record, std::string_view key) {
  const std::optional<std::string_view> value = ticket::header_value(record.headers, key);
  return value ? cage_control_chars(*value) : std::string("-");
}

// A header's value as a porcelain field: "-" when absent or when it holds a control character.
std::string porcelain_header(const ticket::TicketRecord& record, std::string_view key) {
  const std::optional<std::string_view> value = ticket::header_value(record.headers, key);
  return value ? std::string(porcelain_field(*value)) : std::string("-");
}

std::string_view open_word(bool closed) {
  return closed ? "closed" : "open";
}

// State and kind are padded to 6 and 9 columns with two spaces between, so titles line up:
// "kkkkkkkk  open    task       A". Labels, map and space follow when there is something to say;
// an internal space is the usual case and goes unmarked.
std::string human_view_row(const TicketView& view) {
  std::string row =
      fmt::format("{}  {}  {}  {}", view.id.text(), pad_right(open_word(view.closed), 6),
                  pad_right(shown_header(view.meta, "kind"), 9), shown_header(view.meta, "title"));
  if (!view.labels.empty()) {
    std::vector<std::string> labels;
    labels.reserve(view.labels.size());
    // Labels are recorded text, so they are caged one by one before being joined.
    for (const std::string& label : view.labels) labels.push_back(cage_control_chars(label));
    row += fmt::format("  [{}]", fmt::join(labels, ", "));
  }
  if (const auto parent = ticket::header_value(view.meta.headers, "parent")) {
    row += fmt::format("  (map {})", cage_control_chars(*parent));
  }
  if (view.space.kind != ticket::TicketSpace::Kind::kInternal) {
    row += fmt::format("  ({})", ticket_space_label(view.space));
  }
  return row;
}

// Seven fields: T, id, kind, state, parent, labels, title. An absent value becomes "-" so that the
// later columns do not shift.
std::string porcelain_view_row(const TicketView& view) {
  // The labels are joined first and pass through porcelain_field as a single field, not label by
  // label.
  const std::string labels =
      view.labels.empty()
          ? std::string("-")
          : std::string(porcelain_field(fmt::format("{}", fmt::join(view.labels, ","))));
  return fmt::format("T\t{}\t{}\t{}\t{}\t{}\t{}", view.id.text(),
                     porcelain_header(view.meta, "kind"), open_word(view.closed),
                     porcelain_header(view.meta, "parent"), labels,
                     porcelain_header(view.meta, "title"));
}

// Every filter that is set must match, and one that is not set passes. A ticket lacking the header
// fails a filter on it.
bool listing_keeps(const TicketView& view, const TicketFilter& filter) {
  const auto equals = [&](std::string_view key, const std::optional<std::string>& wanted) {
    if (!wanted) return true;
    const std::optional<std::string_view> value = ticket::header_value(view.meta.headers, key);
    return value && *value == *wanted;
  };
  // Compared as text with the `parent` header, so it matches the exact id and nothing is looked up
  // about the map itself.
  if (filter.map && !equals("parent", filter.map->text())) return false;
  if (!equals("kind", filter.kind)) return false;
  if (filter.label && std::ranges::find(view.labels, *filter.label) == view.labels.end()) {
    return false;
  }
  return true;
}

}  // namespace

// The reference points into the row, so it must not outlive it. Both row shapes need a member `id`
// for this to compile.
const ticket::TicketId& ticket_row_id(const TicketRow& row) {
  return std::visit([](const auto& shape) -> const ticket::TicketId& { return shape.id; }, row);
}

bool ticket_row_sealed(const TicketRow& row) {
  return std::holds_alternative<SealedTicket>(row);
}

// Jumps to the first path not before "tickets/<id>/r/" and walks while the prefix holds, which
// works because the file map is sorted by path. No file is opened, so a withheld answer closes a
// ticket as well as a readable one.
bool ticket_closed(const ticket::LoadedTickets& tickets, const ticket::TicketId& id) {
  const std::string prefix = fmt::format("tickets/{}/r/", id.text());
  for (auto at = tickets.files.lower_bound(prefix);
       at != tickets.files.end() && at->first.starts_with(prefix); ++at) {
    // A path under `r/` that is not recognised as an event does not close the ticket, so the walk
    // goes on past it.
    if (at->second.file.file.kind == ticket::TicketFileKind::Kind::kEvent) return true;
  }
  return false;
}

std::string ticket_space_label(const ticket::TicketSpace& space) {
  // A group is a directory name of a tracked path, so it may come from a peer.
  return cage_control_chars(ticket_space_name(space));
}

// Expects a `meta` already read and adds the folded labels and the state. Waits, body and events
// stay empty, which a caller must not take to mean that the ticket has none.
std::expected<TicketView, CliError> light_ticket_view(const ticket::LoadedTickets& tickets,
                                                      const ticket::TicketFileOpener& open,
                                                      const ticket::TicketId& id,
                                                      const ticket::TicketSpace& space,
                                                      ticket::TicketRecord meta) {
  auto labels = ticket::fold_add_remove(tickets, open, id, ticket::EventKind::kLabel, "label");
  if (!labels) return std::unexpected(row_read_error(std::move(labels.error())));
  TicketView view{.id = id, .meta = std::move(meta), .labels = std::move(*labels), .space = space};
  view.closed = ticket_closed(tickets, id);
  return view;
}

// An empty optional means the ticket has no `meta` file here, a sealed row means it has one that
// is withheld, and an error means reading failed. With `full` unset, the `meta` and the label
// files are all that is read.
std::expected<std::optional<TicketRow>, CliError> load_ticket_row(
    const ticket::LoadedTickets& tickets, const ticket::TicketFileOpener& open,
    const ticket::TicketId& id, bool full) {
  const ticket::LoadedTicketFile* meta_file = ticket::ticket_record_get(tickets.files, id, "meta");
  if (meta_file == nullptr) return std::optional<TicketRow>();
  const ticket::TicketSpace& space = meta_file->file.space;
  // Decided before anything is read: closed is a fact of the paths.
  const bool closed = ticket_closed(tickets, id);
  auto meta = ticket::read_ticket_record(open, *meta_file);
  // Two layers: the outer result is a read failure, the inner optional is empty when the content
  // is withheld.
  if (!meta) return std::unexpected(row_read_error(std::move(meta.error())));
  if (!*meta) return std::optional<TicketRow>(SealedTicket{id, space, closed});

  auto view = light_ticket_view(tickets, open, id, space, std::move(**meta));
  if (!view) return std::unexpected(std::move(view.error()));
  if (full) {
    auto waits = ticket::fold_add_remove(tickets, open, id, ticket::EventKind::kWait, "on");
    if (!waits) return std::unexpected(row_read_error(std::move(waits.error())));
    view->waits_on = std::move(*waits);
    if (const ticket::LoadedTicketFile* body =
            ticket::ticket_record_get(tickets.files, id, "body")) {
      auto bytes = open(*body);
      if (!bytes) return std::unexpected(row_read_error(std::move(bytes.error())));
      // A withheld body is not an error; the view simply keeps its default body.
      if (*bytes) {
        auto text = ticket::body_text(**bytes, ticket::ticket_file_key(body->file));
        if (!text) return std::unexpected(cli_error(std::move(text.error())));
        view->body = std::move(*text);
      }
    }
    // Pairs each event kind with the view member it fills. The pointers aim into `view`, so it may
    // be moved out only after this loop.
    for (const auto& [kind, into] :
         {std::pair{ticket::EventKind::kComment, &view->comments},
          std::pair{ticket::EventKind::kResolution, &view->resolutions},
          std::pair{ticket::EventKind::kAttachment, &view->attachments}}) {
      auto events = ticket::read_ticket_events(tickets, open, id, kind);
      if (!events) return std::unexpected(row_read_error(std::move(events.error())));
      *into = std::move(*events);
    }
  }
  return std::optional<TicketRow>(std::move(*view));
}

std::string human_ticket_row(const TicketRow& row) {
  if (const auto* view = std::get_if<TicketView>(&row)) return human_view_row(*view);
  const auto& sealed = std::get<SealedTicket>(row);
  return fmt::format("{}  {}  sealed ({}): its fields are withheld", sealed.id.text(),
                     pad_right(open_word(sealed.closed), 6), ticket_space_label(sealed.space));
}

// A sealed row keeps the same seven fields as a readable one, with S in front and "sealed" in the
// state column, so a reader can split both alike.
std::string porcelain_ticket_row(const TicketRow& row) {
  if (const auto* view = std::get_if<TicketView>(&row)) return porcelain_view_row(*view);
  // Whether a sealed ticket is open is left out of machine rows.
  return fmt::format("S\t{}\t-\tsealed\t-\t-\t-", ticket_row_id(row).text());
}

std::string porcelain_ticket_rows(std::span<const TicketRow> rows) {
  std::string out;
  for (const TicketRow& row : rows) {
    out += porcelain_ticket_row(row);
    out += '\n';
  }
  return out;
}

// Decided by where the loaded `meta` came from: a ticket with a landed `meta` and other files from
// the forge is not in the set.
std::set<std::string> forge_only_ticket_ids(std::span<const TicketRow> rows,
                                            const ticket::LoadedTickets& tickets) {
  std::set<std::string> ids;
  for (const TicketRow& row : rows) {
    const ticket::TicketId& id = ticket_row_id(row);
    const ticket::LoadedTicketFile* meta = ticket::ticket_record_get(tickets.files, id, "meta");
    if (meta != nullptr && meta->from_forge) ids.insert(id.text());
  }
  return ids;
}

// Matches the three words exactly, so "Open" is refused. The rejected text goes through cage_echo
// because it is user input printed back.
std::expected<StateFilter, std::string> parse_state_filter(std::string_view text) {
  if (text == "open") return StateFilter::kOpen;
  if (text == "closed") return StateFilter::kClosed;
  if (text == "all") return StateFilter::kAll;
  return std::unexpected(fmt::format("--state is open, closed or all, not '{}'", cage_echo(text)));
}

// Rows keep the library's ticket order. The first ticket that fails to load fails the whole
// listing, even one the filter would have dropped, because filtering happens after the read.
std::expected<TicketListing, CliError> list_tickets(const ticket::LoadedTickets& tickets,
                                                    const ticket::TicketFileOpener& open,
                                                    const TicketFilter& filter) {
  TicketListing listing;
  listing.state = filter.state;
  for (const auto& [id, space] : ticket::ticket_ids_in_order(tickets)) {
    auto row = load_ticket_row(tickets, open, id, false);
    if (!row) return std::unexpected(std::move(row.error()));
    // An id without a `meta` file gives no row and is not counted anywhere.
    if (!*row) continue;
    const bool closed = std::visit([](const auto& shape) { return shape.closed; }, **row);
    if (filter.state == StateFilter::kOpen && closed) continue;
    if (filter.state == StateFilter::kClosed && !closed) continue;
    // Map, kind and label are checked on readable tickets alone. A sealed one cannot be shown not
    // to match, so with a label filter of "ux" it is still listed, provided its state fits.
    if (const auto* view = std::get_if<TicketView>(&**row); view && !listing_keeps(*view, filter)) {
      continue;
    }
    listing.rows.push_back(std::move(**row));
  }
  // Taken from the rows that were kept, so it has to follow the loop.
  listing.forge_only = forge_only_ticket_ids(listing.rows, tickets);
  listing.note = ticket::read_locally_note(tickets);
  return listing;
}

// Machine modes get bare rows, without summary or forge mark. The human total includes sealed
// tickets: three open rows with one sealed end in "3 open tickets, 1 sealed (fields withheld)".
// Neither form prints the listing's note.
std::string render_ticket_listing(const TicketListing& listing, OutputMode mode) {
  if (mode != OutputMode::kHuman) return porcelain_ticket_rows(listing.rows);
  std::string out;
  std::size_t sealed = 0;
  for (const TicketRow& row : listing.rows) {
    out += human_ticket_row(row);
    if (listing.forge_only.contains(ticket_row_id(row).text())) {
      out += "  (on the forge, not landed)";
    }
    out += '\n';
    if (ticket_row_sealed(row)) ++sealed;
  }
  const std::size_t n = listing.rows.size();
  // With all states listed the word is empty, giving "1 ticket" or "0 tickets".
  const std::string_view state = listing.state == StateFilter::kOpen     ? "open "
                                 : listing.state == StateFilter::kClosed ? "closed "
                                                                         : "";
  out += fmt::format("{} {}{}", n, state, n == 1 ? "ticket" : "tickets");
  if (sealed != 0) out += fmt::format(", {} sealed (fields withheld)", sealed);
  out += '\n';
  return out;
}

}  // namespace varn::work
