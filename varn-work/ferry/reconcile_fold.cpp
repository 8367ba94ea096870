#include "varn-work/ferry/reconcile_fold.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/merge/merge_versions.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/recording/mis_seal_gate.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

using codec::Oid;

constexpr std::string_view kFerryVerb = "varn ferry";

// What folding a version with landed main asks of the caller, as the engine finds it.
struct FoldMergeStep {
  enum class Kind : std::uint8_t {
    kSettled,       // nothing left to add: persist (conflicts a carry stopped on are recorded)
    kMergeVersion,  // the line cannot be carried: record a merge version
    kFastForward,   // the version is behind landed main: move onto it
    kCarried,       // the line was carried onto landed main as these new versions
  };
  Kind kind = Kind::kSettled;
  std::vector<Oid> carried;
  core::MergeReport report;
};

// The identity's own line is carried onto landed main, so what it signed stays one line; a line
// holding another author's versions, or nothing left once carried, becomes a merge version.
std::expected<FoldMergeStep, CliError> fold_merge_step(Workspace& workspace, const Oid& target,
                                                       const Oid& landed) {
  const core::ChangeGraph& graph = workspace.engine.change_graph();
  if (target == landed || core::graph_is_ancestor(graph, landed, target) ||
      core::superseded_in_history(workspace.engine, target, landed)) {
    return FoldMergeStep{};
  }
  if (core::graph_is_ancestor(graph, target, landed)) {
    return FoldMergeStep{FoldMergeStep::Kind::kFastForward, {}, {}};
  }
  auto carried = core::carry_changes(workspace.engine, target, landed, workspace.now);
  if (!carried) return std::unexpected(cli_error_from_codec(carried.error()));
  if (auto* done = std::get_if<core::CarryOutcome::Carried>(&carried->value)) {
    return FoldMergeStep{FoldMergeStep::Kind::kCarried, std::move(done->ids),
                         std::move(done->report)};
  }
  if (auto* stopped = std::get_if<core::CarryOutcome::Stopped>(&carried->value)) {
    return FoldMergeStep{FoldMergeStep::Kind::kSettled, {}, std::move(stopped->report)};
  }
  return FoldMergeStep{FoldMergeStep::Kind::kMergeVersion, {}, {}};
}

// A fold that let the working change go leaves a fresh pending handle in the slot, as `new` does:
// with none, `status` would say there is no working change while `diff` lists the edits on disk.
void hold_fresh_handle(Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kNone) return;
  if (const auto next = core::mint_change_id_if_graph(workspace.engine)) {
    workspace.working_slot = WorkingSlot::next(*next);
  }
}

// Writes the version over the tree `from` showed, then the tip, the tree hash and the position
// together. A primary that keeps no tip follows its first head: where that is not this version
// the tip is kept from here on, or the next recording would build on the other line.
std::expected<void, CliError> fold_show_version(Workspace& workspace, const Oid& target,
                                                const std::optional<Oid>& from) {
  if (auto shown = materialize_tree(workspace, target, MaterializeMode::transition(from)); !shown) {
    return shown;
  }
  hold_fresh_handle(workspace);
  StagedPositionFiles staged;
  staged.drop_tree_hash = true;
  const std::vector<Oid> heads = workspace.engine.graph_heads();
  const bool first_head = !heads.empty() && heads.front() == target;
  if (!first_head || workspace.lane_id || workspace.tip) staged.tip = target;
  return persist_position(workspace, ViewGuard::kWhenWritten, staged);
}

// The seals the working tree is about to be signed at, judged with no allowance.
std::expected<void, CliError> fold_seal_gate(Workspace& workspace) {
  auto capture = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!capture) return std::unexpected(cli_error(std::move(capture.error().message)));
  std::vector<GateRecord> records;
  default_tier_rows(capture->visibilities, capture->attribute_rules, records);
  if (auto gated = mis_seal_gate(workspace, records, Allowances{}); !gated) {
    return std::unexpected(std::move(gated.error()));
  }
  return {};
}

// A working change with no line under it, whose files landed main holds none of, has nothing to
// merge: it is carried onto landed main, whose files are written beside it and then recorded with
// it. Made a merge parent instead it would read as the deletion of every landed file. Answers
// whether it was carried; a working change that holds nothing, or a path landed main holds too,
// is left to the fold.
std::expected<bool, CliError> carry_rootless_work(Workspace& workspace, const TreeCapture& capture,
                                                  const Oid& landed, std::string_view subject) {
  if (capture.entries.empty()) return false;
  const std::optional<codec::ManifestMap> held = workspace.engine.graph_manifest(landed);
  if (!held) return std::unexpected(landed_main_missing(landed));
  for (const core::CapturedEntry& entry : capture.entries) {
    if (held->contains(entry.path)) return false;
  }
  if (auto shown = materialize_tree(workspace, landed, MaterializeMode::transition(std::nullopt));
      !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  auto beside = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!beside) return std::unexpected(cli_error(std::move(beside.error().message)));
  auto recorded = record_working_change(workspace, *beside, landed, subject, {});
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

}  // namespace

FoldDecision fold_decision(const FoldInputs& inputs) {
  FoldDecision decision;
  if (!inputs.own_work) {
    if (inputs.tip && !inputs.behind) {
      decision.kind = FoldDecision::Kind::kMerge;
      decision.target = *inputs.tip;
    }
    return decision;
  }
  if (inputs.behind && inputs.tip && inputs.foreign_paths) {
    if (inputs.foreign_paths->empty()) return decision;
    if (!inputs.described) {
      decision.kind = FoldDecision::Kind::kRefuse;
      decision.foreign_paths = inputs.foreign_paths;
      return decision;
    }
  } else if (!inputs.described) {
    decision.kind = FoldDecision::Kind::kRefuse;
    return decision;
  }
  decision.kind = FoldDecision::Kind::kMerge;
  decision.target = *inputs.own_work;
  return decision;
}

std::string write_indented_paths(std::span<const std::string> paths) {
  std::string listed;
  for (const std::string& path : paths) {
    if (!listed.empty()) listed += '\n';
    listed += "    " + path;
  }
  return listed;
}

std::string catch_up_refusal_text(const std::optional<std::vector<std::string>>& foreign_paths) {
  if (!foreign_paths) return undescribed_parent_refusal().message;
  return fmt::format(
      "refusing the catch-up fast-forward: the dock is strictly behind landed main and the working "
      "change is mostly already-landed content, but {} path(s) match neither landed main nor the "
      "dock's own tip:\n{}\n  that is live local work — on a shared checkout, possibly another "
      "session's — so nothing was advanced past it, signed, or discarded\n  yours?      name it:  "
      "varn describe -m \"<subject>\"  then re-run — the merge folds it in\n  not yours?  move the "
      "listed file(s) aside (or let their owner capture them), then re-run — the rest "
      "fast-forwards without a signature\n  (your edits are captured and safe)",
      foreign_paths->size(), write_indented_paths(*foreign_paths));
}

CliError catch_up_refusal(const std::optional<std::vector<std::string>>& foreign_paths) {
  return cli_error(catch_up_refusal_text(foreign_paths),
                   foreign_paths ? "foreign_paths" : "undescribed_parent");
}

CliError landed_main_missing(const Oid& landed) {
  return cli_error(fmt::format(
      "landed main {} is not in the shared graph (pruned before the #265 gc guard?) — run `varn "
      "ferry` to re-adopt its content as a baseline (#263)",
      short_version(landed)));
}

CliError landed_comparison_failed(const Oid& working, const Oid& landed) {
  return cli_error(fmt::format(
      "cannot compare the working change {} with landed main {}: a version is not in the graph",
      short_version(working), short_version(landed)));
}

std::expected<bool, CliError> adopt_lane_state(Workspace& workspace, const Oid& version) {
  if (workspace.engine.graph_node(version) == nullptr) {
    auto stored = core::load_lane_graph(workspace.layout);
    if (!stored) return std::unexpected(cli_error_from_codec(stored.error()));
    auto imported = core::import_versions(workspace.engine, workspace.layout, *stored, version);
    if (!imported) return std::unexpected(cli_error_from_codec(imported.error()));
  }
  // A lane holds only the keys it took; the store's keys of what it may read come along.
  if (auto taken = core::take_store_keys(workspace.engine, workspace.layout); !taken) {
    return std::unexpected(cli_error_from_codec(taken.error()));
  }
  return workspace.engine.graph_node(version) != nullptr;
}

namespace {

// The paths the working change `version` deletes against its first parent (all it holds against
// an empty tree when it has none): the `-` lines of `status`.
std::expected<std::size_t, CliError> working_change_deletions(Workspace& workspace,
                                                              const Oid& version) {
  const std::vector<Oid> parents = workspace.engine.graph_parents(version);
  const ComparisonRequest request{
      {},
      parents.empty() ? SideSpec::none() : SideSpec::at(parents.front()),
      SideSpec::at(version)};
  auto compared = capture_working_tree(workspace, request, WorkingSource::from_disk());
  if (!compared) return std::unexpected(std::move(compared.error()));
  std::size_t deleted = 0;
  for (const ChangeRow& row : comparison_changes(*compared)) {
    if (row.delta_class == DeltaClass::kDeleted) ++deleted;
  }
  return deleted;
}

}  // namespace

std::expected<void, CliError> seal_wip_deletion_check(Workspace& workspace, bool seal_wip,
                                                      std::string_view verb, const Oid& version) {
  if (seal_wip) return {};
  std::string subject(kWorkingChangeText);
  if (const auto description = workspace.engine.graph_description(version)) {
    std::string_view line = *description;
    if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    subject = std::string(codec::trim_white_space(line));
  }
  CliError refusal = cli_error_from_codec(
      codec::CodecError(codec::codec_errors::SealWip{subject, std::string(verb)}));

  auto deleted = working_change_deletions(workspace, version);
  if (!deleted) {
    refusal.message += fmt::format(
        "\n  what it deletes could not be read ({}), and `--seal-wip` would sign any deletion it "
        "records: check the `-` lines of `varn status` first",
        deleted.error().message);
    return std::unexpected(std::move(refusal));
  }
  if (*deleted > 0) {
    refusal.message += fmt::format(
        "\n  it records the deletion of {} path(s), the `-` lines of `varn status`, and "
        "`--seal-wip` would sign those too: put back any you did not mean to delete with `varn "
        "restore --source HEAD <path>` first",
        *deleted);
  }
  return std::unexpected(std::move(refusal));
}

std::expected<FoldResult, CliError> ferry_fold_working_change(Workspace& workspace,
                                                              const std::optional<Oid>& landed,
                                                              const std::optional<Oid>& tip,
                                                              std::string_view message,
                                                              bool seal_wip) {
  if (!landed) return FoldResult{};
  auto held = adopt_lane_state(workspace, *landed);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::unexpected(landed_main_missing(*landed));

  // Landed main already in the position's line (or rewritten there): nothing is written.
  if (tip &&
      (*tip == *landed || core::graph_is_ancestor(workspace.engine.change_graph(), *landed, *tip) ||
       core::superseded_in_history(workspace.engine, *tip, *landed))) {
    return FoldResult{};
  }
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking &&
      core::superseded_in_history(workspace.engine, workspace.working_slot.version, *landed)) {
    return FoldResult{};
  }

  if (auto allowed = check_can_record(workspace); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  std::string subject(kWorkingChangeText);
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    if (auto named = workspace.engine.graph_description(workspace.working_slot.version);
        named && !named->empty()) {
      subject = std::move(*named);
    }
  }
  // From here on the edits on disk are captured, whatever the fold decides.
  auto capture = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!capture) return std::unexpected(cli_error(std::move(capture.error().message)));
  if (!tip) {
    auto carried = carry_rootless_work(workspace, *capture, *landed, subject);
    if (!carried) return std::unexpected(std::move(carried.error()));
    if (*carried) return FoldResult{};
  }
  auto recorded = record_working_change(workspace, *capture, tip, subject, {});
  if (!recorded) return std::unexpected(std::move(recorded.error()));

  std::vector<Oid> against;
  if (tip) against.push_back(*tip);
  against.push_back(*landed);
  auto dropped = drop_empty_working_change(workspace, *recorded, against);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  // With no line under it, a working change that records no file holds nothing of its own: made a
  // merge parent it would read as the deletion of every landed file.
  if (!*dropped && !tip) {
    dropped = drop_empty_working_change(workspace, *recorded, {});
    if (!dropped) return std::unexpected(std::move(dropped.error()));
  }
  if (*dropped) {
    hold_fresh_handle(workspace);
    if (auto persisted = persist_position(workspace); !persisted) {
      return std::unexpected(std::move(persisted.error()));
    }
  }

  FoldInputs inputs;
  if (!*dropped) inputs.own_work = *recorded;
  inputs.tip = tip;
  inputs.behind = tip && core::graph_is_ancestor(workspace.engine.change_graph(), *tip, *landed);
  inputs.described = inputs.own_work && !working_change_is_undescribed(workspace);
  if (inputs.own_work && inputs.behind) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    inputs.foreign_paths = core::graph_manifest_diff_wrapper(view, tip, *landed, *inputs.own_work);
    if (!inputs.foreign_paths) {
      return std::unexpected(landed_comparison_failed(*inputs.own_work, *landed));
    }
  }
  // The catch-up refusal asks for a name and promises that the re-run folds the work in: once it
  // is named, the pass seals it as that advice said, unless it would sign a deletion.
  bool seal = seal_wip;
  if (!seal && !workspace.lane_id && inputs.described && inputs.foreign_paths &&
      !inputs.foreign_paths->empty()) {
    auto deleted = working_change_deletions(workspace, *inputs.own_work);
    seal = deleted && *deleted == 0;
  }
  return reconcile_fold(workspace, fold_decision(inputs), *landed, inputs.own_work, message, seal);
}

std::expected<FoldResult, CliError> reconcile_fold(Workspace& workspace,
                                                   const FoldDecision& decision, const Oid& landed,
                                                   const std::optional<Oid>& own_work,
                                                   std::string_view message, bool seal_wip) {
  FoldResult result;
  switch (decision.kind) {
    case FoldDecision::Kind::kRefuse:
      return std::unexpected(catch_up_refusal(decision.foreign_paths));
    case FoldDecision::Kind::kCatchUp:
      if (own_work) {
        workspace.engine.remove_head(*own_work);
        workspace.working_slot = WorkingSlot::none();
        hold_fresh_handle(workspace);
        if (auto persisted = persist_position(workspace); !persisted) {
          return std::unexpected(std::move(persisted.error()));
        }
      }
      if (auto moved = fast_forward_to(workspace, landed); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
      return result;
    case FoldDecision::Kind::kMerge:
      break;
  }

  if (own_work) {
    if (auto checked = seal_wip_deletion_check(workspace, seal_wip, kFerryVerb, *own_work);
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (auto gated = fold_seal_gate(workspace); !gated) {
      return std::unexpected(std::move(gated.error()));
    }
    result.sealed = working_change_subject(workspace);
    if (auto started =
            start_new_working_change(workspace, MaterializeMode::transition(std::nullopt));
        !started) {
      return std::unexpected(std::move(started.error()));
    }
  }

  if (!workspace.keypair) {
    auto merged = merge_into_working(workspace, decision.target, landed, message);
    if (!merged) return std::unexpected(std::move(merged.error()));
    result.verdicts = std::move(*merged);
    return result;
  }

  const std::optional<Oid> from = working_version(workspace);
  auto step = fold_merge_step(workspace, decision.target, landed);
  if (!step) return std::unexpected(std::move(step.error()));
  switch (step->kind) {
    case FoldMergeStep::Kind::kSettled:
      if (auto persisted = persist_position(workspace); !persisted) {
        return std::unexpected(std::move(persisted.error()));
      }
      result.verdicts = std::move(step->report);
      return result;
    case FoldMergeStep::Kind::kMergeVersion: {
      auto merged = merge_into_working(workspace, decision.target, landed, message);
      if (!merged) return std::unexpected(std::move(merged.error()));
      result.verdicts = std::move(*merged);
      return result;
    }
    case FoldMergeStep::Kind::kFastForward:
      if (auto moved = fast_forward_to(workspace, landed); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
      return result;
    case FoldMergeStep::Kind::kCarried:
      break;
  }
  if (step->carried.empty()) invariant_broken("Carried always mints");
  for (const Oid& version : step->carried) {
    if (auto signed_ok = sign_change_record(workspace, version); !signed_ok) {
      return std::unexpected(std::move(signed_ok.error()));
    }
  }
  if (auto shown = fold_show_version(workspace, step->carried.back(), from); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  result.verdicts = std::move(step->report);
  return result;
}

std::expected<void, CliError> fast_forward_to(Workspace& workspace, const Oid& target) {
  return fold_show_version(workspace, target, working_version(workspace));
}

std::expected<core::MergeReport, CliError> merge_into_working(Workspace& workspace, const Oid& a,
                                                              const Oid& b,
                                                              std::string_view message) {
  if (a == b) return core::MergeReport{};
  const std::optional<Oid> from = working_version(workspace);
  // A handle minted for the next change and not taken yet goes on to the change after the merge.
  std::optional<codec::ChangeId> pending;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kNextChange) {
    pending = workspace.working_slot.change;
  }
  auto merged = core::merge_into_version(workspace.engine, a, b, message, workspace.now);
  if (!merged) return std::unexpected(cli_error_from_codec(merged.error()));
  workspace.working_slot = WorkingSlot::working(merged->id);
  if (auto started =
          start_new_working_change(workspace, MaterializeMode::transition(from), pending);
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::move(merged->report);
}

}  // namespace varn::work
