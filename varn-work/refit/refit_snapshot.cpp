#include "varn-work/refit/refit_snapshot.hpp"

#include "varn-work/recording/mis_seal_gate.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<std::vector<std::string>, CliError> snapshot_for_refit(
    const Workspace& workspace, const codec::ManifestMap& manifest, const Allowances& allowances) {
  // The version the position stands on is the tip, else the working version's first parent,
  // else the first head: the base the signing gates judge a recorded version against.
  return signing_gates_for_version(workspace, manifest, allowances);
}

}  // namespace varn::work
