// `varn ticket comment <ticket-id> --body-file <file>|-`: its words and its body are read; the
// handler comes with the event sub-verbs.

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_ticket_comment(const VerbArgs& leaf_args) {
  if (!ticket_positional(leaf_args, 0)) {
    return std::unexpected(
        cli_error("usage: varn ticket comment <ticket-id> --body-file <file>|-"));
  }
  auto body = read_body_flag(leaf_args);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) {
    return std::unexpected(
        cli_error("varn ticket comment needs --body-file <file>, or - for stdin: its text is "
                  "never an argument"));
  }
  return std::unexpected(ticket_leaf_unbuilt("comment"));
}

}  // namespace varn::cli::verbs
