#pragma once
// The JSON document of `ticket show`: contract first, every header under its key with "-" as
// "_", string or null, the texts whole and escaped; a sealed ticket as contract, id and sealed.

#include <expected>
#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-work/ticket/ticket_rows.hpp"

namespace varn::cli::verbs {

// Without a trailing line feed. Fails when a comment or answer body is not UTF-8.
std::expected<std::string, CliError> ticket_show_json(const TicketRow& row);

}  // namespace varn::cli::verbs
