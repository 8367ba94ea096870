#include "varn-cli/workspace/refit_snapshot.hpp"

#include "varn-cli/mis_seal_gate.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli {

std::expected<std::vector<std::string>, CliError> snapshot_for_refit(
    const Workspace& workspace, const codec::ManifestMap& manifest, const Allowances& allowances) {
  // The version the position stands on is the tip, else the working version's first parent,
  // else the first head: the base the signing gates judge a recorded version against.
  return signing_gates_for_version(workspace, manifest, allowances);
}

}  // namespace varn::cli
