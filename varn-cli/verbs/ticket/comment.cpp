// `varn ticket comment <ticket-id> --body-file <file>|-`: adds one comment file to the ticket.

#include <fmt/format.h>

#include "varn-cli/verbs/ticket/ticket_events.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// Checks run before any write: the id's form, the body's text, then the repo's keypair and the
// ticket itself, so a refusal at one of these steps leaves the ticket untouched.
// run_ticket_comment reads the arguments and opens the repo; ticket_comment builds the record and
// hands it to write_event_outcome, which writes the file and returns the message. Each step
// returns its error at once, so the later steps can use its result without testing it again.
VerbResult ticket_comment(Workspace& workspace, std::string_view id_text, const codec::Bytes& body,
                          const work::CopiedSource* body_from) {
  auto id = event_ticket_id(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  // The bytes are viewed as text in place, without a copy, so body has to stay alive through the
  // call.
  if (auto text = ticket::require_text(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
          "a comment needs a body: --body-file <file>, or - for stdin");
      !text) {
    return std::unexpected(cli_error(std::move(text.error())));
  }
  auto target = event_target(workspace, *id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto record = ticket::comment_record(target->author,
                                       work::format_rfc3339_utc(workspace.recorded_now), body);
  if (!record) return std::unexpected(cli_error(std::move(record.error())));
  return write_event_outcome(workspace, *target, *record,
                             fmt::format("commented on {}\n", id->text()), {}, body_from);
}

VerbResult run_ticket_comment(const VerbArgs& leaf_args) {
  const std::optional<std::string> id = ticket_positional(leaf_args, 0);
  if (!id) {
    return std::unexpected(
        cli_error("usage: varn ticket comment <ticket-id> --body-file <file>|-"));
  }
  auto body = read_body_flag(leaf_args);
  if (!body) return std::unexpected(std::move(body.error()));
  // A missing flag is not a failure of read_body_flag: it comes back as a success with no body, so
  // it needs this test of its own.
  if (!body->body) {
    return std::unexpected(
        cli_error("varn ticket comment needs --body-file <file>, or - for stdin: its text is "
                  "never an argument"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // The pointer borrows from the local body, which lives until the call returns; null means the
  // body came with no source.
  return ticket_comment(*workspace, *id, *body->body, body->source ? &*body->source : nullptr);
}

}  // namespace varn::cli::verbs
