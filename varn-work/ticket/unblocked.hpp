#pragma once
// The tickets an answer to one ticket unblocks: those left waiting on it alone. Read from the
// wait files of the open tickets and the `meta` files of the tickets returned, never a body, a
// comment or an attachment.

#include <expected>
#include <string>
#include <vector>

#include "varn-ticket/ids.hpp"
#include "varn-ticket/load.hpp"
#include "varn-ticket/read.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

struct UnblockedTicket {
  std::string id;
  // The `title` header, or "-" when there is none or the `meta` is withheld.
  std::string title;
  bool operator==(const UnblockedTicket&) const = default;
};

// In causal order: every other ticket without an answer that waits on `resolved` and whose every
// other target already has one. `resolved` counts as answered whatever its files say, since the
// caller is about to answer it. A target with no file here has no answer, so it still blocks.
std::expected<std::vector<UnblockedTicket>, ticket::TicketReadError> unblocked_by_resolution(
    const ticket::LoadedTickets& tickets, const ticket::TicketFileOpener& open,
    const ticket::TicketId& resolved);

// The same, opening files for this workspace's identity.
std::expected<std::vector<UnblockedTicket>, CliError> unblocked_by_resolution(
    const ticket::LoadedTickets& tickets, Workspace& workspace, const ticket::TicketId& resolved);

}  // namespace varn::work
