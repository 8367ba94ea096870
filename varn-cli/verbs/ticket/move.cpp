// `varn ticket move <ticket-id> (--internal | --published | --restricted-to <group>)`: the
// destination must be named, once; the handler comes with the move itself.

#include <fmt/format.h>

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"

namespace varn::cli::verbs {

namespace {
constexpr std::string_view kTicketMoveUsage =
    "usage: varn ticket move <ticket-id> (--internal | --published | --restricted-to <group>) "
    "[--allow-demote]";
}  // namespace

VerbResult run_ticket_move(const VerbArgs& leaf_args) {
  if (!ticket_positional(leaf_args, 0)) {
    return std::unexpected(cli_error(std::string(kTicketMoveUsage)));
  }
  auto space = space_from_flags(leaf_args, true);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) {
    return std::unexpected(
        cli_error(fmt::format("varn ticket move needs a space\n{}", kTicketMoveUsage)));
  }
  return std::unexpected(ticket_leaf_unbuilt("move"));
}

}  // namespace varn::cli::verbs
