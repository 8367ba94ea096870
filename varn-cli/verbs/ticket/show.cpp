// `varn ticket show <ticket-id>`: its words are checked; the handler comes with the listing.

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_ticket_show(const VerbArgs& leaf_args) {
  if (!ticket_positional(leaf_args, 0)) {
    return std::unexpected(cli_error("usage: varn ticket show <ticket-id> [--json]"));
  }
  return std::unexpected(ticket_leaf_unbuilt("show"));
}

}  // namespace varn::cli::verbs
