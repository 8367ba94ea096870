#pragma once
// `varn maroon [--hard] <path> <identity> [dir]`: cuts one identity off from the future content
// of a path by re-sealing it without them, re-granting every other grantee, and (hard) signing a
// revocation that travels with the next sync. A barrier `undo` does not cross.

#include <expected>
#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/engine/reseal.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

struct MaroonRequest {
  std::string path;      // repository-relative
  std::string identity;  // compared by exact text
  std::string dir;       // as typed, relative to where the verb runs
  Allowances allowances;
  bool hard = false;
  bool skip_capture = false;
};

// Re-seals (hard with a signer), signs the new version in memory when the handle holds a
// keypair, refuses a wave the next capture would record, then persists the position once.
// Nothing is persisted on any refusal.
std::expected<core::MaroonResult, CliError> maroon_and_persist(Workspace& workspace,
                                                               const std::string& path,
                                                               const std::string& identity,
                                                               const codec::IdentityKeypair* signer,
                                                               const std::string& dir);

// Answers the report.
std::expected<std::string, CliError> maroon_verb(Workspace& workspace,
                                                 const MaroonRequest& request);

}  // namespace varn::cli::verbs
