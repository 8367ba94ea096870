#pragma once
// Reading tickets out of the loaded ticket files: a ticket's `meta` and `body`, its events in
// causal order, one file parsed, the folds of label and wait events, the comment, resolution and
// attachment events, and every ticket id in causal order. A file this identity cannot unseal is
// withheld, never an error: a fold or a read leaves it out.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/wire.hpp"
#include "varn-ticket/files.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-ticket/load.hpp"

namespace varn::ticket {

// A failed read: the same message and code the services library reports for it.
struct TicketReadError {
  std::string message;
  std::string_view code = "error";  // always a static literal
  bool operator==(const TicketReadError&) const = default;
};

// Fetches a loaded file's bytes: nothing when this identity holds no key for it.
using TicketFileOpener = std::function<std::expected<std::optional<codec::Bytes>, TicketReadError>(
    const LoadedTicketFile&)>;

// The file tickets/{id}/{name} for the name "meta" or "body", or null.
const LoadedTicketFile* ticket_record_get(const LoadedFiles& files, const TicketId& id,
                                          std::string_view name);

struct TicketEventFile {
  std::string key;
  std::string name;  // the 16-digit event name
  CausalKey place;
  const LoadedTicketFile* file = nullptr;
};

// The ticket's event files of one kind, readable or not, by causal place, then by key bytes.
std::vector<TicketEventFile> ticket_events(const LoadedTickets& tickets, const TicketId& id,
                                           EventKind kind);

// The parsed record; nothing when the file is withheld.
std::expected<std::optional<TicketRecord>, TicketReadError> read_ticket_record(
    const TicketFileOpener& open, const LoadedTicketFile& file);

// The values whose latest readable event adds them, each where its surviving add placed it.
// `header` is "label" for labels and "on" for waits.
std::expected<std::vector<std::string>, TicketReadError> fold_add_remove(
    const LoadedTickets& tickets, const TicketFileOpener& open, const TicketId& id, EventKind kind,
    std::string_view header);

struct TicketEvent {
  CausalKey place;
  std::string name;
  TicketRecord record;
};

// The readable events of one kind, in causal order; the first resolution is the answer.
std::expected<std::vector<TicketEvent>, TicketReadError> read_ticket_events(
    const LoadedTickets& tickets, const TicketFileOpener& open, const TicketId& id, EventKind kind);

// Every ticket with a `meta` file, by the causal place of that file, then id, then space.
std::vector<std::pair<TicketId, TicketSpace>> ticket_ids_in_order(const LoadedTickets& tickets);

}  // namespace varn::ticket
