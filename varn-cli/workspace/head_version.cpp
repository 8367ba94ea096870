/*
 * Picks one version from the pin, the working version or the graph's heads, stopping at the first
 * source present.
 */
#include "varn-cli/workspace/head_version.hpp"

#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli {

std::optional<codec::Oid> resolve_head_version(const Workspace& workspace,
                                               const std::optional<codec::Oid>& working_version) {
  if (workspace.tip) return workspace.tip;
  if (working_version) {
    const std::vector<codec::Oid> parents = workspace.engine.graph_parents(*working_version);
    // A root working version ends the search here; the heads are not consulted instead.
    if (parents.empty()) return std::nullopt;
    return parents.front();
  }
  const std::vector<codec::Oid> heads = workspace.engine.graph_heads();
  if (heads.empty()) return std::nullopt;
  return heads.front();
}

}  // namespace varn::cli
