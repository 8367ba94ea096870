#include "varn-work/sync/merge_heads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-core/merge/in_progress.hpp"
#include "varn-core/store/op_log_file.hpp"
#include "varn-work/position/fold_heads.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/sync/fetch_changes.hpp"
#include "varn-work/sync/pull.hpp"
#include "varn-work/sync/sync_services.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

std::size_t conflict_count(const core::MergeReport& verdicts) {
  return static_cast<std::size_t>(std::ranges::count_if(verdicts, [](const auto& entry) {
    return entry.second.kind == core::ReportKind::kConflict;
  }));
}

// The capture every move of the working tree runs first: edits no change records go into the
// working change. Answers the working change in progress after it, if any.
std::expected<std::optional<codec::Oid>, CliError> capture_before_fold(Workspace& workspace) {
  auto snapshot = pull_snapshot_before_fetch(workspace, false);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!*snapshot || (*snapshot)->kind == MoveSnapshot::Kind::kSkipped) return std::nullopt;
  return (*snapshot)->version;
}

// Whether the standing stop is this same merge's, saved by a run that a kill cut short before the
// merge itself was kept: the head it names is still a head, so the merge is run again under it.
bool is_own_stop(const core::InProgressOp& op, std::string_view head_text) {
  return op.verb == "merge" && op.detail == head_text && !op.target;
}

// Whether a merge was recorded in the operation log after the operation numbered `since`: the
// last step of a merge run, so only a run that went to its end leaves one. A log that does not
// read counts as none.
bool merge_recorded_since(const Workspace& workspace, std::uint32_t since) {
  auto records = core::load_op_log(workspace.layout);
  if (!records) return false;
  return std::ranges::any_of(*records, [&](const core::OpRecord& record) {
    return record.number > since && record.kind == "merge";
  });
}

// Whether a record of the operation log holds `version` among its heads: the merge that made it
// was logged, by the run that made it or by whatever brought it here. A log that does not read
// counts as holding it, so nothing is logged over it.
bool logged_as_head(const Workspace& workspace, const codec::Oid& version) {
  auto records = core::load_op_log(workspace.layout);
  if (!records) return true;
  return std::ranges::any_of(*records, [&](const core::OpRecord& record) {
    const std::vector<codec::Oid> logged = core::op_heads(record);
    return std::ranges::find(logged, version) != logged.end();
  });
}

// The merge of `head` into this line that a run killed part-way kept already.
struct LaggedMerge {
  codec::Oid merge;
  codec::Oid line;
  // Whether the position or its disk still lags the merge; when neither does, the run was cut
  // short only before its operation was logged.
  bool behind = false;
};

// The merge of `head` into this line that a run killed part-way kept already, when the position,
// its disk or the operation log still lags it: a live head made under this merge's description,
// with `head` and the line the disk showed for parents, that the position stands behind, whose
// files are still owed to the disk, or that no operation logged. Only files a write could put
// there are owed: a path this identity may not read stays off disk however often the merge is
// run.
std::optional<LaggedMerge> lagged_merge(Workspace& workspace, const codec::Oid& head,
                                        std::span<const codec::Oid> heads,
                                        std::string_view description,
                                        const std::optional<codec::Oid>& stands_on) {
  if (!stands_on || workspace.working_slot.kind == WorkingSlot::Kind::kWorking) return std::nullopt;
  for (const codec::Oid& live : heads) {
    const std::vector<codec::Oid> parents = workspace.engine.graph_parents(live);
    if (parents.size() != 2 || std::ranges::find(parents, head) == parents.end()) continue;
    if (workspace.engine.graph_description(live) != description) continue;
    const codec::Oid line = parents.front() == head ? parents.back() : parents.front();
    if (*stands_on == line || (*stands_on == live && disk_behind_position(workspace))) {
      return LaggedMerge{live, line, true};
    }
    if (*stands_on == live && !logged_as_head(workspace, live)) {
      return LaggedMerge{live, line, false};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<MergeBody, CliError> merge_heads_body(Workspace& workspace,
                                                    std::string_view head_text,
                                                    const BeforeMergeKept& before_kept) {
  auto resolved = resolve_selector(workspace, head_text);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const codec::Oid head = *resolved;
  const std::string short_head = short_version(head);

  const std::vector<codec::Oid> heads = repo_heads(workspace);
  auto context = live_version_filter(workspace);
  if (!context) return std::unexpected(std::move(context.error()));
  auto partition = position_head_partition(workspace, std::nullopt);
  if (!partition) return std::unexpected(std::move(partition.error()));
  if (!partition->base) {
    return std::unexpected(
        cli_error("nothing to merge onto — this position has no live line yet (`varn new` "
                  "records one)"));
  }
  if (head == *partition->base) return MergeBody{MergeBody::Kind::kAlreadyOnHead, head, {}, {}};
  const std::string description =
      fmt::format("merge head {} into '{}'", short_head, workspace.dock);
  if (std::ranges::find(heads, head) == heads.end()) {
    const std::optional<codec::Oid> stands_on = slot_tip_or_first_head(workspace);
    if (const auto lagged = lagged_merge(workspace, head, heads, description, stands_on)) {
      // Position and disk already show the merge: only its operation is still to be logged, and
      // the working tree, edited since or not, is left as it is.
      if (!lagged->behind) return MergeBody{MergeBody::Kind::kCaughtUp, head, {}, {}};
      auto edited = has_uncaptured_edits(workspace, stands_on);
      if (!edited) return std::unexpected(std::move(edited.error()));
      if (*edited) return std::unexpected(cli_error(std::string(kFoldOverEditsRefusal)));
      if (auto caught = catch_up_position(workspace, lagged->merge, lagged->line); !caught) {
        return std::unexpected(std::move(caught.error()));
      }
      return MergeBody{MergeBody::Kind::kCaughtUp, head, {}, {}};
    }
  }
  // A superseded head is no live head: the fold retires it and merges nothing of it.
  if (std::ranges::find(heads, head) == heads.end() || context->superseded.contains(head)) {
    return std::unexpected(cli_error(fmt::format(
        "version {} is not a live head of this position — `varn heads` lists the heads `varn "
        "merge` can fold, and `varn converge` folds all of them",
        short_head)));
  }
  // Another history is folded only when asked for by name, and this is that ask.
  if (std::ranges::find(partition->foldable, head) == partition->foldable.end() &&
      std::ranges::find(partition->unrelated, head) == partition->unrelated.end()) {
    const std::string_view what =
        context->abandoned.contains(head)
            ? "another position's parked working change — unsigned WIP, not a line"
            : "a divergent co-version of a change this position already holds";
    return std::unexpected(cli_error(fmt::format(
        "head {} is {}, which is never content-merged (#198/#203) — `varn heads` shows what it "
        "is, and `varn abandon` drops the side you do not want",
        short_head, what)));
  }

  auto working = capture_before_fold(workspace);
  if (!working) return std::unexpected(std::move(working.error()));
  if (*working) return MergeBody{MergeBody::Kind::kDeferred, head, **working, {}};

  const std::optional<codec::Oid> stands_on = slot_tip_or_first_head(workspace);
  auto edited = has_uncaptured_edits(workspace, stands_on);
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (*edited) return std::unexpected(cli_error(std::string(kFoldOverEditsRefusal)));

  const std::vector<codec::Oid> merged_in{head};
  auto merged = materialize_position(workspace, *partition->base, merged_in, stands_on, description,
                                     before_kept, OnHeldHead::kRefuse);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return MergeBody{MergeBody::Kind::kMerged, head, {}, std::move(merged->verdicts)};
}

std::expected<HeadFoldOutcome, CliError> merge_head(Workspace& workspace,
                                                    std::string_view head_text) {
  // One stop at a time: a second record would replace the first, whose `--abort` would then back
  // out this merge too. This same merge's own stop, left by a run killed before the merge was
  // kept, is the exception: running the merge again finishes it.
  auto standing = load_stop_record(workspace);
  if (!standing) return std::unexpected(std::move(standing.error()));
  // A run that went to its end recorded the merge after its stop: that stop is one to resolve
  // or abort, not the leftover of a run cut short, and running the merge again is refused with
  // its advice.
  const bool own_stop = *standing && is_own_stop(**standing, head_text) &&
                        !merge_recorded_since(workspace, (*standing)->return_to_op);
  if (!own_stop) {
    if (auto free = refuse_while_stopped(workspace, "merge"); !free) {
      return std::unexpected(std::move(free.error()));
    }
  }
  const std::uint32_t return_to_op =
      own_stop ? (*standing)->return_to_op : last_op_number(workspace);

  // The stop goes to disk before the merge that needs it is kept: a kill in between leaves a stop
  // over a head still standing, which the same merge run again takes up.
  const BeforeMergeKept save_stop =
      [&](const core::MergeReport& rows) -> std::expected<void, CliError> {
    if (conflict_count(rows) == 0) return {};
    return record_in_progress_op(workspace,
                                 core::in_progress_new("merge", head_text, return_to_op));
  };
  auto body = merge_heads_body(workspace, head_text, save_stop);
  if (!body) return std::unexpected(std::move(body.error()));

  HeadFoldOutcome outcome;
  const std::string short_head = short_version(body->head);
  std::string& text = outcome.text;
  switch (body->kind) {
    case MergeBody::Kind::kAlreadyOnHead:
      text = fmt::format("already on head {} — nothing to merge\n", short_head);
      return outcome;
    case MergeBody::Kind::kDeferred: {
      auto message = deferral_message(
          workspace, fmt::format("re-run `varn merge {}`", cage_control_chars(head_text)),
          body->working);
      if (!message) return std::unexpected(std::move(message.error()));
      text = *message + "\n";
      break;
    }
    case MergeBody::Kind::kCaughtUp:
      text = fmt::format(
          "head {} was merged into this line by a run cut short; this position and its working "
          "tree now show that merge\n",
          short_head);
      break;
    case MergeBody::Kind::kMerged:
      outcome.verdicts = std::move(body->verdicts);
      text = fmt::format("merging head {} into this line as {}:\n", short_head,
                         cage_control_chars(workspace.identity_name));
      text += write_path_value_rows(merge_report_entries(outcome.verdicts));
      text += resolution_count_line(outcome.verdicts);
      text +=
          fmt::format("merged head {}; every other head is untouched (`varn heads`)\n", short_head);
      if (conflict_count(outcome.verdicts) > 0) {
        text += fmt::format("  once `varn conflicts` is empty, {}\n", stopped_op_advice("merge"));
      }
      text += "  `varn undo` steps back before the merge (see `varn op log`)\n";
      break;
  }
  record_workspace_op(
      workspace, "merge",
      fmt::format("merge head {} ({} path(s))", short_head, outcome.verdicts.size()), false);
  return outcome;
}

std::expected<HeadFoldOutcome, CliError> converge_heads(Workspace& workspace) {
  auto working = capture_before_fold(workspace);
  if (!working) return std::unexpected(std::move(working.error()));
  auto folded = fold_position_heads(workspace, std::nullopt);
  if (!folded) return std::unexpected(std::move(folded.error()));
  const bool deferred = *working && repo_heads(workspace).size() >= 2;

  // Heads of another history the fold left standing are named whatever else it did.
  std::string unrelated;
  if (!deferred) {
    auto partition = position_head_partition(workspace, std::nullopt);
    if (!partition) return std::unexpected(std::move(partition.error()));
    unrelated = unrelated_heads_lines(*partition);
  }

  HeadFoldOutcome outcome;
  if (folded->merged) outcome.verdicts = std::move(folded->merged->verdicts);
  if (outcome.verdicts.empty() && !deferred && folded->dropped.empty()) {
    outcome.text = "already on one line — nothing to converge\n" + unrelated;
    return outcome;
  }
  std::string& text = outcome.text;
  text =
      fmt::format("converging local heads as {}:\n", cage_control_chars(workspace.identity_name));
  text += write_path_value_rows(merge_report_entries(outcome.verdicts));
  text += resolution_count_line(outcome.verdicts);
  for (const codec::Oid& retired : folded->dropped) {
    text += fmt::format(
        "retired head {} — superseded by a later version of the same change; nothing merged "
        "(`varn evolog` shows the line)\n",
        short_version(retired));
  }
  text += unrelated;
  if (deferred) {
    auto message = deferral_message(workspace, kRerunConverge, **working);
    if (!message) return std::unexpected(std::move(message.error()));
    text += *message + "\n";
  } else if (folded->merged && !folded->merged->held.empty()) {
    for (const HeldHead& held : folded->merged->held)
      text += held_head_line(held, workspace.engine.identity_text());
  } else {
    text += "converged onto one line\n";
  }
  text += left_on_disk_line(workspace);
  record_workspace_op(workspace, "converge",
                      fmt::format("converge local heads ({} path(s), {} head(s) retired)",
                                  outcome.verdicts.size(), folded->dropped.size()),
                      false);
  return outcome;
}

}  // namespace varn::work
