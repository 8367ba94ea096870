/*
 * Works out what a refusal to name a change on the primary reports: the paths to carry into a lane
 * and the lane to suggest. primary_take_guard first lets capture_primary_edits bring the working
 * change up to date through the caller's recorder, and only then compares that change with the
 * finalized tip and the anchor. The lane choice is separate: lane_for_take loads the registry and
 * steps through it with next_owned_live_lane.
 */
#include "varn-work/lanes/lane_take.hpp"

#include <utility>

#include "varn-core/engine/forwarders.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Brings the working change up to date with the disk; false when nothing is recorded and the
// disk shows the base.
std::expected<bool, CliError> capture_primary_edits(Workspace& workspace,
                                                    const WorkingRecorder& record) {
  // With no working change to compare against, the snapshot both checks and records; a skipped one
  // means there is nothing to take.
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) {
    auto snapshot = snapshot_before_move(workspace, record);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return snapshot->kind != MoveSnapshot::Kind::kSkipped;
  }
  const codec::Oid working = workspace.working_slot.version;
  auto differs = has_uncaptured_edits(workspace, working);
  if (!differs) return std::unexpected(std::move(differs.error()));
  // True even though nothing is written here: the working change may still differ from the tip, so
  // the caller must go on to the diff.
  if (!*differs) return true;
  auto captured = capture_tree(workspace.root, workspace.layout, false);
  if (!captured) return std::unexpected(std::move(captured.error()));
  const std::string description =
      workspace.engine.graph_description(working).value_or("(working change)");
  auto recorded = record(workspace, *captured, workspace.tip, description);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, CliError> primary_take_guard(
    Workspace& workspace, const WorkingRecorder& record) {
  auto captured = capture_primary_edits(workspace, record);
  if (!captured) return std::unexpected(std::move(captured.error()));
  // The slot is read after the capture, which can replace the working change; a version read
  // earlier would miss edits just recorded.
  if (!*captured || workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return {};
  const codec::Oid working = workspace.working_slot.version;
  const std::optional<codec::Oid> tip = resolve_change(workspace, working);
  if (!tip) return {};
  const codec::Oid anchor = load_git_mirror_state(workspace).value_or(*tip);
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto paths = core::graph_manifest_diff_wrapper(view, anchor, *tip, working);
  // Landed main the graph does not know cannot vouch for anything: judge against the tip alone.
  if (!paths) paths = core::graph_manifest_diff_wrapper(view, *tip, *tip, working);
  return std::move(paths).value_or(std::vector<std::string>{});
}

const core::LaneRecord* next_owned_live_lane(std::span<const core::LaneRecord>& remaining,
                                             const Workspace& workspace) {
  while (!remaining.empty()) {
    const core::LaneRecord& record = remaining.front();
    // Dropped before the checks, so another call with the same span resumes after the record
    // returned here.
    remaining = remaining.subspan(1);
    if (record.landed) continue;
    if (lane_owned_by_session(workspace, record.id).kind == LaneOwnership::Kind::kMine) {
      return &record;
    }
  }
  return nullptr;
}

std::optional<std::string> lane_for_take(const Workspace& workspace) {
  const std::vector<core::LaneRecord> registry = core::load_lane_registry(workspace.layout);
  std::span<const core::LaneRecord> remaining(registry);
  const core::LaneRecord* first = next_owned_live_lane(remaining, workspace);
  // The second call only asks whether another candidate exists: if A and B are both owned and
  // live, it finds B and no lane is named.
  if (first == nullptr || next_owned_live_lane(remaining, workspace) != nullptr) {
    return std::nullopt;
  }
  return first->id;
}

}  // namespace varn::work
