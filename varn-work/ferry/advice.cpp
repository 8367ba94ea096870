#include "varn-work/ferry/advice.hpp"

#include <fmt/format.h>

#include <optional>

#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::string lane_land_remedy(const Workspace& workspace) {
  const bool has_working_change = workspace.working_slot.kind == WorkingSlot::Kind::kWorking;
  const std::optional<codec::Oid> working =
      has_working_change ? std::optional<codec::Oid>(workspace.working_slot.version) : std::nullopt;
  if (const std::optional<codec::Oid> tip = resolve_change(workspace, working);
      tip && !has_working_change) {
    if (const auto pr = pr_number_for(workspace, *tip))
      return fmt::format("PR #{0} carries this lane's tip, so `varn-first land --pr {0}` lands it.",
                         *pr);
  }
  return "to land it through review, redo the work in a fresh lane: `varn lane new` from the "
         "primary, copy across the files this lane changed (first checking that landed main has "
         "not changed them beyond what this lane holds), then `varn describe -m`, `varn-first "
         "review`, and land the new PR (#962).";
}

std::string sealed_work_advice(const Workspace& workspace) {
  static_cast<void>(workspace);
  return {};
}

std::string finalized_review_advice(const Workspace& workspace, const codec::Oid& version) {
  static_cast<void>(workspace);
  static_cast<void>(version);
  return {};
}

}  // namespace varn::work
