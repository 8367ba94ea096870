/*
 * Decides whether a line of changes can be re-anchored and where a branch's line begins, working
 * only on the data it is handed. plan_move runs its refusal checks in a fixed order, then compares
 * the line and the destination with the old base by path. Paths changed on both sides give a clash
 * plan; otherwise the plan carries the destination's changes as a delta for the line.
 * branch_line_base runs before it for branch moves and supplies the root.
 */
#include "varn-work/history/move_plan.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/history/squash_plan.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"

namespace varn::work {

namespace {

std::unexpected<RefitRefusal> move_plan_refusal(RefitRefusal::Kind kind, std::string first = {},
                                                std::string second = {}) {
  return std::unexpected(RefitRefusal{kind, std::move(first), std::move(second), 0});
}

// A merge joins two different lines; a parent recorded twice is still one line.
bool move_plan_is_merge(const std::vector<codec::Oid>& parents) {
  if (parents.size() < 2) return false;
  return std::set<codec::Oid>(parents.begin(), parents.end()).size() > 1;
}

// A path absent from the manifest gives the zero id, which is how a conflict record shows a
// removed side.
codec::Oid move_plan_address(const codec::ManifestMap& manifest, const std::string& path) {
  const auto found = manifest.find(path);
  return found == manifest.end() ? codec::Oid{} : found->second.address;
}

}  // namespace

std::expected<RefitPlan, RefitRefusal> plan_move(MoveInput input) {
  using Kind = RefitRefusal::Kind;
  const std::string destination_text = oid_hex8(input.destination);
  // Comes first because the later checks compare against a destination that must exist.
  if (!input.destination_known) return move_plan_refusal(Kind::kMoveOntoUnknown, destination_text);
  if (input.destination == input.root) return move_plan_refusal(Kind::kMoveOntoItself);
  for (const MoveNode& node : input.nodes) {
    if (node.version == input.destination) {
      return move_plan_refusal(Kind::kMoveOntoDescendant, destination_text);
    }
  }
  // An unset parent never equals the destination, so a parentless root passes.
  if (input.current_parent == input.destination) {
    return move_plan_refusal(Kind::kMoveAlreadyThere, destination_text);
  }
  for (const MoveNode& node : input.nodes) {
    if (move_plan_is_merge(node.parents)) {
      return move_plan_refusal(Kind::kMoveMerge, oid_hex8(node.version));
    }
  }

  // The nodes leave the input here; later steps read them through the plan.
  RefitPlan planned{MovePlan{std::move(input.nodes), input.root, input.destination, {}}};
  if (auto refusal = check_working_parent(refit_nodes(planned), input.working_version)) {
    return std::unexpected(std::move(*refusal));
  }
  MovePlan& move = std::get<MovePlan>(planned);

  PathDelta destination_delta = manifest_delta(input.old_base_manifest, input.destination_manifest);
  // What the line as a whole changed since its old base: a descendant's change to a path is the
  // one that lands last there.
  PathDelta line_changes;
  for (const MoveNode& node : move.nodes) {
    // Each node is compared with the old base, not with its parent. A descendant that puts a path
    // back as the base had it yields no entry, so an earlier change to that path stays recorded.
    for (auto& [path, entry] : manifest_delta(input.old_base_manifest, node.manifest)) {
      line_changes.insert_or_assign(path, std::move(entry));
    }
  }
  // Both sides changing a path is a clash even when they made the same change: the tree alone
  // cannot say whose edit the re-anchored line should carry.
  ClashConflicts conflicts;
  for (const auto& [path, entry] : line_changes) {
    if (!destination_delta.contains(path)) continue;
    // The record has no base side. An empty entry means the line removed the path, recorded as the
    // zero id.
    conflicts.emplace(path, core::ConflictRecord{
                                std::nullopt, move_plan_address(input.destination_manifest, path),
                                entry ? entry->address : codec::Oid{}});
  }
  if (!conflicts.empty()) return RefitPlan{MoveClashPlan{input.destination, std::move(conflicts)}};

  move.delta = std::move(destination_delta);
  return planned;
}

std::expected<codec::Oid, RefitRefusal> branch_line_base(const BranchLineInput& input) {
  using Kind = RefitRefusal::Kind;
  if (input.line.empty()) varn::invariant_broken("the branch line holds at least its tip");
  const codec::Oid& tip = input.line.front().version;
  if (input.destination_ancestors.contains(tip)) {
    return move_plan_refusal(Kind::kMoveBranchEmpty, oid_hex8(tip), oid_hex8(input.destination));
  }
  for (std::size_t at = 0;; ++at) {
    const SquashChainLink& candidate = input.line[at];
    // Tested before the candidate can be returned, so a merge is refused even as the base; merges
    // beyond the fork are never reached.
    if (move_plan_is_merge(candidate.parents)) {
      return move_plan_refusal(Kind::kMoveMerge, oid_hex8(candidate.version));
    }
    if (at + 1 == input.line.size() ||
        input.destination_ancestors.contains(input.line[at + 1].version)) {
      return candidate.version;
    }
  }
}

}  // namespace varn::work
