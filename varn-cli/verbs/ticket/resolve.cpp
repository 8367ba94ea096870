// `varn ticket resolve <ticket-id> --body-file <file>|- --gist <line>`: the gist is asked for
// before the body is read, so a missing gist never consumes standard input; the handler comes
// with the event sub-verbs.

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_ticket_resolve(const VerbArgs& leaf_args) {
  if (!ticket_positional(leaf_args, 0)) {
    return std::unexpected(
        cli_error("usage: varn ticket resolve <ticket-id> --body-file <file>|- --gist <line>"));
  }
  if (!leaf_args.flag_value("--gist").has_value()) {
    return std::unexpected(
        cli_error("varn ticket resolve needs --gist <line>: the one line a map's index shows for "
                  "it"));
  }
  auto body = read_body_flag(leaf_args);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) {
    return std::unexpected(
        cli_error("varn ticket resolve needs --body-file <file>, or - for stdin: the answer "
                  "itself"));
  }
  return std::unexpected(ticket_leaf_unbuilt("resolve"));
}

}  // namespace varn::cli::verbs
