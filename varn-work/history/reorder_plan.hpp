#pragma once
// Swapping a change with its own parent (`move --before`): the change is recorded afresh on its
// grandparent, the old parent on top of it, and the change's descendants are carried onto the
// parent. The planner checks that the pair is adjacent and linear and finds the paths both
// changes touch; the pair is then swapped or the reorder stops on those paths. It writes nothing.

#include <expected>
#include <optional>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

struct ReorderInput {
  // The change that moves below its parent.
  MoveNode moved;
  // The parents it gets after the swap: its parent's own parents.
  std::vector<codec::Oid> moved_new_parents;
  // The parent's live children other than the moved change, in topological order.
  std::vector<codec::Oid> other_children;
  // The moved change's live descendants, ancestors first.
  std::vector<MoveNode> descendants;
  // None when the moved change has no parent.
  std::optional<MoveNode> parent;
  // The version `--before` names.
  codec::Oid before{};
  // The tree of the parent's first parent; empty when it has none.
  codec::ManifestMap grandparent_manifest;
  // The working change's recorded version, when the working-change slot holds one.
  std::optional<codec::Oid> working_version;
};

// A Reorder plan, a ReorderClash plan when both changes of the pair touch a path, or the first
// refusal met. The records are copied into the plan.
std::expected<RefitPlan, RefitRefusal> plan_reorder(const ReorderInput& input);

}  // namespace varn::work
