// What the event sub-verbs of `varn ticket` share: the checked id, the author's key, the load and
// the guard, and the one event file written with its notes.

#include <fmt/format.h>

#include <utility>

#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-cli/verbs/ticket/ticket_events.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/ticket_load.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// An event is added in three steps: the typed id is checked, the ticket is loaded and picked for
// writing, and the record is written with its notes. EventTarget carries the author's key and the
// loaded tickets from the second step to the third, so the verb between them can build its record
// without loading again. The record is made by the verb, which is why the steps are separate
// calls.
std::expected<ticket::TicketId, CliError> event_ticket_id(std::string_view text) {
  std::optional<ticket::TicketId> id = ticket::TicketId::parse(text);
  if (!id) {
    return std::unexpected(
        cli_error(fmt::format("'{}' is not a ticket id (8 letters of k-z)", cage_echo(text))));
  }
  return std::move(*id);
}

// The keypair is tested first, so a repo without one is refused before the tickets are loaded. The
// author is the public key in hex, ready to go into a record.
std::expected<EventTarget, CliError> event_target(Workspace& workspace,
                                                  const ticket::TicketId& id) {
  if (!workspace.own_public_key) {
    return std::unexpected(cli_error(
        "a ticket records its author's key, and this repo has no keypair: run `varn keygen`"));
  }
  std::string author = codec::hex_encode(*workspace.own_public_key);
  auto loaded = work::load_tickets(workspace, adopt_lane_state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto target = work::ticket_for_write(workspace, *loaded, id.text());
  if (!target) return std::unexpected(std::move(target.error()));
  return EventTarget{id, std::move(author), std::move(*loaded), std::move(*target)};
}

VerbResult write_event_outcome(Workspace& workspace, const EventTarget& target,
                               const ticket::EventRecord& record, std::string text,
                               const std::vector<std::string>& own_notes,
                               const work::CopiedSource* copied_from, work::CopiedInto into) {
  auto path =
      work::write_event(workspace, target.target.space, target.id, record, copied_from, into);
  if (!path) return std::unexpected(std::move(path.error()));
  // Notes keep a fixed order: the one about the forge, then the verb's own, then the one about
  // publishing.
  std::vector<std::string> notes = ticket::forge_move_caveat(target.loaded.forge);
  notes.insert(notes.end(), own_notes.begin(), own_notes.end());
  // An event is a single file, hence the count of 1; ticket_new passes the number of paths it
  // wrote.
  if (target.target.space.kind == ticket::TicketSpace::Kind::kPublished) {
    notes.push_back(work::publish_note(1));
  }
  return write_outcome(std::move(text), {*path}, notes);
}

}  // namespace varn::cli::verbs
