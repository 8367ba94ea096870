/*
 * Looks up, orders and folds the files already loaded for tickets. ticket_events finds one
 * ticket's events of one kind and sorts them; fold_add_remove and read_ticket_events walk that
 * list, passing each file through read_ticket_record, which calls the opener and parses the bytes.
 * The first failure ends either walk and drops what was gathered. Nothing here changes the loaded
 * tickets, and results of ticket_events point into them.
 */
#include "varn-ticket/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace varn::ticket {

const LoadedTicketFile* ticket_record_get(const LoadedFiles& files, const TicketId& id,
                                          std::string_view name) {
  auto found = files.find(fmt::format("tickets/{}/{}", id.text(), name));
  return found == files.end() ? nullptr : &found->second;
}

std::vector<TicketEventFile> ticket_events(const LoadedTickets& tickets, const TicketId& id,
                                           EventKind kind) {
  const std::string prefix = fmt::format("tickets/{}/{}/", id.text(), event_letter(kind));
  std::vector<TicketEventFile> events;
  // Keys sharing a prefix sit together in the ordered map, so the scan starts at the first and
  // stops at the first key without it. The prefix's closing slash keeps longer names out.
  for (auto at = tickets.files.lower_bound(prefix);
       at != tickets.files.end() && at->first.starts_with(prefix); ++at) {
    const TicketFileKind& file = at->second.file.file;
    if (file.kind != TicketFileKind::Kind::kEvent) continue;
    events.push_back({at->first, file.name, tickets.causal_key(at->first), &at->second});
  }
  // Keys are unique in the map, so the tie-break on key makes the order fully determined.
  std::ranges::sort(events, [](const TicketEventFile& a, const TicketEventFile& b) {
    return std::tie(a.place, a.key) < std::tie(b.place, b.key);
  });
  return events;
}

std::expected<std::optional<TicketRecord>, TicketReadError> read_ticket_record(
    const TicketFileOpener& open, const LoadedTicketFile& file) {
  auto bytes = open(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // An empty optional is a success here, so callers test twice: first for an error, then for a
  // withheld file.
  if (!*bytes) return std::nullopt;
  auto record = parse_record(**bytes);
  if (!record) {
    return std::unexpected(TicketReadError{fmt::format(
        "{} is not in the ticket file format: {}", ticket_file_key(file.file), record.error())});
  }
  return std::move(*record);
}

std::expected<std::vector<std::string>, TicketReadError> fold_add_remove(
    const LoadedTickets& tickets, const TicketFileOpener& open, const TicketId& id, EventKind kind,
    std::string_view header) {
  std::vector<std::string> values;
  for (const TicketEventFile& event : ticket_events(tickets, id, kind)) {
    auto record = read_ticket_record(open, *event.file);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) continue;
    auto value = header_value((*record)->headers, header);
    if (!value) {
      return std::unexpected(TicketReadError{fmt::format("{} names no {}", event.key, header)});
    }
    auto op = header_value((*record)->headers, "op");
    if (op == "add") {
      // A repeated add keeps the value's first position; after a remove, a new add goes to the
      // end. Adding a, b, then removing and adding a gives b, a.
      if (std::ranges::find(values, *value) == values.end()) values.emplace_back(*value);
    } else if (op == "remove") {
      std::erase(values, *value);
    } else {
      // A missing op lands here too, since an empty optional equals neither word.
      return std::unexpected(
          TicketReadError{fmt::format("{} has no op of add or remove", event.key)});
    }
  }
  return values;
}

std::expected<std::vector<TicketEvent>, TicketReadError> read_ticket_events(
    const LoadedTickets& tickets, const TicketFileOpener& open, const TicketId& id,
    EventKind kind) {
  std::vector<TicketEvent> events;
  for (TicketEventFile& event : ticket_events(tickets, id, kind)) {
    auto record = read_ticket_record(open, *event.file);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) continue;
    events.push_back({event.place, std::move(event.name), std::move(**record)});
  }
  return events;
}

std::vector<std::pair<TicketId, TicketSpace>> ticket_ids_in_order(const LoadedTickets& tickets) {
  struct Placed {
    CausalKey place;
    const TicketFile* file;
  };
  std::vector<Placed> metas;
  for (const auto& [key, loaded] : tickets.files) {
    if (loaded.file.file.kind == TicketFileKind::Kind::kMeta) {
      metas.push_back({tickets.causal_key(key), &loaded.file});
    }
  }
  // Sorting needs the id and space from the file itself, so each entry keeps a pointer into
  // tickets.files instead of a copy.
  std::ranges::sort(metas, [](const Placed& a, const Placed& b) {
    return std::tie(a.place, a.file->id, a.file->space) <
           std::tie(b.place, b.file->id, b.file->space);
  });
  std::vector<std::pair<TicketId, TicketSpace>> ids;
  ids.reserve(metas.size());
  for (const Placed& placed : metas) ids.emplace_back(placed.file->id, placed.file->space);
  return ids;
}

}  // namespace varn::ticket
