#include "varn-work/history/squash_plan.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"

namespace varn::work {

namespace {

std::unexpected<RefitRefusal> squash_plan_refusal(RefitRefusal::Kind kind, std::string first = {}) {
  return std::unexpected(RefitRefusal{kind, std::move(first), {}, 0});
}

codec::Oid squash_plan_address(const codec::ManifestMap& manifest, const std::string& path) {
  const auto found = manifest.find(path);
  return found == manifest.end() ? codec::Oid{} : found->second.address;
}

}  // namespace

std::expected<RefitPlan, RefitRefusal> plan_squash(const SquashInput& input) {
  using Kind = RefitRefusal::Kind;
  PathDelta working_delta = manifest_delta(input.parent_manifest, input.working_manifest);
  if (working_delta.empty()) return squash_plan_refusal(Kind::kSquashEmptyWorking);
  if (input.target == input.working_version) return squash_plan_refusal(Kind::kSquashIntoItself);
  if (!input.target_signed) {
    return squash_plan_refusal(Kind::kSquashTargetNotFinalized, oid_hex8(input.target));
  }

  // Only a linear first-parent line can be folded through: every version between the two is
  // re-anchored onto the new target with one parent.
  std::vector<codec::Oid> intervening;
  bool found = false;
  for (const SquashChainLink& link : input.chain) {
    if (link.parents.size() > 1) {
      return squash_plan_refusal(Kind::kSquashMerge, oid_hex8(link.version));
    }
    if (link.parents.empty()) break;
    if (link.parents.front() == input.target) {
      found = true;
      break;
    }
    intervening.push_back(link.parents.front());
  }
  if (!found) return squash_plan_refusal(Kind::kSquashNotAncestor, oid_hex8(input.target));

  // A path both the working change and a version in between changed is a clash even when the two
  // made the same change: the fold would move the working change's edit under theirs.
  const PathDelta between = manifest_delta(input.target_manifest, input.parent_manifest);
  ClashConflicts conflicts;
  for (const auto& [path, entry] : working_delta) {
    if (!between.contains(path)) continue;
    conflicts.emplace(path, core::ConflictRecord{
                                std::nullopt,
                                squash_plan_address(input.parent_manifest, path),
                                squash_plan_address(input.working_manifest, path),
                            });
  }
  if (!conflicts.empty()) {
    return RefitPlan{SquashClashPlan{input.target, std::move(conflicts)}};
  }

  // The target is signed again, so the fold needs a subject of its own.
  std::string message = input.message ? *input.message : input.target_description;
  if (is_undescribed_message(message)) return squash_plan_refusal(Kind::kSquashTargetUnnamed);

  SquashPlan plan;
  plan.parents = input.target_parents;
  plan.message = std::move(message);
  plan.descendants = std::move(intervening);
  plan.source = input.working_version;
  plan.target = input.target;
  plan.manifest = input.target_manifest;
  apply_path_delta(plan.manifest, working_delta);
  plan.delta = std::move(working_delta);
  return RefitPlan{std::move(plan)};
}

}  // namespace varn::work
