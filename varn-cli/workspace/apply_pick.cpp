#include "varn-cli/workspace/apply_pick.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/stopped_ops.hpp"
#include "varn-cli/workspace/capture.hpp"
#include "varn-cli/workspace/persist.hpp"
#include "varn-cli/workspace/record.hpp"
#include "varn-cli/workspace/snapshot.hpp"
#include "varn-cli/workspace/tree_guards.hpp"
#include "varn-cli/workspace/working_version.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/manifest_walks.hpp"
#include "varn-core/merge/pick_merge.hpp"
#include "varn-core/worktree/transition.hpp"
#include "varn-core/worktree/tree_paths.hpp"

namespace varn::cli {

namespace {

// Takes the working tree into the working change before the pick reads it. A recorded working
// change is brought up to date with the disk under its own description (the move snapshot would
// leave such edits out, and the pick's writes would then land over them); otherwise the move
// snapshot records the disk when it differs from the base.
std::expected<void, CliError> pick_snapshot_first(Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) {
    const WorkingRecorder recorder = [](Workspace& handle, const TreeCapture& capture,
                                        const std::optional<codec::Oid>& base,
                                        std::string_view description) {
      return record_working_change(handle, capture, base, description, {});
    };
    auto snapshot = snapshot_before_move(workspace, recorder);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return {};
  }
  const codec::Oid working = workspace.working_slot.version;
  auto differs = has_uncaptured_edits(workspace, working);
  if (!differs) return std::unexpected(std::move(differs.error()));
  if (!*differs) return {};
  const std::string description =
      workspace.engine.graph_description(working).value_or(std::string(kWorkingChangeText));
  auto captured = snapshot_working_change(workspace, description, {});
  if (!captured) return std::unexpected(std::move(captured.error()));
  return {};
}

// Whether the base already holds the path's result: absent for a removal, or content that opens
// to the same bytes.
bool pick_base_holds(Workspace& workspace, const codec::ManifestMap& base_tree,
                     const std::string& path, const std::optional<codec::Bytes>& result) {
  auto entry = base_tree.find(path);
  if (!result) return entry == base_tree.end();
  if (entry == base_tree.end()) return false;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto held = core::read_content(view, entry->second.address, workspace.engine.identity_text());
  return held && *held == *result;
}

// A write that fails part-way leaves the paths already written as the pick made them, with
// nothing recorded: the user is told, so they are not mistaken for edits of their own.
CliError pick_stopped_part_way(std::string error, std::size_t touched) {
  if (touched == 0) return cli_error(std::move(error));
  return cli_error(fmt::format(
      "{}\n  the pick stopped part-way: {} path(s) on disk already hold its result and nothing "
      "was recorded — `varn status` lists them, and `varn restore <path>...` puts back what the "
      "working change records",
      error, touched));
}

}  // namespace

std::expected<PickResult, CliError> apply_pick(Workspace& workspace, const codec::Oid& version,
                                               bool invert, std::string_view message,
                                               const core::InProgressOp* stopped) {
  const std::optional<codec::Oid> base_before = slot_tip_or_first_head(workspace);
  if (!base_before) return std::unexpected(cli_error(std::string(kNothingToApplyOnto)));
  const codec::ManifestMap tree_before = workspace.engine.graph_manifest_or_empty(*base_before);
  if (auto taken = pick_snapshot_first(workspace); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  const std::optional<codec::Oid> base = slot_tip_or_first_head(workspace);
  if (!base) return std::unexpected(cli_error(std::string(kNothingToApplyOnto)));

  PickResult result;
  // Edits the snapshot took in get an operation of their own, whatever the pick does next: with
  // none, an `undo` or an `--abort` would find them captured, skip the guard over uncaptured
  // edits, and take them off disk for good.
  if (*base != *base_before && workspace.engine.graph_manifest_or_empty(*base) != tree_before) {
    record_workspace_op(workspace, "snapshot",
                        fmt::format("snapshot working tree before {}",
                                    invert ? "revert" : "cherry-pick"),
                        false);
    result.snapshot_op = last_op_number(workspace);
  }

  core::PickResult merged =
      core::integrate_versions(workspace.engine, *base, version, invert, stopped, workspace.now);
  result.skipped = std::move(merged.unreadable);
  result.verdicts = std::move(merged.report);

  if (merged.conflicted) {
    if (auto persisted = persist_position(workspace); !persisted) {
      return std::unexpected(std::move(persisted.error()));
    }
    result.stop_sides = std::move(merged.conflicts);
    result.stopped = true;
    return result;
  }

  // Only the paths whose result the working change does not hold yet are written: a pick whose
  // every path already holds its result touches neither the disk nor the working change.
  const codec::ManifestMap base_tree = workspace.engine.graph_manifest_or_empty(*base);
  const codec::ManifestMap picked_tree = workspace.engine.graph_manifest_or_empty(version);
  const std::vector<codec::Oid> picked_parents = workspace.engine.graph_parents(version);
  const codec::ManifestMap picked_parent_tree =
      picked_parents.empty() ? codec::ManifestMap{}
                             : workspace.engine.graph_manifest_or_empty(picked_parents.front());
  std::vector<std::string> written;
  std::vector<std::string> removed;
  for (const auto& [path, value] : merged.changes) {
    if (pick_base_holds(workspace, base_tree, path, value)) continue;
    if (!value) {
      removed.push_back(path);
      continue;
    }
    // The checked writer: the path must be a repository path, its parents real directories,
    // and the file is replaced whole, so no link below the root leads the write elsewhere.
    // As private as the sides the result was made from.
    core::TreeFileAccess access = core::TreeFileAccess::kShared;
    for (const codec::ManifestMap* tree : {&base_tree, &picked_tree, &picked_parent_tree}) {
      if (const auto entry = tree->find(path); entry != tree->end()) {
        access =
            core::stricter_access(access, core::entry_file_access(workspace.engine, entry->second));
      }
    }
    if (auto done = core::write_tree_file(workspace.root, path, *value, access); !done) {
      return std::unexpected(pick_stopped_part_way(std::move(done.error()), written.size()));
    }
    written.push_back(path);
  }
  if (written.empty() && removed.empty()) return result;

  if (auto taken = core::rewrite_path_map(workspace.root, std::span<const std::string>(written),
                                          std::span<const std::string>(removed));
      !taken) {
    return std::unexpected(
        pick_stopped_part_way(std::move(taken.error()), written.size() + removed.size()));
  }
  auto captured = snapshot_working_change(workspace, message, {});
  if (!captured) return std::unexpected(std::move(captured.error()));
  result.applied = true;
  result.new_version = captured->version;
  return result;
}

}  // namespace varn::cli
