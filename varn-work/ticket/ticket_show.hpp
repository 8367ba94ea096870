#pragma once
// The human text of `ticket show`: one ticket whole (fields, labels, waits-on, body, comments,
// answers and attachments), for a map also its decisions and frontier, or the short text of a
// ticket this identity cannot read. Every text a ticket file carries is caged for the terminal.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-ticket/files.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/ticket/ticket_frontier.hpp"
#include "varn-work/ticket/ticket_rows.hpp"

namespace varn::work {

// Each line as two spaces, the line and a line feed. A carriage return just before a line feed
// is dropped; a final line feed makes no empty line after it.
std::string indent_lines(std::string_view text);

// The name shown for an `author` header: the display name of a 64-hex-digit key, the raw value
// (caged) otherwise, "-" when the header is absent.
std::string ticket_author_name(const AuthorNames& names, const ticket::TicketRecord& record);

// An event's body as text, or "{label} is not UTF-8 text" with tickets/{id}/{letter}/{name}.
std::expected<std::string, CliError> ticket_event_text(const ticket::TicketId& id,
                                                       ticket::EventKind kind,
                                                       const ticket::TicketEvent& event);

// What a map adds under its body.
struct MapSections {
  std::span<const MapDecision> decisions;
  const MapFrontier* frontier = nullptr;
};

// The full human text of a loaded row; `map` only for a readable ticket of kind map.
std::expected<std::string, CliError> ticket_show_human(const TicketRow& row,
                                                       const AuthorNames& names,
                                                       const std::optional<MapSections>& map);

}  // namespace varn::work
