#pragma once
// What the recording verbs call of the guards, under one roof: each forwards to the guard of the
// same name.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/allowances.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/workspace/capture.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli::seam {

// refit_refusal_text for the un-described working change at signing.
std::string undescribed_signing_refusal();

// check_signing_gates.
std::expected<std::vector<std::string>, CliError> check_signing_gates(Workspace& workspace,
                                                                      const TreeCapture* capture,
                                                                      const Allowances& allowances,
                                                                      bool no_snapshot);

// primary_naming_guard.
std::expected<std::optional<std::string>, CliError> primary_naming_guard(Workspace& workspace,
                                                                         bool allow_primary,
                                                                         std::string_view label);

// registered_lane_count.
std::size_t registered_lane_count(const Workspace& workspace);

}  // namespace varn::cli::seam
