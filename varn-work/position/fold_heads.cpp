#include "varn-work/position/fold_heads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/sync/closure.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

bool fold_is_divergent(const core::PartitionContext& context, const codec::Oid& head) {
  const auto change = context.change_of.find(head);
  return change != context.change_of.end() && context.divergent.contains(change->second);
}

std::optional<codec::Oid> fold_finalized_tip(const Workspace& workspace) {
  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    working = workspace.working_slot.version;
  }
  return resolve_change(workspace, working);
}

// One line's history, walked once, that heads are then asked about in turn: whether each shares
// an ancestor with it. A history this position holds only in part (a shallow one) cannot show
// that two lines never meet, so there every head counts as sharing one.
class LineHistory {
 public:
  LineHistory(const core::Engine& engine, const codec::Oid& line)
      : engine_(engine),
        line_(line),
        reached_(core::ancestor_closure(engine, std::span(&line, 1))) {
    whole_ = std::ranges::all_of(
        reached_, [&](const codec::Oid& id) { return core::graph_contains(engine, id); });
  }
  const codec::Oid& line() const { return line_; }
  bool shared_with(const codec::Oid& head) const {
    if (!whole_) return true;
    std::vector<codec::Oid> stack{head};
    std::set<codec::Oid> visited;
    while (!stack.empty()) {
      const codec::Oid id = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) continue;
      if (reached_.contains(id) || !core::graph_contains(engine_, id)) return true;
      const std::vector<codec::Oid> parents = engine_.graph_parents(id);
      stack.insert(stack.end(), parents.begin(), parents.end());
    }
    return false;
  }

 private:
  const core::Engine& engine_;
  codec::Oid line_;
  std::set<codec::Oid> reached_;
  bool whole_ = true;
};

}  // namespace

HeadPartition select_live_heads(const core::PartitionContext& context,
                                std::span<const codec::Oid> heads,
                                const std::optional<codec::Oid>& preferred,
                                const std::optional<codec::Oid>& finalized_tip,
                                const SharesHistory& shares) {
  HeadPartition partition;
  std::vector<codec::Oid> live;
  for (const codec::Oid& head : heads) {
    (context.superseded.contains(head) ? partition.superseded : live).push_back(head);
  }
  // An abandoned head (one an ingest brought back, another position's parked work) is no line:
  // it is never the base and never merged, so what was abandoned stays out of this line.
  const auto may_be_line = [&](const codec::Oid& id) {
    return std::ranges::find(live, id) != live.end() && !context.abandoned.contains(id);
  };
  const auto eligible = [&](const codec::Oid& id) {
    return may_be_line(id) && !context.held_out.contains(id);
  };
  if (preferred && eligible(*preferred)) {
    partition.base = preferred;
  } else if (finalized_tip && eligible(*finalized_tip)) {
    partition.base = finalized_tip;
  } else if (const auto first = std::ranges::find_if(live, eligible); first != live.end()) {
    partition.base = *first;
  } else if (const auto held = std::ranges::find_if(live, may_be_line); held != live.end()) {
    partition.base = *held;
  }
  for (const codec::Oid& head : live) {
    if (head == partition.base) continue;
    const bool stands = fold_is_divergent(context, head) || context.held_out.contains(head) ||
                        context.abandoned.contains(head);
    if (stands) {
      partition.standing.push_back(head);
    } else if (partition.base && shares && !shares(*partition.base, head)) {
      partition.unrelated.push_back(head);
    } else {
      partition.foldable.push_back(head);
    }
  }
  return partition;
}

std::expected<HeadPartition, CliError> position_head_partition(
    const Workspace& workspace, const std::optional<codec::Oid>& preferred) {
  auto context = live_version_filter(workspace);
  if (!context) return std::unexpected(std::move(context.error()));
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  // A tip that later versions built on stands for the head they reached: that head is this line,
  // and the heads of another history are told apart against it.
  std::optional<codec::Oid> line = fold_finalized_tip(workspace);
  if (line && std::ranges::find(heads, *line) == heads.end()) {
    const auto reaching = std::ranges::find_if(
        heads, [&](const codec::Oid& head) { return workspace.engine.graph_reaches(head, *line); });
    if (reaching != heads.end()) line = *reaching;
  }
  std::optional<LineHistory> history;
  const SharesHistory shares = [&](const codec::Oid& base, const codec::Oid& head) {
    if (!history || history->line() != base) history.emplace(workspace.engine, base);
    return history->shared_with(head);
  };
  return select_live_heads(*context, heads, preferred, line, shares);
}

std::expected<FoldReport, CliError> fold_position_heads(
    Workspace& workspace, const std::optional<codec::Oid>& requested) {
  FoldReport report;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) return report;

  // The version the disk shows now.
  std::optional<codec::Oid> shown = requested ? requested : workspace.tip;
  if (!shown) {
    const std::vector<codec::Oid> heads = repo_heads(workspace);
    if (!heads.empty()) shown = heads.front();
  }
  // Asked up front, acted on only where the fold would write.
  bool edited = false;
  if (shown) {
    auto differs = has_uncaptured_edits(workspace, *shown);
    if (!differs) return std::unexpected(std::move(differs.error()));
    edited = *differs;
  }
  const CliError over_edits = cli_error(std::string(kFoldOverEditsRefusal));

  auto partition = position_head_partition(workspace, requested);
  if (!partition) return std::unexpected(std::move(partition.error()));
  for (const codec::Oid& head : partition->superseded) {
    if (workspace.engine.try_remove_head(head)) report.dropped.push_back(head);
  }
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  const bool removed = !report.dropped.empty();

  const std::string description = fmt::format("converge diverged head into '{}'", workspace.dock);
  if (heads.size() < 2) {
    // A fold killed after its last merge was kept but before the position's tip followed it
    // leaves the tip on that merge's line: the position and its disk are brought up to it.
    if (heads.size() == 1 && shown && workspace.tip && *shown != heads.front() &&
        workspace.engine.graph_description(heads.front()) == description) {
      const std::vector<codec::Oid> parents = workspace.engine.graph_parents(heads.front());
      if (std::ranges::find(parents, *shown) != parents.end()) {
        if (edited) return std::unexpected(over_edits);
        if (auto caught = catch_up_position(workspace, heads.front(), *shown); !caught) {
          return std::unexpected(std::move(caught.error()));
        }
        return report;
      }
    }
    if (heads.size() != 1) return report;
    const codec::Oid& line = heads.front();
    // A position pinned behind the one head it descends to (a lane's spawn pins the primary, a
    // capture dropped after an ingest leaves the pin where it stood) is on that line already: it
    // moves up to the head, or the disk and the heads would tell two different versions.
    const bool behind = shown && *shown != line && workspace.engine.graph_reaches(line, *shown);
    if (!removed && !behind) return report;
    if (shown == line) {
      if (auto persisted = persist_position(workspace); !persisted) {
        return std::unexpected(std::move(persisted.error()));
      }
      return report;
    }
    if (edited) return std::unexpected(over_edits);
    if (auto moved = materialize_and_save_tip(workspace, line, MaterializeMode::transition(shown));
        !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    return report;
  }

  if (removed) {
    partition = position_head_partition(workspace, requested);
    if (!partition) return std::unexpected(std::move(partition.error()));
  }
  if (!partition->base) return std::unexpected(cli_error(std::string(kNothingToConvergeOnto)));
  // A line left beside another history keeps its place: with no tip pinned, the position would
  // follow whichever head comes first in the list, and that may be the other history's.
  if (!partition->unrelated.empty() && !workspace.tip && !workspace.lane_id) {
    if (auto pinned = set_tip(workspace, partition->base); !pinned) {
      return std::unexpected(std::move(pinned.error()));
    }
  }
  if (partition->foldable.empty()) {
    // With nothing to merge, a position behind its line's head still moves up to it.
    if (shown && *shown != *partition->base &&
        workspace.engine.graph_reaches(*partition->base, *shown)) {
      if (edited) return std::unexpected(over_edits);
      if (auto moved = materialize_and_save_tip(workspace, *partition->base,
                                                MaterializeMode::transition(shown));
          !moved) {
        return std::unexpected(std::move(moved.error()));
      }
      return report;
    }
    if (removed) {
      if (auto persisted = persist_position(workspace); !persisted) {
        return std::unexpected(std::move(persisted.error()));
      }
    }
    return report;
  }
  if (edited) return std::unexpected(over_edits);
  auto merged = materialize_position(workspace, *partition->base, partition->foldable,
                                     shown ? shown : partition->base, description);
  if (!merged) return std::unexpected(std::move(merged.error()));
  report.merged = std::move(*merged);
  return report;
}

}  // namespace varn::work
