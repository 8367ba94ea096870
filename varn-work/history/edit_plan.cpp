#include "varn-work/history/edit_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"

namespace varn::work {

namespace {

std::unexpected<RefitRefusal> edit_plan_refusal(RefitRefusal::Kind kind, std::string first = {},
                                                std::uint64_t count = 0) {
  return std::unexpected(RefitRefusal{kind, std::move(first), {}, count});
}

}  // namespace

std::expected<RefitPlan, RefitRefusal> plan_edit(const EditInput& input) {
  using Kind = RefitRefusal::Kind;
  // Reopening replaces the working change, so nothing of it may be lost: recorded work first,
  // then edits not yet captured.
  if (input.in_progress) return edit_plan_refusal(Kind::kEditWorkInProgress);
  if (!input.clean) return edit_plan_refusal(Kind::kEditUncapturedEdits);
  if (input.matches.empty()) return edit_plan_refusal(Kind::kEditNoMatch, input.prefix);
  if (input.matches.size() > 1) {
    return edit_plan_refusal(Kind::kEditAmbiguous, input.prefix, input.matches.size());
  }

  const codec::ChangeId& change = input.matches.front();
  std::string letters = codec::change_id_text(change);
  if (input.live.empty()) return edit_plan_refusal(Kind::kEditNoLiveVersion, std::move(letters));
  if (input.live.size() > 1) return edit_plan_refusal(Kind::kEditDivergent, std::move(letters));
  const EditLiveVersion& live = input.live.front();
  // An unsigned version with children is reported as unsigned: signing is what edit is about.
  if (!live.finalized) return edit_plan_refusal(Kind::kEditNotFinalized, std::move(letters));
  if (live.has_descendants) {
    return edit_plan_refusal(Kind::kEditHasDescendants, std::move(letters));
  }

  ReopenPlan plan;
  plan.short_form = codec::letters_encode(std::span<const std::uint8_t>(change.bytes).first(4));
  plan.parents = live.parents;
  plan.change = change;
  plan.version = live.version;
  return RefitPlan{std::move(plan)};
}

std::expected<RefitPlan, RefitRefusal> plan_duplicate(const DuplicateInput& input) {
  if (!input.source_known) {
    return edit_plan_refusal(RefitRefusal::Kind::kDuplicateUnknown, oid_hex8(input.source));
  }
  DuplicatePlan plan;
  if (input.after) {
    plan.parents.push_back(*input.after);
  } else if (input.default_parent) {
    plan.parents.push_back(*input.default_parent);
  }
  plan.message = input.source_description;
  plan.source = input.source;
  plan.manifest = input.source_manifest;
  // A draft's content was never gated as a recorded version: the copy would record it.
  plan.gate = input.source_is_draft;
  return RefitPlan{std::move(plan)};
}

}  // namespace varn::work
