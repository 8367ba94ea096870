// `varn undo [--force]`: steps the position's view back one operation, and the step it shares
// with `op restore`.

#include "varn-cli/verbs/undo.hpp"

#include <filesystem>
#include <system_error>

#include "varn-cli/open_repo.hpp"
#include "varn-cli/render/reports.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"
#include "varn-cli/workspace/materialize.hpp"
#include "varn-cli/workspace/tree_guards.hpp"
#include "varn-cli/workspace/working_version.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/oplog.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

bool undo_path_on_disk(const fs::path& root, const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root / path, ec));
}

CliError undo_refusal_error(const core::UndoRefusal& refusal) {
  return cli_error(core::barrier_refusal_message(refusal));
}

}  // namespace

std::expected<OpRestoreReport, CliError> apply_op_restore(Workspace& workspace, OpRestoreMode mode,
                                                          std::uint32_t n, bool force) {
  const bool undo = mode == OpRestoreMode::kUndo;
  auto checked = undo ? core::check_undo(workspace.layout)
                      : core::check_restore(workspace.layout, n);
  if (!checked) return std::unexpected(undo_refusal_error(checked.error()));

  if (auto guarded = working_tree_move_guard(workspace, force ? MoveGuardMode::kSkip
                                                              : MoveGuardMode::kCheck);
      !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }

  std::vector<std::string> shown_paths;
  if (const std::optional<codec::Oid> shown = working_version(workspace)) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    shown_paths = core::graph_resolve_path(view, *shown, workspace.engine.identity_text());
  }

  auto stepped = undo ? core::undo_op(workspace.layout, workspace.dock, workspace.now)
                      : core::restore_op(workspace.layout, workspace.dock, n, workspace.now);
  if (!stepped) return std::unexpected(undo_refusal_error(stepped.error()));

  if (auto reopened = reopen_workspace(workspace); !reopened) {
    return std::unexpected(std::move(reopened.error()));
  }
  workspace.now = core::now_secs();

  // The move reports no removals of its own: what it took off disk is what stood there before
  // and no longer does.
  std::vector<std::string> present_before;
  for (const std::string& path : shown_paths) {
    if (undo_path_on_disk(workspace.root, path)) present_before.push_back(path);
  }
  if (auto moved = move_working_tree(workspace, working_version(workspace), shown_paths); !moved) {
    return std::unexpected(std::move(moved.error()));
  }

  OpRestoreReport report;
  report.description = stepped->record.description;
  report.heads = core::op_heads(stepped->record);
  report.target = stepped->target;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    report.working = workspace.working_slot.version;
  }
  for (const std::string& path : present_before) {
    if (!undo_path_on_disk(workspace.root, path)) report.pruned.emplace_back(path);
  }
  return report;
}

OpOutcome op_restore_outcome(const OpRestoreReport& report) {
  return OpOutcome{report.description, report.target, report.heads, report.working,
                   report.pruned};
}

namespace verbs {

VerbResult run_undo(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const bool force = args.has_flag("--force");
  auto report = apply_op_restore(*workspace, OpRestoreMode::kUndo, 0, force);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(render_op_outcome(op_restore_outcome(*report)));
}

}  // namespace verbs

}  // namespace varn::cli
