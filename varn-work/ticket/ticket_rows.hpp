#pragma once
// One row per ticket, read out of the loaded ticket files: a readable ticket (its `meta`, folded
// labels and, in the full view, its waits-on, body and events) or a sealed one, of which only
// the id, the space and whether it is closed (a fact of its paths) are known. The human and
// porcelain row shapes that `tickets`, `ticket frontier` and `ticket show` share, and the
// `tickets` listing itself. Every text a row shows arrived in a tracked file, possibly from a
// peer or the forge: human rows cage its control characters, porcelain fields holding one are
// written "-".

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-ticket/files.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-ticket/load.hpp"
#include "varn-ticket/read.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct TicketView {
  ticket::TicketId id;
  ticket::TicketRecord meta{};
  std::vector<std::string> labels{};
  // The full view only: empty in the light view.
  std::vector<std::string> waits_on{};
  std::string body{};
  std::vector<ticket::TicketEvent> comments{};
  std::vector<ticket::TicketEvent> resolutions{};
  std::vector<ticket::TicketEvent> attachments{};
  ticket::TicketSpace space{};
  // At least one resolution file, readable or not.
  bool closed = false;
};

// A ticket whose `meta` this identity holds no key for.
struct SealedTicket {
  ticket::TicketId id;
  ticket::TicketSpace space{};
  bool closed = false;
};

using TicketRow = std::variant<TicketView, SealedTicket>;

const ticket::TicketId& ticket_row_id(const TicketRow& row);
bool ticket_row_sealed(const TicketRow& row);

// Whether the ticket has a resolution file at this position, readable or not.
bool ticket_closed(const ticket::LoadedTickets& tickets, const ticket::TicketId& id);

// "internal", "public" or the group name.
std::string ticket_space_label(const ticket::TicketSpace& space);

// The ticket read by id: nothing when it has no `meta` file here. The light view (full false)
// opens only its `meta` and its label files; the full view adds its waits, body and events.
std::expected<std::optional<TicketRow>, CliError> load_ticket_row(
    const ticket::LoadedTickets& tickets, const ticket::TicketFileOpener& open,
    const ticket::TicketId& id, bool full);

// A ticket's light view from its `meta` record already read, with its labels folded.
std::expected<TicketView, CliError> light_ticket_view(const ticket::LoadedTickets& tickets,
                                                      const ticket::TicketFileOpener& open,
                                                      const ticket::TicketId& id,
                                                      const ticket::TicketSpace& space,
                                                      ticket::TicketRecord meta);

// Without a line feed.
std::string human_ticket_row(const TicketRow& row);
std::string porcelain_ticket_row(const TicketRow& row);
// Each row's porcelain text and a line feed.
std::string porcelain_ticket_rows(std::span<const TicketRow> rows);

// The ids of the rows whose `meta` came from a ticket change on the forge that has not landed.
std::set<std::string> forge_only_ticket_ids(std::span<const TicketRow> rows,
                                            const ticket::LoadedTickets& tickets);

enum class StateFilter : std::uint8_t { kOpen = 0, kClosed = 1, kAll = 2 };

// Exact and case-sensitive; else "--state is open, closed or all, not '{}'".
std::expected<StateFilter, std::string> parse_state_filter(std::string_view text);

struct TicketFilter {
  std::optional<ticket::TicketId> map{};
  std::optional<std::string> kind{};
  std::optional<std::string> label{};
  StateFilter state = StateFilter::kOpen;
};

struct TicketListing {
  std::vector<TicketRow> rows{};
  std::optional<std::string> note{};
  std::set<std::string> forge_only{};
  StateFilter state = StateFilter::kOpen;
};

// The tickets kept by the filter, in causal order. A sealed row passes the map, kind and label
// tests, since its fields cannot be judged.
std::expected<TicketListing, CliError> list_tickets(const ticket::LoadedTickets& tickets,
                                                    const ticket::TicketFileOpener& open,
                                                    const TicketFilter& filter);

std::string render_ticket_listing(const TicketListing& listing, OutputMode mode);

}  // namespace varn::work
