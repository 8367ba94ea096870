/*
 * Works out which tickets become free once one given ticket is answered. The first overload folds
 * the wait events of each other open ticket into its current targets, and keeps the ticket when
 * the resolved one is among them and the rest all have an answer. The second overload supplies the
 * workspace's opener and turns a read error into a CliError, so both share one rule.
 */
#include "varn-work/ticket/unblocked.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "varn-work/ticket/ticket_write.hpp"

namespace varn::work {

namespace {

// Closedness is a path fact: any resolution file counts, readable or not.
bool holds_an_answer(const ticket::LoadedTickets& tickets, std::string_view id) {
  const std::string prefix = fmt::format("tickets/{}/r/", id);
  // Keys with one prefix sit together in the sorted files, so the first key not below it settles
  // the question without a scan.
  const auto at = tickets.files.lower_bound(prefix);
  return at != tickets.files.end() && at->first.starts_with(prefix);
}

}  // namespace

std::expected<std::vector<UnblockedTicket>, ticket::TicketReadError> unblocked_by_resolution(
    const ticket::LoadedTickets& tickets, const ticket::TicketFileOpener& open,
    const ticket::TicketId& resolved) {
  std::vector<UnblockedTicket> unblocked;
  for (const auto& [id, space] : ticket::ticket_ids_in_order(tickets)) {
    if (id == resolved || holds_an_answer(tickets, id.text())) continue;
    // A faulty wait file fails the whole call, even if its ticket does not wait on the resolved
    // one, since the targets are known only after the fold.
    auto waits = ticket::fold_add_remove(tickets, open, id, ticket::EventKind::kWait, "on");
    if (!waits) return std::unexpected(std::move(waits.error()));
    if (std::ranges::find(*waits, resolved.text()) == waits->end()) continue;
    const bool blocked = std::ranges::any_of(*waits, [&](const std::string& target) {
      return target != resolved.text() && !holds_an_answer(tickets, target);
    });
    if (blocked) continue;
    const ticket::LoadedTicketFile* meta = ticket::ticket_record_get(tickets.files, id, "meta");
    if (meta == nullptr) continue;
    auto record = ticket::read_ticket_record(open, *meta);
    if (!record) return std::unexpected(std::move(record.error()));
    std::string title = "-";
    if (*record) {
      if (const auto value = ticket::header_value((*record)->headers, "title")) {
        title = std::string(*value);
      }
    }
    unblocked.push_back({id.text(), std::move(title)});
  }
  return unblocked;
}

std::expected<std::vector<UnblockedTicket>, CliError> unblocked_by_resolution(
    const ticket::LoadedTickets& tickets, Workspace& workspace, const ticket::TicketId& resolved) {
  auto found = unblocked_by_resolution(tickets, ticket_file_opener(tickets, workspace), resolved);
  if (!found)
    return std::unexpected(cli_error(std::move(found.error().message), found.error().code));
  return std::move(*found);
}

}  // namespace varn::work
