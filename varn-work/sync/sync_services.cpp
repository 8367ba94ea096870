#include "varn-work/sync/sync_services.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/fold_heads.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<void, CliError> take_keys_filed_elsewhere(Workspace& workspace) {
  if (workspace.custody_lock) return {};
  auto lock = core::acquire_store_lock(workspace.layout);
  if (!lock) return std::unexpected(cli_error_from_codec(core::store_lock_error(lock.error())));
  core::Engine& engine = workspace.engine;
  auto keyring = core::load_keyring(workspace.layout, core::keyring_path(workspace.layout));
  if (!keyring) return std::unexpected(cli_error_from_codec(keyring.error()));
  auto escrow = core::load_escrow(workspace.layout, core::escrow_path(workspace.layout));
  if (!escrow) return std::unexpected(cli_error_from_codec(escrow.error()));
  lock->release();
  engine.marooned_keys_drop(*keyring);
  for (auto& [address, key] : *keyring) {
    if (engine.burn.contains(address)) continue;
    engine.keyring.try_emplace(address, key);
  }
  for (auto& [address, entry] : *escrow) {
    if (engine.burn.contains(address) || engine.keyring.contains(address)) continue;
    engine.escrow.try_emplace(address, entry);
  }
  return {};
}

namespace {

// The working change recorded again from the disk as it stands, keeping its description.
std::expected<codec::Oid, CliError> rerecord_working_change(Workspace& workspace) {
  const codec::Oid working = workspace.working_slot.version;
  auto capture = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!capture) return std::unexpected(std::move(capture.error()));
  const std::string description =
      workspace.engine.graph_description(working).value_or(std::string(kWorkingChangeText));
  return record_working_change(workspace, *capture, workspace.tip, description, {});
}

}  // namespace

std::expected<std::optional<MoveSnapshot>, CliError> pull_snapshot_before_fetch(
    Workspace& workspace, bool no_capture) {
  if (no_capture) return std::nullopt;
  // A working change already under way still takes the disk as it is now: an edit undone since
  // it was recorded would otherwise stay recorded, and keep the line from moving on. One left
  // undescribed that now shows its base records nothing and is let go, so the fold can move the
  // position on.
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    auto recorded = rerecord_working_change(workspace);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (working_change_is_undescribed(workspace)) {
      std::vector<codec::Oid> against;
      if (const auto base = resolve_change(workspace, *recorded)) against.push_back(*base);
      auto dropped = drop_empty_working_change(workspace, *recorded, against);
      if (!dropped) return std::unexpected(std::move(dropped.error()));
    }
  }
  const WorkingRecorder recorder = [](Workspace& handle, const TreeCapture& capture,
                                      const std::optional<codec::Oid>& base,
                                      std::string_view description) {
    return record_working_change(handle, capture, base, description, {});
  };
  auto snapshot = snapshot_before_move(workspace, recorder);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // A recording that kept every entry as the base holds it (a seal the rules on disk spell
  // otherwise, kept as recorded) is no work in progress, and must not hold the fold back.
  if (snapshot->kind == MoveSnapshot::Kind::kRecorded) {
    std::vector<codec::Oid> against;
    if (const auto base = resolve_change(workspace, snapshot->version)) against.push_back(*base);
    auto dropped = drop_empty_working_change(workspace, snapshot->version, against);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    if (*dropped) return std::optional<MoveSnapshot>(MoveSnapshot{});
  }
  return std::optional<MoveSnapshot>(std::move(*snapshot));
}

namespace {

// The fetch compared every arriving version with the tree, and called what a head brings merged
// or converged before the fold could tell that head stays standing. Such a row that no merge of
// the fold wrote, for a path where a standing head holds what the line does not, names a change
// that never landed.
void drop_rows_of_standing_heads(const Workspace& workspace, const PositionMerge& merged,
                                 core::MergeReport& report) {
  if (merged.held.empty()) return;
  const codec::ManifestMap line = workspace.engine.graph_manifest_or_empty(merged.version);
  std::vector<codec::ManifestMap> standing;
  for (const HeldHead& held : merged.held) {
    standing.push_back(workspace.engine.graph_manifest_or_empty(held.head));
  }
  const auto entry_at = [](const codec::ManifestMap& manifest, const std::string& path) {
    const auto found = manifest.find(path);
    return found == manifest.end() ? std::optional<codec::Oid>()
                                   : std::optional<codec::Oid>(found->second.address);
  };
  std::erase_if(report, [&](const auto& row) {
    const auto& [path, verdict] = row;
    const bool landed_word =
        verdict.kind == core::ReportKind::kMerged || verdict.kind == core::ReportKind::kConverged;
    if (!landed_word || merged.verdicts.contains(path)) return false;
    const std::optional<codec::Oid> ours = entry_at(line, path);
    return std::ranges::any_of(standing, [&](const codec::ManifestMap& manifest) {
      return entry_at(manifest, path) != ours;
    });
  });
}

}  // namespace

std::expected<void, CliError> pull_fold_after_fetch(Workspace& workspace, bool no_fold,
                                                    core::MergeReport& report,
                                                    std::optional<MoveSnapshot>& snapshot,
                                                    std::vector<HeldHead>& held) {
  if (!no_fold) {
    if (auto taken = take_keys_filed_elsewhere(workspace); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    auto folded = fold_position_heads(workspace, std::nullopt);
    if (!folded) return std::unexpected(std::move(folded.error()));
    if (folded->merged) {
      drop_rows_of_standing_heads(workspace, *folded->merged, report);
      merge_verdict_rows(report, folded->merged->verdicts);
      held = std::move(folded->merged->held);
    }
  }
  if (snapshot && repo_heads(workspace).size() < 2) snapshot.reset();
  // The working change was sealed under the rules the disk held before the fetch; a head that
  // now stands beside it may seal some of its paths more strictly, and its bytes are sealed again
  // under those rules before the pull leaves it waiting to be signed.
  if (snapshot && !workspace.custody_lock &&
      workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    auto recorded = rerecord_working_change(workspace);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    snapshot->version = *recorded;
  }
  return {};
}

}  // namespace varn::work
