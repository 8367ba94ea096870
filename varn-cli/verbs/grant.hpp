#pragma once
// `varn grant`: hands the content key of one path's current content to one identity, either as
// a targeted grant bundle written to a file or sealed to the identity's registered key and
// delivered through a relay mailbox. Both record the grant and a barrier operation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/sync/grant_delivery.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

class VerbArgs;

namespace verbs {

// The row's handler over the client a relay grant is delivered through.
VerbResult grant_entry(const VerbArgs& args, GrantClient& client);

// What both forms take: the repository path, the grantee as typed, whether to skip the capture
// and the consent lists handed to it.
struct GrantRequest {
  std::string path;
  std::string identity;
  bool no_snapshot = false;
  Allowances allowances;
};

// Each answers its report text.
std::expected<std::string, CliError> grant_via_relay(Workspace& workspace, GrantClient& client,
                                                     const std::string& relay_word,
                                                     const GrantRequest& request,
                                                     std::optional<std::uint64_t> expires_at);
std::expected<std::string, CliError> grant_to_file(Workspace& workspace,
                                                   const GrantRequest& request,
                                                   const std::string& file);

}  // namespace verbs
}  // namespace varn::cli
