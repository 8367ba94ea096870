/*
 * Works out, from a refit plan alone, which versions will be rewritten or copied and onto which
 * parents, so that a plan can be refused before anything is written. refit_nodes builds that list,
 * check_working_parent scans one, and plan_gate_paths picks the manifest entries a plan brings in.
 * Beside them sits a process-wide fault hook that lets a test fail a chosen call of a chosen step.
 */
#include "varn-cli/workspace/refit.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "varn-cli/refit_refusal.hpp"
#include "varn-cli/workspace/refit_primitives.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"

namespace varn::cli {

// --- the fault seam ----------------------------------------------------------------------------

namespace {

struct RefitFaultState {
  RefitFaultHook hook;
  // One counter for each step, indexed by the step's numeric value, which must therefore stay
  // below 7.
  std::array<std::size_t, 7> calls{};
};

RefitFaultState& refit_fault_state() {
  static RefitFaultState state;
  return state;
}

void refit_fault_reset_counts() { refit_fault_state().calls.fill(0); }

}  // namespace

void set_refit_fault_hook_for_testing(RefitFaultHook hook) {
  refit_fault_state().hook = std::move(hook);
  // Counts start over with each hook, so its first call for a step sees index 0.
  refit_fault_reset_counts();
}

std::optional<CliError> refit_fault_point(RefitStep step) {
  RefitFaultState& state = refit_fault_state();
  if (!state.hook) return std::nullopt;
  // The index is the count before this call: the third call of a step passes 2. Nothing is counted
  // while no hook is set.
  const std::size_t index = state.calls[static_cast<std::size_t>(step)]++;
  return state.hook(step, index);
}

// --- the node list and the checks before anything is written -----------------------------------

namespace {

RefitNode refit_rewrite_node(const codec::Oid& version, std::vector<codec::Oid> parents) {
  return RefitNode{RefitNode::Kind::kRewrite, version, std::move(parents)};
}

}  // namespace

// A plan kind without a branch here gives an empty list, which check_working_parent then passes.
std::vector<RefitNode> refit_nodes(const RefitPlan& plan) {
  std::vector<RefitNode> nodes;
  if (const auto* reopen = std::get_if<ReopenPlan>(&plan)) {
    nodes.push_back(refit_rewrite_node(reopen->version, reopen->parents));
  } else if (const auto* split = std::get_if<SplitPlan>(&plan)) {
    nodes.push_back(refit_rewrite_node(split->version, split->parents));
  } else if (const auto* squash = std::get_if<SquashPlan>(&plan)) {
    nodes.push_back(refit_rewrite_node(squash->target, squash->parents));
  } else if (const auto* absorb = std::get_if<AbsorbPlan>(&plan)) {
    if (absorb->start >= absorb->chain.size()) {
      varn::invariant_broken("the absorb's deepest index lies inside its chain");
    }
    std::vector<codec::Oid> parents;
    // The chain runs from newer to older, so the next entry is the parent. For a chain of W, B, A
    // and start 1, the node is B on A; for start 2 it is A with no parents.
    if (absorb->start + 1 < absorb->chain.size()) parents.push_back(absorb->chain[absorb->start + 1]);
    nodes.push_back(refit_rewrite_node(absorb->chain[absorb->start], std::move(parents)));
  } else if (const auto* duplicate = std::get_if<DuplicatePlan>(&plan)) {
    nodes.push_back(RefitNode{RefitNode::Kind::kCopy, duplicate->source, duplicate->parents});
  } else if (const auto* move = std::get_if<MovePlan>(&plan)) {
    for (const MoveNode& node : move->nodes) {
      // Only the moved source changes parent, to `onto`; the other nodes keep the parents the plan
      // lists.
      nodes.push_back(refit_rewrite_node(
          node.version, node.version == move->source ? std::vector<codec::Oid>{move->onto}
                                                     : node.parents));
    }
  } else if (const auto* reorder = std::get_if<ReorderPlan>(&plan)) {
    for (const ReorderStep& step : reorder->steps) {
      nodes.push_back(refit_rewrite_node(step.node.version, step.new_parents));
    }
  }
  return nodes;
}

std::optional<RefitRefusal> check_working_parent(std::span<const RefitNode> nodes,
                                                 const std::optional<codec::Oid>& working_version) {
  // Without a recorded working version no parent can be the unsigned draft.
  if (!working_version) return std::nullopt;
  for (const RefitNode& node : nodes) {
    for (const codec::Oid& parent : node.parents) {
      if (parent != *working_version) continue;
      std::string node_text = oid_hex8(node.version);
      if (node.kind == RefitNode::Kind::kCopy) node_text = "a copy of " + node_text;
      // Stops at the first match, so the refusal names one node even when several stand on the
      // draft.
      return RefitRefusal{RefitRefusal::Kind::kUnsignedDraftParent, std::move(node_text),
                          oid_hex8(*working_version)};
    }
  }
  return std::nullopt;
}

std::optional<codec::ManifestMap> plan_gate_paths(const RefitPlan& plan) {
  if (const auto* split = std::get_if<SplitPlan>(&plan)) return split->lower;
  if (const auto* squash = std::get_if<SquashPlan>(&plan)) {
    codec::ManifestMap written;
    for (const auto& [path, entry] : squash->delta) {
      // Delta entries without a value add nothing to the map. A squash with only such entries
      // gives an empty map, which is not the same as none.
      if (entry) written.insert_or_assign(written.end(), path, *entry);
    }
    return written;
  }
  if (const auto* duplicate = std::get_if<DuplicatePlan>(&plan)) {
    // A duplicate is gated only when its plan asks for it; otherwise it falls through to none.
    if (duplicate->gate) return duplicate->manifest;
  }
  return std::nullopt;
}

}  // namespace varn::cli
