#include "varn-work/workspace/working_version.hpp"

#include <vector>

#include "varn-work/workspace/bisect_state.hpp"

namespace varn::work {

std::optional<codec::Oid> working_version(const Workspace& workspace) {
  if (const auto session = load_bisect_state(workspace.layout); session && session->checked_out) {
    return session->checked_out;
  }
  return slot_tip_or_first_head(workspace);
}

std::optional<codec::Oid> slot_tip_or_first_head(const Workspace& workspace) {
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    return workspace.working_slot.version;
  }
  if (workspace.tip) return workspace.tip;
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  if (heads.empty()) return std::nullopt;
  return heads.front();
}

}  // namespace varn::work
