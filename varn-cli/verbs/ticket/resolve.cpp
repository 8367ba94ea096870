// `varn ticket resolve <ticket-id> --body-file <file>|- --gist <line>`: adds one answer to the
// ticket, which closes it, and names the tickets it leaves waiting on nothing open. The gist is
// asked for before the body is read, so a missing gist never consumes standard input.

#include <fmt/format.h>

#include "varn-cli/verbs/ticket/ticket_events.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-ticket/read.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/unblocked.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

VerbResult ticket_resolve(Workspace& workspace, std::string_view id_text, const codec::Bytes& body,
                          std::string_view gist_text, const work::CopiedSource* body_from) {
  auto id = event_ticket_id(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto gist = ticket::check_one_line("--gist", gist_text);
  if (!gist) return std::unexpected(cli_error(std::move(gist.error())));
  if (auto text = ticket::require_text(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
          "a resolution needs a body, the answer itself: --body-file <file>, or - for stdin");
      !text) {
    return std::unexpected(cli_error(std::move(text.error())));
  }
  auto target = event_target(workspace, *id);
  if (!target) return std::unexpected(std::move(target.error()));

  // Any answer already here, captured or not and readable or not, keeps the first one the answer.
  const bool answered =
      !ticket::ticket_events(target->loaded, *id, ticket::EventKind::kResolution).empty();
  std::vector<work::UnblockedTicket> unblocked;
  if (!answered) {
    auto found = work::unblocked_by_resolution(target->loaded, workspace, *id);
    if (!found) return std::unexpected(std::move(found.error()));
    unblocked = std::move(*found);
  }
  auto record = ticket::resolution_record(
      target->author, work::format_rfc3339_utc(workspace.recorded_now), *gist, body);
  if (!record) return std::unexpected(cli_error(std::move(record.error())));

  std::vector<std::string> notes;
  if (answered) {
    notes.push_back(fmt::format(
        "{} was already resolved, so this is kept as a further answer: the causally first stays "
        "the answer",
        id->text()));
  }
  std::string text = fmt::format("resolved {}: {}\n", id->text(), cage_control_chars(*gist));
  // Titles come from files peers and the forge wrote.
  for (const work::UnblockedTicket& ticket : unblocked) {
    text += fmt::format("unblocked {}  {}\n", ticket.id, cage_control_chars(ticket.title));
  }
  return write_event_outcome(workspace, *target, *record, std::move(text), notes, body_from);
}

VerbResult run_ticket_resolve(const VerbArgs& leaf_args) {
  const std::optional<std::string> id = ticket_positional(leaf_args, 0);
  if (!id) {
    return std::unexpected(
        cli_error("usage: varn ticket resolve <ticket-id> --body-file <file>|- --gist <line>"));
  }
  const std::optional<std::string> gist = leaf_args.flag_value("--gist").get();
  if (!gist) {
    return std::unexpected(
        cli_error("varn ticket resolve needs --gist <line>: the one line a map's index shows for "
                  "it"));
  }
  auto body = read_body_flag(leaf_args);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->body) {
    return std::unexpected(
        cli_error("varn ticket resolve needs --body-file <file>, or - for stdin: the answer "
                  "itself"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_resolve(*workspace, *id, *body->body, *gist,
                        body->source ? &*body->source : nullptr);
}

}  // namespace varn::cli::verbs
