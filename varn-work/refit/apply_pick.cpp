#include "varn-work/refit/apply_pick.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/manifest_walks.hpp"
#include "varn-core/merge/pick_merge.hpp"
#include "varn-core/worktree/transition.hpp"
#include "varn-core/worktree/tree_keep.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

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

// The verb that runs a pick, for the texts that speak of it.
std::string_view pick_verb_name(bool invert) {
  return invert ? "revert" : "cherry-pick";
}

// A pick whose writes or record failed puts the tree back as it found it, so nothing on disk
// shows work that nothing records (run again, the pick would take it in as the user's own edits
// and find nothing left to apply). Only paths that could not be put back are left to the user.
CliError pick_failed(CliError error, core::TreeKeep& kept, bool invert) {
  const std::string_view verb = pick_verb_name(invert);
  const std::vector<std::string> stuck = kept.put_back();
  if (stuck.empty()) {
    error.message +=
        fmt::format("\n  nothing was recorded, and the working tree is as the {} found it", verb);
    return error;
  }
  std::string listed;
  for (const std::string& line : stuck) listed += fmt::format("\n    {}", line);
  error.message += fmt::format(
      "\n  the {} stopped part-way: nothing was recorded, and {} path(s) on disk could not be "
      "put back as they were:{}\n  `varn status` lists them, and `varn restore <path>...` puts "
      "back what the working change records",
      verb, stuck.size(), listed);
  return error;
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
                        fmt::format("snapshot working tree before {}", pick_verb_name(invert)),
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
  std::vector<std::pair<std::string, const codec::Bytes*>> writes;
  std::vector<std::string> removed;
  for (const auto& [path, value] : merged.changes) {
    if (pick_base_holds(workspace, base_tree, path, value)) continue;
    if (value) {
      writes.emplace_back(path, &*value);
    } else {
      removed.push_back(path);
    }
  }
  if (writes.empty() && removed.empty()) return result;

  // Each path is kept before it is touched, and the kept files go only once the capture is
  // recorded: until then any failure puts them back.
  core::TreeKeep kept(workspace.root);
  std::vector<std::string> written;
  for (const auto& [path, value] : writes) {
    if (auto held = kept.keep(path); !held) {
      return std::unexpected(pick_failed(cli_error(std::move(held.error())), kept, invert));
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
      return std::unexpected(pick_failed(cli_error(std::move(done.error())), kept, invert));
    }
    written.push_back(path);
  }
  for (const std::string& path : removed) {
    if (auto held = kept.keep(path); !held) {
      return std::unexpected(pick_failed(cli_error(std::move(held.error())), kept, invert));
    }
  }
  if (auto taken = core::rewrite_path_map(workspace.root, std::span<const std::string>(written),
                                          std::span<const std::string>(removed));
      !taken) {
    return std::unexpected(pick_failed(cli_error(std::move(taken.error())), kept, invert));
  }
  // A path the pick wrote no longer shows a copy from before an ingest: left marked, the capture
  // would take the pick's bytes for that copy and keep what the base records instead.
  std::vector<std::string> touched = written;
  touched.insert(touched.end(), removed.begin(), removed.end());
  auto forgotten = forget_stale_marks(workspace, touched);
  if (!forgotten) return std::unexpected(pick_failed(std::move(forgotten.error()), kept, invert));
  auto captured = snapshot_working_change(workspace, message, {}, written);
  if (!captured) {
    CliError failed = pick_failed(std::move(captured.error()), kept, invert);
    // The files are back as they were, and so are their marks.
    (void)restore_stale_marks(workspace, *forgotten);
    return std::unexpected(std::move(failed));
  }
  kept.release();
  result.applied = true;
  result.new_version = captured->version;
  return result;
}

}  // namespace varn::work
