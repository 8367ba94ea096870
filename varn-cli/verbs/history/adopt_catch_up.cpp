#include "varn-cli/verbs/history/adopt_catch_up.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/verbs/history/adopt_settle.hpp"
#include "varn-cli/verbs/recording.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/merge/merge_versions.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/compare/view_prune.hpp"
#include "varn-work/ferry/advice.hpp"
#include "varn-work/ferry/probes.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/history/version_compare.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

using codec::Oid;

constexpr std::string_view kAdoptVerb = "varn adopt";

std::optional<Oid> adopt_slot_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

// The paths the catch-up wrote and removed on disk: a path this identity cannot open is neither
// written nor was it there to remove, and its name is not this identity's to print.
ContentPathChanges catch_up_path_changes(const Workspace& workspace,
                                         const std::optional<Oid>& earlier, const Oid& later) {
  ContentPathChanges changes = content_path_changes(workspace, earlier, later);
  const auto opens = [&workspace](const codec::ManifestMap& manifest, const std::string& path) {
    const auto entry = manifest.find(path);
    return entry != manifest.end() && workspace.engine.object_readable_by_me(entry->second.address);
  };
  const codec::ManifestMap after = workspace.engine.graph_manifest_or_empty(later);
  std::erase_if(changes.changed, [&](const std::string& path) { return !opens(after, path); });
  if (!changes.removed.empty()) {
    const codec::ManifestMap before = workspace.engine.graph_manifest_or_empty(*earlier);
    std::erase_if(changes.removed, [&](const std::string& path) { return !opens(before, path); });
  }
  return changes;
}

CliError adopt_tree_hash_error(const Workspace& workspace, const std::error_code& error) {
  return cli_error(fmt::format(
      "remove {}: {}", display_path(core::tree_hash_path(workspace.layout)), error.message()));
}

// One catch-up: the operation it records, and whether one of its own steps has persisted the
// position. From then on every way out records the operation first, so that what was persisted
// is always one operation `undo` walks back.
struct CatchUpRun {
  Workspace& workspace;
  std::string description;
  bool persisted = false;
  bool recorded = false;

  void record() {
    if (recorded) return;
    recorded = true;
    record_workspace_op(workspace, "adopt", description, false);
  }
  std::unexpected<CliError> fail(CliError error) {
    if (persisted) record();
    return std::unexpected(std::move(error));
  }
};

// Records the working tree's edits into the working change. A snapshot that recorded anything is
// an operation of its own, so that `undo` after the catch-up comes back to a view that holds
// them rather than taking them off disk.
std::expected<Oid, CliError> adopt_snapshot(Workspace& workspace,
                                            const std::optional<Oid>& working) {
  std::string description(kWorkingChangeText);
  if (working) {
    if (auto named = workspace.engine.graph_description(*working); named && !named->empty()) {
      description = std::move(*named);
    }
  }
  auto recorded = snapshot_working_change(workspace, description, {});
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (recorded->version != working) {
    record_workspace_op(workspace, "snapshot", "snapshot working tree before adopt", false);
  }
  return recorded->version;
}

// Drops the working change out of the heads and the slot, persisting the position.
std::expected<void, CliError> adopt_drop_working(Workspace& workspace, const Oid& working) {
  workspace.engine.remove_head(working);
  workspace.working_slot = WorkingSlot::none();
  return persist_position(workspace);
}

// Whether the working change carries nothing of its own: the tree of landed main or of the base,
// or nothing at all with no base under it.
bool adopt_carries_nothing(Workspace& workspace, const Oid& working, const std::optional<Oid>& base,
                           const Oid& landed) {
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  if (!base) {
    const auto manifest = workspace.engine.graph_manifest(working);
    if (!manifest || manifest->empty()) return true;
  }
  if (core::graph_manifest_entry(view, working, landed)) return true;
  return base && core::graph_manifest_entry(view, working, *base);
}

// Moves the position onto landed main without a signature. The position is persisted before the
// tip is written, so a persist that fails leaves the tip where it was.
std::expected<void, CliError> adopt_fast_forward(CatchUpRun& run, const std::optional<Oid>& from,
                                                 const Oid& landed) {
  Workspace& workspace = run.workspace;
  if (auto shown = materialize_tree(workspace, landed, MaterializeMode::transition(from)); !shown) {
    return run.fail(std::move(shown.error()));
  }
  if (auto removed = core::remove_tree_hash(workspace.layout); !removed) {
    return run.fail(adopt_tree_hash_error(workspace, removed.error()));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return run.fail(std::move(persisted.error()));
  }
  run.persisted = true;
  if (auto tip = set_tip(workspace, landed); !tip) return run.fail(std::move(tip.error()));
  return {};
}

// Signs the working change as it stands on disk, or drops it when it records nothing of its own,
// ahead of the merge that makes it a parent.
std::expected<void, CliError> adopt_finalize(CatchUpRun& run, const Oid& working,
                                             const std::optional<Oid>& base) {
  Workspace& workspace = run.workspace;
  if (auto allowed = check_can_record(workspace); !allowed) return run.fail(allowed.error());
  auto capture = load_ignore_rules(workspace);
  if (!capture) return run.fail(cli_error(std::move(capture.error().message)));
  if (auto pruned = prune_outside_view(workspace, PruneMode::kRemove); !pruned) {
    return run.fail(std::move(pruned.error()));
  }
  std::string description(kWorkingChangeText);
  if (auto named = workspace.engine.graph_description(working); named && !named->empty()) {
    description = std::move(*named);
  }
  auto recorded = record_working_change(workspace, *capture, workspace.tip, description, {});
  if (!recorded) return run.fail(std::move(recorded.error()));
  // A capture that found nothing new wrote nothing.
  if (*recorded != working) run.persisted = true;
  std::vector<Oid> against;
  if (base) against.push_back(*base);
  auto dropped = drop_empty_working_change(workspace, *recorded, against);
  if (!dropped) return run.fail(std::move(dropped.error()));
  if (*dropped) {
    run.persisted = true;
    return {};
  }
  if (auto described = require_described_parent(workspace); !described) {
    return run.fail(std::move(described.error()));
  }
  if (auto started = start_new_working_change(workspace, MaterializeMode::transition(std::nullopt));
      !started) {
    return run.fail(std::move(started.error()));
  }
  run.persisted = true;
  return {};
}

// Finalizes the working change when there is one, then merges landed main into the tip (or moves
// onto landed main where it rewrote the tip).
std::expected<void, CliError> adopt_merge(CatchUpRun& run, const Oid& landed,
                                          CatchUpOutcome& outcome) {
  Workspace& workspace = run.workspace;
  const std::optional<Oid> before = resolve_change(workspace, adopt_slot_version(workspace));
  if (before != landed) {
    if (const auto working = adopt_slot_version(workspace)) {
      if (auto finalized = adopt_finalize(run, *working, before); !finalized) return finalized;
    }
    const std::optional<Oid> tip = resolve_change(workspace, adopt_slot_version(workspace));
    if (!tip)
      return run.fail(cli_error("nothing to merge into yet — record a change first (`varn new`)"));
    if (*tip == landed || core::superseded_in_history(workspace.engine, *tip, landed)) {
      // Landed main is already in the tip's line.
    } else if (core::superseded_in_history(workspace.engine, landed, *tip)) {
      if (auto moved = adopt_fast_forward(run, tip, landed); !moved) return moved;
    } else {
      auto merged =
          core::merge_into_version(workspace.engine, *tip, landed, run.description, workspace.now);
      if (!merged) return run.fail(cli_error_from_codec(merged.error()));
      outcome.report = std::move(merged->report);
      workspace.working_slot = WorkingSlot::working(merged->id);
      if (auto started = start_new_working_change(workspace, MaterializeMode::transition(tip));
          !started) {
        return run.fail(std::move(started.error()));
      }
      run.persisted = true;
    }
  }
  const std::optional<Oid> after = resolve_change(workspace, adopt_slot_version(workspace));
  if (after != before && after) {
    run.record();
    outcome.paths = catch_up_path_changes(workspace, before, *after);
  } else {
    outcome.unchanged = true;
  }
  return {};
}

// The warning that the git bridge has not seen the checkout's `main` yet, so "landed main" may be
// several lands old.
std::string adopt_lag_warning(const std::optional<std::string>& unmirrored) {
  if (!unmirrored) return {};
  return fmt::format(
      "  ⚠ the git bridge is behind this checkout's main ({}) — the mirror advances only where a "
      "land runs, so on a second machine this answer can be several lands stale.\n    run `varn "
      "ferry` first (it catches the mirror up from the checkout), then re-run.\n",
      short_sha(*unmirrored));
}

}  // namespace

std::expected<std::string, CliError> adopt_verb(Workspace& workspace, const AdoptRequest& request,
                                                const LandedMainLookup& landed_main) {
  if (request.version) {
    auto report = run_adopt(workspace, *request.version, request.discard_wip, landed_main);
    if (!report) return std::unexpected(std::move(report.error()));
    return adopt_report_text(*report);
  }
  if (request.discard_wip) {
    return std::unexpected(
        cli_error("`--discard-wip` applies only to `varn adopt <version-id>`; the no-arg catch-up "
                  "merge folds your working change in rather than dropping it"));
  }
  // Probed before anything changes: the catch-up itself moves nothing in git.
  const std::string lag = adopt_lag_warning(checkout_main_unmirrored(workspace));
  auto outcome = adopt_catch_up(workspace, request.seal_wip, landed_main);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const std::string landed = short_version(outcome->landed_main);
  if (outcome->unchanged) {
    return fmt::format("already caught up to landed main ({}) — nothing to merge\n{}", landed, lag);
  }
  std::string text =
      fmt::format("caught up to landed main ({}) — folded the local line in\n{}", landed, lag);
  if (outcome->subject) {
    text +=
        fmt::format("  sealed \"{}\" (--seal-wip) — {}\n",
                    codec::cage_control_chars(*outcome->subject), sealed_work_advice(workspace));
  }
  std::size_t conflicts = 0;
  for (const auto& [path, row] : outcome->report) {
    if (row.kind == core::ReportKind::kConflict) ++conflicts;
  }
  if (conflicts > 0) {
    text += fmt::format(
        "  {} path(s) need resolution — `varn resolve <path> <file>`, then re-land\n", conflicts);
  }
  text += "  `varn undo` steps back before the catch-up (see `varn op log`)\n";
  if (const auto ahead = checkout_ahead_of_mirror(workspace)) {
    text += checkout_catch_up_advice(*ahead, outcome->paths.changed, outcome->paths.removed);
  }
  return text;
}

std::expected<CatchUpOutcome, CliError> adopt_catch_up(Workspace& workspace, bool seal_wip,
                                                       const LandedMainLookup& landed_main) {
  const std::optional<Oid> found = landed_main(workspace);
  if (!found) {
    return std::unexpected(
        cli_error("no mirror main to catch up to — bind and `varn ferry` a mirror first, or name a "
                  "landed change: `varn adopt <version-id>`"));
  }
  const Oid landed = *found;
  auto held = adopt_lane_state(workspace, landed);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::unexpected(landed_main_missing(landed));
  auto shown = check_move_working_tree(workspace);
  if (!shown) return std::unexpected(std::move(shown.error()));

  std::optional<Oid> working = adopt_slot_version(workspace);
  const std::optional<Oid> base = resolve_change(workspace, working);
  CatchUpOutcome outcome;
  outcome.landed_main = landed;
  const core::ChangeGraph& graph = workspace.engine.change_graph();
  if (base && (*base == landed || core::graph_is_ancestor(graph, landed, *base))) {
    outcome.unchanged = true;
    return outcome;
  }

  CatchUpRun run{workspace,
                 fmt::format("adopt: catch up to landed main {}", short_version(landed))};

  // Edits on disk become part of the working change before anything moves the tree over them,
  // also when no working change is recorded yet: the tree brought in would overwrite them.
  if (!working && *shown) {
    auto recorded = adopt_snapshot(workspace, std::nullopt);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    working = *recorded;
  } else if (working) {
    auto edits = has_uncaptured_edits(workspace, *working);
    if (!edits) return std::unexpected(std::move(edits.error()));
    if (*edits) {
      auto recorded = adopt_snapshot(workspace, working);
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      working = *recorded;
    }
  }
  if (working && adopt_carries_nothing(workspace, *working, base, landed)) {
    if (auto dropped = adopt_drop_working(workspace, *working); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    run.persisted = true;
    working.reset();
  }

  FoldInputs inputs;
  inputs.own_work = working;
  inputs.tip = base;
  inputs.behind = base && core::graph_is_ancestor(graph, *base, landed);
  inputs.described = working && !working_change_is_undescribed(workspace);
  if (inputs.behind && working) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    inputs.foreign_paths = core::graph_manifest_diff_wrapper(view, base, landed, *working);
    if (!inputs.foreign_paths) return run.fail(landed_comparison_failed(*working, landed));
  }

  bool merge = false;
  const FoldDecision decision = fold_decision(inputs);
  switch (decision.kind) {
    case FoldDecision::Kind::kRefuse:
      return run.fail(catch_up_refusal(decision.foreign_paths));
    case FoldDecision::Kind::kCatchUp:
      // Everything the working change holds has landed: it goes, and the tree moves unsigned.
      if (working) {
        if (auto dropped = adopt_drop_working(workspace, *working); !dropped) {
          return run.fail(std::move(dropped.error()));
        }
        run.persisted = true;
        working.reset();
      }
      break;
    case FoldDecision::Kind::kMerge:
      if (working) {
        if (auto sealed = seal_wip_deletion_check(workspace, seal_wip, kAdoptVerb, *working);
            !sealed) {
          return run.fail(std::move(sealed.error()));
        }
        outcome.subject = working_change_subject(workspace);
      }
      merge = true;
      break;
  }

  if (!merge) {
    outcome.paths = catch_up_path_changes(workspace, base, landed);
    if (auto moved = adopt_fast_forward(run, base, landed); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    run.record();
    return outcome;
  }
  if (auto merged = adopt_merge(run, landed, outcome); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  return outcome;
}

}  // namespace varn::cli
