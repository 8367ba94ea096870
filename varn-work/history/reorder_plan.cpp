#include "varn-work/history/reorder_plan.hpp"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"

namespace varn::work {

namespace {

std::unexpected<RefitRefusal> reorder_plan_refusal(RefitRefusal::Kind kind, std::string first,
                                                   std::string second = {}) {
  return std::unexpected(RefitRefusal{kind, std::move(first), std::move(second), 0});
}

// A merge joins two different lines; a parent recorded twice is still one line.
bool reorder_plan_is_merge(const std::vector<codec::Oid>& parents) {
  if (parents.size() < 2) return false;
  return std::set<codec::Oid>(parents.begin(), parents.end()).size() > 1;
}

codec::Oid reorder_plan_address(const std::optional<codec::ManifestEntry>& entry) {
  return entry ? entry->address : codec::Oid{};
}

}  // namespace

std::expected<RefitPlan, RefitRefusal> plan_reorder(const ReorderInput& input) {
  using Kind = RefitRefusal::Kind;
  const MoveNode& moved = input.moved;
  if (!input.parent) return reorder_plan_refusal(Kind::kReorderNoParent, oid_hex8(moved.version));
  const MoveNode& parent = *input.parent;
  if (parent.version != input.before) {
    return reorder_plan_refusal(Kind::kReorderNotAdjacent, oid_hex8(input.before),
                                oid_hex8(parent.version));
  }
  if (reorder_plan_is_merge(moved.parents)) {
    return reorder_plan_refusal(Kind::kMoveMerge, oid_hex8(moved.version));
  }
  if (reorder_plan_is_merge(parent.parents)) {
    return reorder_plan_refusal(Kind::kMoveMerge, oid_hex8(parent.version));
  }
  for (const MoveNode& node : input.descendants) {
    if (reorder_plan_is_merge(node.parents)) {
      return reorder_plan_refusal(Kind::kMoveMerge, oid_hex8(node.version));
    }
  }
  // Another child would stay on the parent's old version, beside its new one.
  if (!input.other_children.empty()) {
    return reorder_plan_refusal(Kind::kReorderOtherChild, oid_hex8(parent.version),
                                oid_hex8(input.other_children.front()));
  }

  const PathDelta moved_delta = manifest_delta(parent.manifest, moved.manifest);
  const PathDelta parent_delta = manifest_delta(input.grandparent_manifest, parent.manifest);
  // A path both changes touch is a clash even when they made the same change: swapping them
  // would change which of the two edits the path shows in between.
  ClashConflicts conflicts;
  for (const auto& [path, entry] : moved_delta) {
    const auto theirs = parent_delta.find(path);
    if (theirs == parent_delta.end()) continue;
    conflicts.emplace(path, core::ConflictRecord{std::nullopt, reorder_plan_address(theirs->second),
                                                 reorder_plan_address(entry)});
  }
  if (!conflicts.empty()) {
    return RefitPlan{ReorderClashPlan{moved.version, parent.version, std::move(conflicts)}};
  }

  codec::ManifestMap moved_manifest = input.grandparent_manifest;
  apply_path_delta(moved_manifest, moved_delta);
  codec::ManifestMap parent_manifest = moved_manifest;
  apply_path_delta(parent_manifest, parent_delta);

  ReorderPlan plan;
  plan.moved = moved.version;
  plan.before = parent.version;
  plan.steps.push_back(ReorderStep{moved, input.moved_new_parents, std::move(moved_manifest)});
  plan.steps.push_back(ReorderStep{parent, {moved.version}, std::move(parent_manifest)});
  for (const MoveNode& node : input.descendants) {
    // The moved change now sits below its old parent, so whatever stood on it stands on that.
    std::vector<codec::Oid> parents = node.parents;
    for (codec::Oid& id : parents) {
      if (id == moved.version) id = parent.version;
    }
    plan.steps.push_back(ReorderStep{node, std::move(parents), node.manifest});
  }
  RefitPlan planned{std::move(plan)};
  if (auto refusal = check_working_parent(refit_nodes(planned), input.working_version)) {
    return std::unexpected(std::move(*refusal));
  }
  return planned;
}

}  // namespace varn::work
