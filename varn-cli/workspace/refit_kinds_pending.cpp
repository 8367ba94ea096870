// The plan kinds whose execution this build does not carry yet: each refuses before anything is
// minted, so a plan of one of them never looks like it ran.

#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "varn-cli/outcome.hpp"
#include "varn-cli/workspace/refit.hpp"

namespace varn::cli {

namespace {

std::unexpected<CliError> refit_pending_refusal(std::string_view kind) {
  return std::unexpected(
      cli_error(fmt::format("carrying out a {} plan is not available yet in this build", kind)));
}

}  // namespace

std::expected<RefitOutcome, CliError> execute_squash(RefitRun&, SquashPlan) {
  return refit_pending_refusal("squash");
}
std::expected<RefitOutcome, CliError> execute_absorb(RefitRun&, AbsorbPlan) {
  return refit_pending_refusal("absorb");
}
std::expected<RefitOutcome, CliError> execute_absorb_stay(RefitRun&, AbsorbStayPlan) {
  return refit_pending_refusal("absorb");
}
std::expected<RefitOutcome, CliError> execute_move(RefitRun&, MovePlan) {
  return refit_pending_refusal("move");
}
std::expected<RefitOutcome, CliError> execute_reorder(RefitRun&, ReorderPlan) {
  return refit_pending_refusal("reorder");
}

}  // namespace varn::cli
