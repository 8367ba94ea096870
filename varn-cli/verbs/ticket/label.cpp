// `varn ticket label <ticket-id> <label> [--remove]`: adds one label event to the ticket; labels
// fold in causal order, so a label removed and added again is on.

#include <fmt/format.h>

#include "varn-cli/verbs/ticket/ticket_events.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// Adding and removing a label are the same operation here: each writes one new event, and remove
// only changes the record's content and the message. The path is that of the other event verbs,
// from event_ticket_id through event_target to write_event_outcome. ticket_label does not look at
// the labels the ticket has now.
VerbResult ticket_label(Workspace& workspace, std::string_view id_text, std::string_view label,
                        bool remove) {
  auto id = event_ticket_id(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto target = event_target(workspace, *id);
  if (!target) return std::unexpected(std::move(target.error()));
  // The record can still be refused here, at which point nothing has been written.
  auto record = ticket::label_record(target->author, label, remove);
  if (!record) return std::unexpected(cli_error(std::move(record.error())));
  // Only the printed copy has its control characters caged, so a label cannot steer the terminal;
  // the record was given the label as typed.
  const std::string shown = cage_control_chars(label);
  std::string text = remove ? fmt::format("removed label {} from {}\n", shown, id->text())
                            : fmt::format("labelled {} {}\n", id->text(), shown);
  // The empty list means no notes of its own, and the source is left at its default because a
  // label is not read from a file.
  return write_event_outcome(workspace, *target, *record, std::move(text), {});
}

VerbResult run_ticket_label(const VerbArgs& leaf_args) {
  const std::optional<std::string> id = ticket_positional(leaf_args, 0);
  const std::optional<std::string> label = ticket_positional(leaf_args, 1);
  if (!id || !label) {
    return std::unexpected(cli_error("usage: varn ticket label <ticket-id> <label> [--remove]"));
  }
  const bool remove = leaf_args.has_flag("--remove");
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_label(*workspace, *id, *label, remove);
}

}  // namespace varn::cli::verbs
