/*
 * Gives the recording verbs one namespace to call the guards through, and holds no state of its
 * own. Two of the calls add something on the way: the naming guard is handed a recorder, and the
 * lane count is flattened to a plain number.
 */
#include "varn-cli/workspace/guard_seam.hpp"

#include "varn-cli/naming_guard.hpp"
#include "varn-cli/refit_refusal.hpp"
#include "varn-cli/signing_gates.hpp"
#include "varn-cli/workspace/lane_ownership.hpp"
#include "varn-cli/workspace/record.hpp"

namespace varn::cli::seam {

std::string undescribed_signing_refusal() {
  return refit_refusal_text(RefitRefusal{RefitRefusal::Kind::kUndescribedWorkingChange});
}

std::expected<std::vector<std::string>, CliError> check_signing_gates(Workspace& workspace,
                                                                      const TreeCapture* capture,
                                                                      const Allowances& allowances,
                                                                      bool no_snapshot) {
  // The `cli::` is needed: inside this namespace the plain name also finds this wrapper, which
  // takes the same parameters.
  return cli::check_signing_gates(workspace, capture, allowances, no_snapshot);
}

std::expected<std::optional<std::string>, CliError> primary_naming_guard(Workspace& workspace,
                                                                         bool allow_primary,
                                                                         std::string_view label) {
  // The guard gets recording as a callback, with an empty last argument.
  return cli::primary_naming_guard(
      workspace, allow_primary, label,
      [](Workspace& ws, const TreeCapture& capture, const std::optional<codec::Oid>& base,
         std::string_view description) {
        return record_working_change(ws, capture, base, description, {});
      });
}

std::size_t registered_lane_count(const Workspace& workspace) {
  // A handle that is itself a lane has no count and reports 0, the same as a primary without
  // lanes.
  return primary_lane_count(workspace).value_or(0);
}

}  // namespace varn::cli::seam
