#include "varn-work/position/position_materialize.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-core/engine/version_building.hpp"
#include "varn-core/merge/merge_versions.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

void merge_verdict_rows(core::MergeReport& into, const core::MergeReport& rows) {
  for (const auto& [path, row] : rows) {
    auto [held, added] = into.try_emplace(path, row);
    if (!added && static_cast<int>(row.kind) > static_cast<int>(held->second.kind)) {
      held->second = row;
    }
  }
}

namespace {

// The paths the merge version changes from the one the disk shows: the files still holding the
// old bytes are recorded stale, those it brings in that the disk lacks as never written.
std::expected<void, CliError> record_disk_owed(Workspace& workspace, const codec::Oid& shown,
                                               const codec::Oid& merged) {
  if (auto stale = record_stale_disk_between(workspace, shown, merged); !stale) return stale;
  const codec::ManifestMap before = workspace.engine.graph_manifest_or_empty(shown);
  core::PathSet arrived;
  for (const auto& [path, entry] : workspace.engine.graph_manifest_or_empty(merged)) {
    if (before.contains(path) || !core::path_missing_on_disk(workspace.root, path)) continue;
    arrived.insert(path);
  }
  if (arrived.empty()) return {};
  auto recorded = read_never_materialized(workspace);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  recorded->insert(arrived.begin(), arrived.end());
  if (auto saved = core::save_never_materialized(workspace.layout, *recorded); !saved) {
    return std::unexpected(
        record_write_error(core::never_materialized_path(workspace.layout), saved.error()));
  }
  workspace.engine.never_materialized_paths = std::move(*recorded);
  return {};
}

}  // namespace

std::string left_on_disk_line(Workspace& workspace) {
  const std::vector<std::string> paths = unopenable_stale_paths(workspace);
  if (paths.empty()) return {};
  std::string named;
  for (const std::string& path : paths) {
    if (!named.empty()) named += ", ";
    named += cage_control_chars(path);
  }
  return fmt::format(
      "{} path(s) left on disk as they were — their newer version cannot be opened here, so no "
      "capture records their bytes: {}\n",
      paths.size(), named);
}

std::string held_head_line(const HeldHead& held, std::string_view self) {
  return fmt::format("head {} left unconverged: {}\n", short_version(held.head),
                     core::unresolved_paths_text(held.paths, self));
}

std::expected<PositionMerge, CliError> materialize_position(
    Workspace& workspace, const codec::Oid& line_head, std::span<const codec::Oid> heads,
    const std::optional<codec::Oid>& stands_on, std::string_view description,
    const BeforeMergeKept& before_kept, OnHeldHead on_held) {
  PositionMerge result{line_head, {}, {}};
  // A merge takes a change id of its own: the pending handle stays for the change to come after
  // it, so the position's slot is as it was at every step a kill could stop the fold at.
  std::optional<codec::ChangeId> pending;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kNextChange) {
    pending = workspace.working_slot.change;
  }
  for (const codec::Oid& head : heads) {
    core::MergePlan plan = core::plan_merge(workspace.engine, result.version, head, workspace.now);
    if (!plan.result.unresolved.empty()) {
      HeldHead held{head, std::move(plan.result.unresolved)};
      if (on_held == OnHeldHead::kRefuse) {
        return std::unexpected(cli_error(fmt::format(
            "cannot merge head {}: {}; nothing was recorded", short_version(head),
            core::unresolved_paths_text(held.paths, workspace.engine.identity_text()))));
      }
      // Only the paths that hold the head back are reported: nothing else of it was merged.
      core::MergeReport rows;
      for (const auto& [path, visibility] : held.paths) {
        rows.insert_or_assign(path, core::ReportRow{core::ReportKind::kRelayed, {}, {}});
      }
      merge_verdict_rows(result.verdicts, rows);
      result.held.push_back(std::move(held));
      continue;
    }
    auto merged = core::record_merge(workspace.engine, std::move(plan), description);
    if (!merged) return std::unexpected(cli_error_from_codec(merged.error()));
    if (before_kept) {
      if (auto ready = before_kept(merged->report); !ready) {
        return std::unexpected(std::move(ready.error()));
      }
    }
    // The disk is written once, for the last merge, below, after the merge is kept: what it
    // still owes is on record first, so a run killed in between leaves no old file that a
    // capture would read as an edit undoing the merge, and `surface` writes what is owed.
    if (stands_on) {
      if (auto owed = record_disk_owed(workspace, *stands_on, merged->id); !owed) {
        return std::unexpected(std::move(owed.error()));
      }
    }
    // The merge is the change being finished: it is signed and a fresh change starts on it.
    workspace.working_slot = WorkingSlot::working(merged->id);
    if (auto started = start_new_working_change(workspace, MaterializeMode::nothing(), pending);
        !started) {
      return std::unexpected(std::move(started.error()));
    }
    merge_verdict_rows(result.verdicts, merged->report);
    result.version = merged->id;
  }

  if (result.version == line_head) {
    // Nothing was merged: the disk shows what it showed. With heads left standing beside the
    // line, a position that follows its first head is pinned to the line, or the working copy
    // could follow a head it never merged.
    StagedPositionFiles staged;
    const std::vector<codec::Oid> now_heads = workspace.engine.graph_heads();
    if (workspace.lane_id || workspace.tip ||
        (!result.held.empty() && (now_heads.empty() || now_heads.front() != line_head))) {
      staged.tip = line_head;
    }
    if (auto persisted = persist_position(workspace, ViewGuard::kWhenWritten, staged); !persisted) {
      return std::unexpected(std::move(persisted.error()));
    }
    return result;
  }
  if (auto shown =
          materialize_tree(workspace, result.version, MaterializeMode::transition(stands_on));
      !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  if (workspace.lane_id || workspace.tip || !result.held.empty()) {
    // Best effort: the position persisted below names the line all the same.
    if (core::save_tip(workspace.layout, result.version)) workspace.tip = result.version;
  }
  if (auto removed = core::remove_tree_hash(workspace.layout); !removed) {
    return std::unexpected(
        cli_error(fmt::format("remove {}: {}", display_path(core::tree_hash_path(workspace.layout)),
                              removed.error().message())));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return result;
}

std::expected<void, CliError> catch_up_position(Workspace& workspace, const codec::Oid& kept,
                                                const codec::Oid& shown) {
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    return std::unexpected(
        cli_error("internal error: a working change in progress cannot be moved onto a merge"));
  }
  if (auto owed = record_disk_owed(workspace, shown, kept); !owed) return owed;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kNone) {
    if (const auto next = core::mint_change_id_if_graph(workspace.engine)) {
      workspace.working_slot = WorkingSlot::next(*next);
    }
  }
  StagedPositionFiles staged;
  staged.drop_tree_hash = true;
  if (workspace.lane_id || workspace.tip) staged.tip = kept;
  if (auto persisted = persist_position(workspace, ViewGuard::kAlways, staged); !persisted) {
    return persisted;
  }
  return materialize_tree(workspace, kept, MaterializeMode::transition(shown));
}

}  // namespace varn::work
