// `varn undo [--force]`: steps the position's view back one operation, and the step it shares
// with `op restore`.

#include "varn-cli/verbs/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-cli/bisect/state.hpp"
#include "varn-cli/codec_cli_error.hpp"

#include "varn-cli/open_repo.hpp"
#include "varn-cli/render/columns.hpp"
#include "varn-cli/render/reports.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"
#include "varn-cli/workspace/materialize.hpp"
#include "varn-cli/workspace/tree_guards.hpp"
#include "varn-cli/workspace/working_version.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_view.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"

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

constexpr std::size_t kUndoUnrecordedShown = 10;

std::optional<codec::Oid> undo_snapshot_oid(const std::optional<core::Bytes>& bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return codec::Oid::from_span(std::span(*bytes));
}

// The record whose view the step will re-apply; none when the log names no such record (the
// step itself then refuses).
std::optional<core::OpRecord> undo_target_record(const core::StoreLayout& layout, bool undo,
                                                 std::uint32_t n) {
  auto records = core::load_op_log(layout);
  if (!records) return std::nullopt;
  std::uint32_t target = n;
  if (undo) {
    auto plan = core::plan_undo(*records);
    if (!plan) return std::nullopt;
    target = plan->target;
  }
  if (target == 0 || target > records->size()) return std::nullopt;
  return (*records)[target - 1];
}

// The position's graph as the snapshot's view will assemble it once re-applied.
std::expected<core::ChangeGraph, CliError> undo_snapshot_graph(const Workspace& workspace,
                                                               const core::OpRecord& record) {
  core::ViewParts parts;
  if (const auto& working = record.view[1]; working && !working->empty()) {
    auto nodes = core::decode_graph_file(*working);
    if (!nodes) return std::unexpected(cli_error_from_codec(nodes.error()));
    parts.working_versions = std::move(*nodes);
  }
  if (std::vector<codec::Oid> heads = core::op_heads(record); !heads.empty()) {
    parts.heads = std::move(heads);
  }
  auto stored = core::load_graph_shared(workspace.layout);
  if (!stored) return std::unexpected(cli_error_from_codec(stored.error()));
  return core::assemble_node_store(std::move(parts), *stored);
}

// The version the working copy will show once the snapshot is re-applied, decided as for an open
// handle: an active bisect checkout, the working change, the pinned tip, the first head.
std::optional<codec::Oid> undo_snapshot_version(const core::OpRecord& record,
                                                const core::ChangeGraph& graph) {
  if (const auto& bisect = record.view[5]) {
    if (auto session = decode_bisect_state(*bisect); session && session->checked_out) {
      return session->checked_out;
    }
  }
  for (const core::OpPositionFiles& files : record.position_files) {
    if (files.name != "main") continue;
    if (auto working = undo_snapshot_oid(files.working)) return working;
    if (auto tip = undo_snapshot_oid(files.tip)) return tip;
  }
  if (graph.heads.empty()) return std::nullopt;
  return graph.heads.front();
}

// Whether the disk holds exactly these bytes at the path; anything that is not a regular file
// counts as different.
bool undo_disk_holds(const fs::path& file, const codec::Bytes& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::vector<std::uint8_t> on_disk;
  auto read = core::read_regular_file_into(file, on_disk, bytes.size());
  return read && read->shape == core::FileShape::kRegular && std::ranges::equal(on_disk, bytes);
}

// Files that exist only on disk (no path the working copy shows now) and that the move would
// overwrite with other bytes: nothing records them, so the move would lose them for good.
std::expected<std::vector<std::string>, CliError> undo_unrecorded_overwrites(
    Workspace& workspace, const core::OpRecord& record, std::span<const std::string> shown_paths) {
  auto graph = undo_snapshot_graph(workspace, record);
  if (!graph) return std::unexpected(std::move(graph.error()));
  const std::optional<codec::Oid> version = undo_snapshot_version(record, *graph);
  if (!version) return std::vector<std::string>{};
  const auto node = graph->nodes.find(*version);
  if (node == graph->nodes.end()) return std::vector<std::string>{};
  const std::set<std::string_view> shown(shown_paths.begin(), shown_paths.end());
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : node->second.manifest.entries()) {
    if (shown.contains(path) || !core::in_view(workspace.engine, path)) continue;
    if (!core::readable_now(view, entry.address, workspace.identity_name)) continue;
    // A path the tree cannot hold (a link above it) is one the move cannot write either.
    const std::optional<fs::path> file = core::path_in_tree(workspace.root, path);
    if (!file || core::path_missing_on_disk(workspace.root, path)) continue;
    auto bytes = core::read_content(view, entry.address, workspace.identity_name);
    if (!bytes || !undo_disk_holds(*file, *bytes)) paths.push_back(path);
  }
  return paths;
}

std::string undo_unrecorded_refusal(std::span<const std::string> paths) {
  const std::size_t n = paths.size();
  return fmt::format(
      "refusing to move the working tree: {} path{} hold{} {} no change records, and "
      "re-materializing would overwrite {}\n{}move {} outside the repo and re-run. To discard "
      "{} deliberately, re-run with --force.",
      n, plural_s(n), n == 1 ? "s" : "", n == 1 ? "a file" : "files", n == 1 ? "it" : "them",
      write_capped_path_list(paths, "  ", kUndoUnrecordedShown), n == 1 ? "it" : "them",
      n == 1 ? "it" : "them");
}

// A reopen or working-tree move that fails after the step was logged: the view and the log stand,
// only the disk lags. Running the step again would take a second step (an undo) or log the same
// one twice, so the way forward is to clear what stopped the move and let `surface` write the view.
CliError undo_tree_lag_error(const CliError& failure, bool undo, const core::ViewRestore& step) {
  return CliError{
      fmt::format(
          "{} — now at op {}, but the working tree was not moved there: {}\n  the step itself is "
          "done: the view is op {}'s and the operation log records the step as op {}; only the "
          "disk lags behind it. Clear what the error names, then run `varn surface` to write the "
          "view's files ({}).",
          step.record.description, step.target, failure.message, step.target, step.record.number,
          undo ? "not `varn undo` again — that would step back one more operation"
               : "not `varn op restore` again — that would log the same step a second time"),
      failure.code};
}

}  // namespace

std::expected<OpRestoreReport, CliError> apply_op_restore(Workspace& workspace, OpRestoreMode mode,
                                                          std::uint32_t n, bool force) {
  const bool undo = mode == OpRestoreMode::kUndo;
  auto checked =
      undo ? core::check_undo(workspace.layout) : core::check_restore(workspace.layout, n);
  if (!checked) return std::unexpected(undo_refusal_error(checked.error()));

  if (auto guarded =
          working_tree_move_guard(workspace, force ? MoveGuardMode::kSkip : MoveGuardMode::kCheck);
      !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }

  std::vector<std::string> shown_paths;
  if (const std::optional<codec::Oid> shown = working_version(workspace)) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    shown_paths = core::graph_resolve_path(view, *shown, workspace.engine.identity_text());
  }

  // The move guard passes over files only the disk holds; the version this step brings in may
  // record some of those paths, and the move would write over them.
  if (!force) {
    if (const std::optional<core::OpRecord> target =
            undo_target_record(workspace.layout, undo, n)) {
      auto overwrites = undo_unrecorded_overwrites(workspace, *target, shown_paths);
      if (!overwrites) return std::unexpected(std::move(overwrites.error()));
      if (!overwrites->empty()) {
        return std::unexpected(cli_error(undo_unrecorded_refusal(*overwrites)));
      }
    }
  }

  auto stepped = undo ? core::undo_op(workspace.layout, workspace.dock, workspace.now)
                      : core::restore_op(workspace.layout, workspace.dock, n, workspace.now);
  if (!stepped) return std::unexpected(undo_refusal_error(stepped.error()));

  if (auto reopened = reopen_workspace(workspace); !reopened) {
    return std::unexpected(undo_tree_lag_error(reopened.error(), undo, *stepped));
  }
  workspace.now = core::now_secs();

  // The move reports no removals of its own: what it took off disk is what stood there before
  // and no longer does.
  std::vector<std::string> present_before;
  for (const std::string& path : shown_paths) {
    if (undo_path_on_disk(workspace.root, path)) present_before.push_back(path);
  }
  if (auto moved = move_working_tree(workspace, working_version(workspace), shown_paths); !moved) {
    return std::unexpected(undo_tree_lag_error(moved.error(), undo, *stepped));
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
  return OpOutcome{report.description, report.target, report.heads, report.working, report.pruned};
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
