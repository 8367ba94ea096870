// `varn ticket label <ticket-id> <label> [--remove]`: its words are checked; the handler comes
// with the event sub-verbs.

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_ticket_label(const VerbArgs& leaf_args) {
  if (!ticket_positional(leaf_args, 0) || !ticket_positional(leaf_args, 1)) {
    return std::unexpected(cli_error("usage: varn ticket label <ticket-id> <label> [--remove]"));
  }
  return std::unexpected(ticket_leaf_unbuilt("label"));
}

}  // namespace varn::cli::verbs
