// `varn ticket frontier <map-id>`: its words are checked; the handler comes with the map frontier.

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_ticket_frontier(const VerbArgs& leaf_args) {
  if (!ticket_positional(leaf_args, 0)) {
    return std::unexpected(cli_error("usage: varn ticket frontier <map-id> [--porcelain]"));
  }
  return std::unexpected(ticket_leaf_unbuilt("frontier"));
}

}  // namespace varn::cli::verbs
