// `varn ticket wait <ticket-id> --on <ticket-id> | --clear <ticket-id>`: exactly one target, given
// by one of the two flags; the handler comes with the event sub-verbs.

#include <fmt/format.h>

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"

namespace varn::cli::verbs {

namespace {
constexpr std::string_view kTicketWaitUsage =
    "usage: varn ticket wait <ticket-id> --on <ticket-id> | --clear <ticket-id>";
}  // namespace

VerbResult run_ticket_wait(const VerbArgs& leaf_args) {
  if (!ticket_positional(leaf_args, 0)) {
    return std::unexpected(cli_error(std::string(kTicketWaitUsage)));
  }
  const std::vector<std::string> on = leaf_args.flag_values("--on").values;
  const std::vector<std::string> clear = leaf_args.flag_values("--clear").values;
  if (!((on.size() == 1 && clear.empty()) || (on.empty() && clear.size() == 1))) {
    return std::unexpected(cli_error(
        fmt::format("varn ticket wait takes one --on or one --clear\n{}", kTicketWaitUsage)));
  }
  return std::unexpected(ticket_leaf_unbuilt("wait"));
}

}  // namespace varn::cli::verbs
