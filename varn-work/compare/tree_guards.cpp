#include "varn-work/compare/tree_guards.hpp"

#include <fmt/format.h>

#include <utility>

#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/history_held.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::size_t kMoveGuardShown = 10;

std::string move_guard_text(std::span<const std::string> paths, MoveGuardMode mode) {
  const std::size_t n = paths.size();
  const std::string listing = write_capped_path_list(paths, "  ", kMoveGuardShown);
  if (mode == MoveGuardMode::kCheckBisect) {
    return fmt::format(
        "refusing to move the working tree: {} path{} hold{} edits no change records, and "
        "checking out the next change in the search would destroy them\n{}move them outside the "
        "repo and re-run — mid-bisect the working tree mirrors an older change, so `varn "
        "describe -m` would record the checkout itself as your work and would not clear this "
        "refusal. `varn bisect reset` takes the same refusal, for the same reason: it "
        "re-materializes the tree the search began on, over these paths.",
        n, plural_s(n), n == 1 ? "s" : "", listing);
  }
  return fmt::format(
      "refusing to move the working tree: {} path{} hold{} edits no change records, and "
      "re-materializing would destroy them\n{}capture them first (`varn describe -m "
      "\"<subject>\"`) and the move becomes reversible — `varn op restore` walks back to them. "
      "To discard them deliberately, re-run with --force.",
      n, plural_s(n), n == 1 ? "s" : "", listing);
}

}  // namespace

std::expected<std::vector<ChangeRow>, CliError> working_copy_rows(Workspace& workspace) {
  const ComparisonRequest request{.pathspec = {},
                                  .left = SideSpec::at_or_none(working_version(workspace)),
                                  .right = SideSpec::working_copy()};
  auto comparison = capture_working_tree(workspace, request, WorkingSource::from_disk());
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  return comparison_changes(*comparison);
}

std::expected<std::vector<std::string>, CliError> uncaptured_edit_paths(Workspace& workspace) {
  auto rows = working_copy_rows(workspace);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> paths;
  for (ChangeRow& row : *rows) {
    if (row.delta_class != DeltaClass::kAdded) paths.push_back(std::move(row.path));
  }
  return paths;
}

std::string move_refusal_text(std::span<const std::string> paths) {
  return move_guard_text(paths, MoveGuardMode::kCheck);
}

std::expected<void, CliError> working_tree_move_guard(Workspace& workspace, MoveGuardMode mode) {
  if (mode != MoveGuardMode::kCheck && mode != MoveGuardMode::kCheckBisect) return {};
  auto paths = uncaptured_edit_paths(workspace);
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (paths->empty()) return {};
  return std::unexpected(cli_error(move_guard_text(*paths, mode)));
}

std::expected<std::optional<codec::Oid>, CliError> check_move_working_tree(Workspace& workspace) {
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    return workspace.working_slot.version;
  }
  const std::optional<codec::Oid> base = resolve_change(workspace, std::nullopt);
  auto captured = capture_tree(workspace.root, workspace.layout, true, CaptureBytes::kDigestsOnly);
  if (!captured) return std::unexpected(std::move(captured.error()));
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto preview = core::graph_derive_version_paths(view, base, captured->entries, "");
  if (!preview) return std::unexpected(cli_error_from_codec(preview.error()));
  if (preview->unchanged) return std::nullopt;
  return preview->id;
}

std::expected<MoveSnapshot, CliError> snapshot_before_move(Workspace& workspace,
                                                           const WorkingRecorder& record) {
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    return MoveSnapshot{MoveSnapshot::Kind::kInProgress, workspace.working_slot.version, {}};
  }
  std::optional<codec::Oid> base = workspace.tip;
  if (!base) {
    const std::vector<codec::Oid> heads = repo_heads(workspace);
    if (!heads.empty()) base = heads.front();
  }
  // A store that never received some of the base's history may stand beside a tree that never
  // held the base's files (a copy made by git): their absence is no edit to record.
  if (base && !core::history_fully_held(workspace.engine, *base)) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    for (const std::string& path : core::graph_resolve_path(view, *base, workspace.identity_name)) {
      if (core::path_missing_on_disk(workspace.root, path)) return MoveSnapshot{};
    }
  }
  auto captured = capture_tree(workspace.root, workspace.layout, false);
  if (!captured) return std::unexpected(std::move(captured.error()));
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto preview = core::graph_derive_version_paths(view, base, captured->entries, "");
  if (!preview) return std::unexpected(cli_error_from_codec(preview.error()));
  if (preview->unchanged) return MoveSnapshot{};
  auto version = record(workspace, *captured, workspace.tip, "(working change)");
  if (!version) return std::unexpected(std::move(version.error()));
  return MoveSnapshot{MoveSnapshot::Kind::kRecorded, *version, std::move(*captured)};
}

}  // namespace varn::work
