#pragma once
// Re-anchoring a change and every descendant of it on a new parent (`move --onto`, and with
// `--branch` the whole line back to its fork point). The planner checks that the move makes sense
// and finds the paths where both the moved line and the destination differ from the line's old
// base; the line is then re-anchored or the move stops on those paths. It writes nothing.

#include <expected>
#include <optional>
#include <set>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/history/squash_plan.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

struct MoveInput {
  // Whether the graph knows the destination, and its tree when it does.
  bool destination_known = false;
  codec::ManifestMap destination_manifest;
  // The moved line: the moved change first, then its descendants, parents before children.
  std::vector<MoveNode> nodes;
  codec::Oid root{};
  // The tree of the root's current first parent; empty when it has none.
  codec::ManifestMap old_base_manifest;
  codec::Oid destination{};
  std::optional<codec::Oid> current_parent;
  // The working change's recorded version, when the working-change slot holds one.
  std::optional<codec::Oid> working_version;
};

struct BranchLineInput {
  // The first-parent chain from the branch tip, the tip first; never empty.
  std::vector<SquashChainLink> line;
  // The destination and every ancestor of it.
  std::set<codec::Oid> destination_ancestors;
  codec::Oid destination{};
};

// A Move plan, a MoveClash plan when the line and the destination both changed a path since the
// line's old base, or the first refusal met. The nodes are moved into the plan.
std::expected<RefitPlan, RefitRefusal> plan_move(MoveInput input);

// The oldest version of the tip's first-parent line that is not already an ancestor of the
// destination: what `move --branch` moves.
std::expected<codec::Oid, RefitRefusal> branch_line_base(const BranchLineInput& input);

}  // namespace varn::work
