// `varn ticket wait <ticket-id> --on <ticket-id> | --clear <ticket-id>`: adds one waits-on event
// to the ticket, an edge added or a tombstone beside it; exactly one target, given by one of the
// two flags.

#include <fmt/format.h>

#include "varn-cli/verbs/ticket/ticket_events.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {
constexpr std::string_view kTicketWaitUsage =
    "usage: varn ticket wait <ticket-id> --on <ticket-id> | --clear <ticket-id>";
}  // namespace

VerbResult ticket_wait(Workspace& workspace, std::string_view id_text, std::string_view target_text,
                       bool clear) {
  auto id = event_ticket_id(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto target = event_target(workspace, *id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto record = ticket::wait_record(target->author, *id, target_text, clear);
  if (!record) return std::unexpected(cli_error(std::move(record.error())));
  // The record passed, so the target is a well-formed id.
  const std::string on(target_text);
  std::vector<std::string> notes;
  if (!clear && !ticket::ticket_exists(target->loaded, on)) {
    notes.push_back(fmt::format(
        "{} is not a ticket at this position yet, and {} waits on it until it is filed and "
        "resolved",
        on, id->text()));
  }
  std::string text = clear ? fmt::format("{} no longer waits on {}\n", id->text(), on)
                           : fmt::format("{} waits on {}\n", id->text(), on);
  return write_event_outcome(workspace, *target, *record, std::move(text), notes);
}

VerbResult run_ticket_wait(const VerbArgs& leaf_args) {
  const std::optional<std::string> id = ticket_positional(leaf_args, 0);
  if (!id) return std::unexpected(cli_error(std::string(kTicketWaitUsage)));
  const std::vector<std::string> on = leaf_args.flag_values("--on").values;
  const std::vector<std::string> clear = leaf_args.flag_values("--clear").values;
  if (!((on.size() == 1 && clear.empty()) || (on.empty() && clear.size() == 1))) {
    return std::unexpected(cli_error(
        fmt::format("varn ticket wait takes one --on or one --clear\n{}", kTicketWaitUsage)));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return on.empty() ? ticket_wait(*workspace, *id, clear.front(), true)
                    : ticket_wait(*workspace, *id, on.front(), false);
}

}  // namespace varn::cli::verbs
