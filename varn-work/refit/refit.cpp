/*
 * Carries out a planned edit of recorded history and keeps the stored position, the tip and the
 * operation log consistent while doing so. refit_execute turns the plan into a list of versions
 * and parents, refuses or gates it, and then dispatches to the executor for the plan's type. The
 * executors shown here change the engine in memory first and then persist the position through
 * RefitRun, which writes the staged tip and drops the cached tree hash only after that succeeds.
 * The operation is logged last, except that a reopen which must move files logs it before the
 * move. The closing functions serve the step before planning: they capture the disk into the
 * working change, and can withdraw a capture that changed nothing.
 */
#include "varn-work/refit/refit.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/recording/signing_gates.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/refit/refit_snapshot.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// --- the fault seam ----------------------------------------------------------------------------

namespace {

// The counters are indexed by the numeric value of RefitStep, so the array must stay larger than
// the highest step; adding a step beyond its size means growing it too.
struct RefitFaultState {
  RefitFaultHook hook;
  std::array<std::size_t, 7> calls{};
};

// The function-local static is built on first use and gives the setter, the reset and the fault
// points one shared state for the whole process.
RefitFaultState& refit_fault_state() {
  static RefitFaultState state;
  return state;
}

void refit_fault_reset_counts() {
  refit_fault_state().calls.fill(0);
}

}  // namespace

// Installing a hook also zeroes the counters, so the next pass through a step is reported with
// index 0. An empty hook turns the fault points off.
void set_refit_fault_hook_for_testing(RefitFaultHook hook) {
  refit_fault_state().hook = std::move(hook);
  refit_fault_reset_counts();
}

// Returns the error the hook chooses for this pass, or nothing when the step should go ahead.
// Without a hook the pass is not even counted.
std::optional<CliError> refit_fault_point(RefitStep step) {
  RefitFaultState& state = refit_fault_state();
  if (!state.hook) return std::nullopt;
  // The post-increment hands the hook a zero-based index per step: a run that calls persist and
  // then persist_again reports kPersist with 0 and then 1, so a test can fail just the second
  // write.
  const std::size_t index = state.calls[static_cast<std::size_t>(step)]++;
  return state.hook(step, index);
}

// --- the node list and the checks before anything is written -----------------------------------

namespace {

RefitNode refit_rewrite_node(const codec::Oid& version, std::vector<codec::Oid> parents) {
  return RefitNode{RefitNode::Kind::kRewrite, version, std::move(parents)};
}

}  // namespace

// Lists the versions a plan will write, with the parents they will be written on, so that they can
// be checked before anything changes. Plans that match no branch, such as the clash plans and
// AbsorbStayPlan, give an empty list and therefore pass the parent check.
std::vector<RefitNode> refit_nodes(const RefitPlan& plan) {
  std::vector<RefitNode> nodes;
  if (const auto* reopen = std::get_if<ReopenPlan>(&plan)) {
    nodes.push_back(refit_rewrite_node(reopen->version, reopen->parents));
  } else if (const auto* split = std::get_if<SplitPlan>(&plan)) {
    nodes.push_back(refit_rewrite_node(split->version, split->parents));
  } else if (const auto* squash = std::get_if<SquashPlan>(&plan)) {
    nodes.push_back(refit_rewrite_node(squash->target, squash->parents));
  } else if (const auto* absorb = std::get_if<AbsorbPlan>(&plan)) {
    // The index is used to read the chain just below, so a start outside it stops here instead of
    // reading past the end. An empty chain fails this test for any start.
    if (absorb->start >= absorb->chain.size()) {
      varn::invariant_broken("the absorb's deepest index lies inside its chain");
    }
    // The next chain entry after start is the parent. With a chain of {c, b, a}, start 1 gives
    // node b on parent a, while start 2 gives node a with no parents.
    std::vector<codec::Oid> parents;
    if (absorb->start + 1 < absorb->chain.size())
      parents.push_back(absorb->chain[absorb->start + 1]);
    nodes.push_back(refit_rewrite_node(absorb->chain[absorb->start], std::move(parents)));
  } else if (const auto* duplicate = std::get_if<DuplicatePlan>(&plan)) {
    nodes.push_back(RefitNode{RefitNode::Kind::kCopy, duplicate->source, duplicate->parents});
  } else if (const auto* move = std::get_if<MovePlan>(&plan)) {
    // Only the moved source changes its parents, to the single version it is moved onto. The other
    // nodes are listed with the parents the plan holds for them.
    for (const MoveNode& node : move->nodes) {
      nodes.push_back(refit_rewrite_node(node.version, node.version == move->source
                                                           ? std::vector<codec::Oid>{move->onto}
                                                           : node.parents));
    }
  } else if (const auto* reorder = std::get_if<ReorderPlan>(&plan)) {
    // The step's new parents are used here, not those inside its node, because the check has to
    // judge the order that is about to be written.
    for (const ReorderStep& step : reorder->steps) {
      nodes.push_back(refit_rewrite_node(step.node.version, step.new_parents));
    }
  }
  return nodes;
}

// Refuses a plan that would put a version on top of the open working change, which is an unsigned
// draft. It stops at the first such parent, so the refusal names one node even when several would
// match; without a working version there is nothing to collide with.
std::optional<RefitRefusal> check_working_parent(std::span<const RefitNode> nodes,
                                                 const std::optional<codec::Oid>& working_version) {
  if (!working_version) return std::nullopt;
  for (const RefitNode& node : nodes) {
    for (const codec::Oid& parent : node.parents) {
      if (parent != *working_version) continue;
      std::string node_text = oid_hex8(node.version);
      // A copy has no id yet, so the text names its source and says that a copy is meant.
      if (node.kind == RefitNode::Kind::kCopy) node_text = "a copy of " + node_text;
      return RefitRefusal{RefitRefusal::Kind::kUnsignedDraftParent, std::move(node_text),
                          oid_hex8(*working_version)};
    }
  }
  return std::nullopt;
}

// Gives the entries the gate must judge before the plan runs. No value means that no gate is run,
// which differs from an empty map: refit_execute still runs the gate for that one.
std::optional<codec::ManifestMap> plan_gate_paths(const RefitPlan& plan) {
  if (const auto* split = std::get_if<SplitPlan>(&plan)) return split->lower;
  if (const auto* squash = std::get_if<SquashPlan>(&plan)) {
    codec::ManifestMap written;
    for (const auto& [path, entry] : squash->delta) {
      // A delta entry without a value is a removal and writes no content, so it is left out: a
      // delta of {a: entry, b: none} gives {a}. The end hint affects only the speed of the
      // insertion, not its result.
      if (entry) written.insert_or_assign(written.end(), path, *entry);
    }
    return written;
  }
  // A duplicate that does not ask for the gate falls through to no value, the same answer as for
  // the kinds not named here.
  if (const auto* duplicate = std::get_if<DuplicatePlan>(&plan)) {
    if (duplicate->gate) return duplicate->manifest;
  }
  return std::nullopt;
}

// --- the run's shared steps ----------------------------------------------------------------------

void RefitRun::stage_tip(const std::optional<codec::Oid>& tip, bool always) {
  // Only remembers the tip; the next successful persist writes it. A later call replaces the
  // earlier one, and staging an empty tip is not the same as staging nothing, since the empty
  // value is handed to set_tip as well.
  tip_ = StagedTip{tip, always};
}

// Leaves the workspace on a finished version with no working change open. The slot holds the fresh
// change id for the next change when one was minted and is empty otherwise. Nothing reaches the
// disk here, so the caller has to persist afterwards.
void RefitRun::settle_on_version(const codec::Oid& version) {
  const std::optional<codec::ChangeId> fresh = core::mint_change_id_if_identity(workspace_.engine);
  workspace_.working_slot = fresh ? WorkingSlot::next(*fresh) : WorkingSlot::none();
  stage_tip(version, true);
  stage_tree_hash_drop();
}

// Writes the position and makes the operation due. The due flag is set only after the write
// succeeds, so a persist that fails does not by itself put an operation in the log. A failure of
// the tip write that follows is not returned here but kept as a late failure.
std::expected<void, CliError> RefitRun::persist(std::string kind_word, std::string detail) {
  kind_word_ = std::move(kind_word);
  detail_ = std::move(detail);
  if (auto fault = refit_fault_point(RefitStep::kPersist))
    return std::unexpected(std::move(*fault));
  if (auto persisted = persist_position(workspace_); !persisted) return persisted;
  persisted_ = true;
  due_ = true;
  write_staged_after_persist();
  return {};
}

// Writes the position again within the same run, along with a tip or hash drop staged since the
// last write. The kind word and detail stay as they were, so both writes count as one operation.
std::expected<void, CliError> RefitRun::persist_again() {
  if (auto fault = refit_fault_point(RefitStep::kPersist))
    return std::unexpected(std::move(*fault));
  if (auto persisted = persist_position(workspace_); !persisted) return persisted;
  write_staged_after_persist();
  return {};
}

// The tip and the cached hash follow the persisted position, never lead it: written before, a
// failed persist would leave them naming versions the position never held.
void RefitRun::write_staged_after_persist() {
  if (tip_) {
    // The exchange empties the slot before the write is tried, so a later persist_again does not
    // repeat it, even when this attempt fails.
    const StagedTip staged = *std::exchange(tip_, std::nullopt);
    // A primary that keeps no tip goes on following its heads; nothing is written for it.
    if (staged.always || workspace_.lane_id || workspace_.tip) {
      // By now the position is on disk, so a tip failure cannot be reported as if the refit had
      // not happened. It is noted, and refit_execute returns it after the operation has been
      // logged.
      if (auto fault = refit_fault_point(RefitStep::kTipWrite)) {
        note_late_failure(std::move(*fault));
      } else if (auto written = set_tip(workspace_, staged.tip); !written) {
        note_late_failure(std::move(written.error()));
      }
    }
  }
  // The cached hash can be dropped without harm to the position, so the result of the removal is
  // ignored and does not fail the refit.
  if (std::exchange(drop_tree_hash_, false)) (void)core::remove_tree_hash(workspace_.layout);
}

// Makes an operation due without writing the position, for a run that has something to log but
// nothing for persist to store. The log entry itself is still written by record_operation.
void RefitRun::record_only(std::string kind_word, std::string detail) {
  kind_word_ = std::move(kind_word);
  detail_ = std::move(detail);
  due_ = true;
}

// Logs at most one operation per run, and none when nothing is due. That lets execute_reopen log
// early while refit_execute still calls this unconditionally at the end. The recorded flag is set
// before the write, so a refused write is not tried again.
void RefitRun::record_operation() {
  if (!due_ || recorded_) return;
  recorded_ = true;
  // The log is best effort: a refit whose position is written stands without its record.
  if (refit_fault_point(RefitStep::kOpLogWrite)) return;
  record_workspace_op(workspace_, kind_word_, detail_, false);
}

// --- the kinds of this file ---------------------------------------------------------------------

namespace {

// For a version without parents this gives no value, which callers pass on as an empty tip or an
// absent parent.
std::optional<codec::Oid> refit_first_of(const std::vector<codec::Oid>& ids) {
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

// The paths this identity can read in the version the working copy shows: what a move off it
// takes off disk when the next tree lacks them.
std::vector<std::string> refit_shown_paths(Workspace& workspace, const codec::Oid& shown) {
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  return core::graph_resolve_path(view, shown, workspace.engine.identity_text());
}

// Mints an amendable copy of the version, makes it the working change, persists, and only then
// moves the files. The order matters: the guard comes before the first change to the engine, and
// the disk is touched only once the position and its operation are written.
std::expected<RefitOutcome, CliError> execute_reopen(RefitRun& run, ReopenPlan plan) {
  Workspace& workspace = run.workspace();
  // The reopened copy becomes the working change, so the disk must show its tree: a working copy
  // left on another line (a fork head reopened from elsewhere) would be recorded by the next
  // finalize as the amendment. Moving over files that hold edits no change records would lose
  // them, so that is refused before anything is minted.
  const std::optional<codec::Oid> shown = working_version(workspace);
  // Doubles as the flag for the move further down: no value means the disk already shows the
  // version being reopened and no files need to move.
  std::optional<std::vector<std::string>> shown_paths;
  if (shown != plan.version) {
    if (auto guarded = working_tree_move_guard(workspace, MoveGuardMode::kCheck); !guarded) {
      return std::unexpected(std::move(guarded.error()));
    }
    // With no version shown the list is empty but present, so the move still runs; it just has no
    // old paths to take off disk.
    shown_paths = shown ? refit_shown_paths(workspace, *shown) : std::vector<std::string>{};
  }
  if (auto fault = refit_fault_point(RefitStep::kRewriteVersion)) {
    return std::unexpected(std::move(*fault));
  }
  auto amended = core::amend_version(workspace.engine, plan.version);
  if (!amended) return std::unexpected(cli_error_from_codec(amended.error()));
  // From here the copy is the open change. The plan's version is left among the heads, which is
  // why the tip has to be stored explicitly below.
  workspace.working_slot = WorkingSlot::working(*amended);
  // Kept even on a primary that follows its heads: the reopened version stays a head beside its
  // amendment, and a position following "the first head" would start the change after the
  // amendment's finalize on the superseded version. A kept tip is moved by that finalize.
  run.stage_tip(refit_first_of(plan.parents), true);
  // A hash cached for another working change must not vouch for this one.
  run.stage_tree_hash_drop();
  if (auto persisted = run.persist("edit", fmt::format("edit change {} (reopen {} for amend)",
                                                       plan.short_form, oid_hex8(plan.version)));
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  if (shown_paths) {
    // Recorded first: a move that fails part way leaves an operation `undo` walks back.
    run.record_operation();
    if (auto fault = refit_fault_point(RefitStep::kTreeMove)) {
      return std::unexpected(std::move(*fault));
    }
    // Receives the paths shown before the slot changed, since by now the workspace names the
    // amended copy and could no longer tell which old files to remove.
    if (auto moved = move_working_tree(workspace, *amended, *shown_paths); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
  }
  return ReopenOutcome{plan.version, plan.change};
}

// Replaces one version by two: the lower part on the original's parents, and the rest on top of
// the lower part. Splitting V on parent P gives P, then lower, then rest, with the rest left open
// as the working change.
std::expected<RefitOutcome, CliError> execute_split(RefitRun& run, SplitPlan plan) {
  Workspace& workspace = run.workspace();
  auto lower =
      rewrite_version(workspace, plan.version, plan.parents, std::move(plan.lower), plan.message);
  if (!lower) return std::unexpected(std::move(lower.error()));
  const std::optional<codec::ChangeId> lower_change = workspace.engine.graph_change_id(*lower);

  if (auto fault = refit_fault_point(RefitStep::kRewriteVersion)) {
    return std::unexpected(std::move(*fault));
  }
  // Passed in empty, so the rest is not given the change id of the version being split. The id
  // reported in the outcome is read back from the engine once the version exists.
  std::optional<codec::ChangeId> rest_change;
  auto rest = core::add_version_plain(
      workspace.engine,
      core::VersionContent{{*lower}, std::move(plan.rest_message), std::move(plan.rest)},
      rest_change, {});
  if (!rest) return std::unexpected(cli_error_from_codec(rest.error()));
  rest_change = workspace.engine.graph_change_id(*rest);

  (void)workspace.engine.try_remove_head(plan.version);
  // The rest is the open change and the lower part the version it starts from, so the slot and the
  // tip must move together. The tip is staged without force: a primary that keeps none still keeps
  // none after the split.
  workspace.working_slot = WorkingSlot::working(*rest);
  run.stage_tip(*lower, false);
  run.stage_tree_hash_drop();
  if (auto persisted =
          run.persist("split", fmt::format("split {} path(s) out of {} into {}", plan.paths.size(),
                                           oid_hex8(plan.version), oid_hex8(*lower)));
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return SplitOutcome{std::move(plan.paths), *lower, lower_change, *rest, rest_change};
}

// Adds a signed copy of a version at another parent. The working slot and the tip are left alone,
// so the user's open change stays where it is.
std::expected<RefitOutcome, CliError> execute_duplicate(RefitRun& run, DuplicatePlan plan) {
  Workspace& workspace = run.workspace();
  // The ids must be collected before the copy is added. Afterwards the engine holds the copy's id
  // in either case, and a reproduced version could not be told from a new one.
  const std::vector<codec::Oid> held = workspace.engine.graph_ids_topo();
  const std::set<codec::Oid> before(held.begin(), held.end());
  if (auto fault = refit_fault_point(RefitStep::kRewriteVersion)) {
    return std::unexpected(std::move(*fault));
  }
  std::optional<codec::ChangeId> change;
  auto copy = core::add_version_plain(
      workspace.engine,
      core::VersionContent{plan.parents, std::move(plan.message), std::move(plan.manifest)}, change,
      {});
  if (!copy) return std::unexpected(cli_error_from_codec(copy.error()));
  // An id that was already held means the add produced no new version. Returning here comes before
  // signing and persisting, so this run stores and logs nothing.
  if (before.contains(*copy)) {
    return std::unexpected(cli_error(fmt::format(
        "duplicating {} at this parent would reproduce it exactly — a varn version id is "
        "content-addressed, so an identical tree at the same parent is the same change. Give a "
        "different `--after` insertion point.",
        oid_hex8(plan.source))));
  }
  // Signing comes before the persist, so a copy that could not be signed is not written into the
  // position by this run.
  if (auto signed_copy = sign_change_record(workspace, *copy); !signed_copy) {
    return std::unexpected(std::move(signed_copy.error()));
  }
  if (auto persisted = run.persist(
          "duplicate", fmt::format("duplicate {} as {}", oid_hex8(plan.source), oid_hex8(*copy)));
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return DuplicateOutcome{workspace.engine.graph_change_id(*copy), refit_first_of(plan.parents),
                          plan.source, *copy};
}

// The clash kinds: the conflicts go into the position for `resolve`, nothing is minted.
std::expected<std::vector<std::string>, CliError> refit_record_clash(RefitRun& run,
                                                                     ClashConflicts conflicts,
                                                                     std::string kind_word,
                                                                     std::string detail) {
  // The paths are copied out first because the conflicts are moved into the engine just below, and
  // the outcome still has to name them.
  std::vector<std::string> paths;
  paths.reserve(conflicts.size());
  for (const auto& [path, record] : conflicts) paths.push_back(path);
  core::add_conflicts(run.workspace().engine, std::move(conflicts));
  if (auto persisted = run.persist(std::move(kind_word), std::move(detail)); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return paths;
}

std::expected<RefitOutcome, CliError> execute_squash_clash(RefitRun& run, SquashClashPlan plan) {
  // The text is built before the call because it needs the conflict count, and the next statement
  // moves the conflicts out of the plan. The two other clash executors keep the same order.
  const std::string detail = fmt::format("squash into {} stopped on {} conflict(s)",
                                         oid_hex8(plan.target), plan.conflicts.size());
  auto paths = refit_record_clash(run, std::move(plan.conflicts), "squash", detail);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return SquashOutcome{std::move(*paths), {}, std::nullopt};
}

std::expected<RefitOutcome, CliError> execute_reorder_clash(RefitRun& run, ReorderClashPlan plan) {
  const std::string detail =
      fmt::format("reorder {} before {} stopped on {} conflict(s)", oid_hex8(plan.moved),
                  oid_hex8(plan.before), plan.conflicts.size());
  // A reorder clash is logged under the same kind word as a move clash; only the detail text tells
  // the two apart.
  auto paths = refit_record_clash(run, std::move(plan.conflicts), "move", detail);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return ReorderOutcome{{}, std::move(*paths), std::nullopt, std::nullopt};
}

std::expected<RefitOutcome, CliError> execute_move_clash(RefitRun& run, MoveClashPlan plan) {
  const std::string detail = fmt::format("move onto {} stopped on {} conflict(s)",
                                         oid_hex8(plan.onto), plan.conflicts.size());
  auto paths = refit_record_clash(run, std::move(plan.conflicts), "move", detail);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return MoveOutcome{{}, std::move(*paths), plan.onto, std::nullopt};
}

// Picks the executor at compile time from the plan's alternative and moves the plan into it, so
// the caller must have taken what it needs from the plan beforehand.
std::expected<RefitOutcome, CliError> refit_dispatch(RefitRun& run, RefitPlan plan) {
  return std::visit(
      [&](auto&& kind) -> std::expected<RefitOutcome, CliError> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ReopenPlan>) {
          return execute_reopen(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, SplitPlan>) {
          return execute_split(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, SquashPlan>) {
          return execute_squash(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, SquashClashPlan>) {
          return execute_squash_clash(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, AbsorbPlan>) {
          return execute_absorb(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, AbsorbStayPlan>) {
          return execute_absorb_stay(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, DuplicatePlan>) {
          return execute_duplicate(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, MovePlan>) {
          return execute_move(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, ReorderPlan>) {
          return execute_reorder(run, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, ReorderClashPlan>) {
          return execute_reorder_clash(run, std::move(kind));
        } else {
          // Keeps the last branch honest: a new plan type without a branch of its own fails to
          // compile here instead of being run as a move clash.
          static_assert(std::is_same_v<Kind, MoveClashPlan>);
          return execute_move_clash(run, std::move(kind));
        }
      },
      std::move(plan));
}

}  // namespace

// Runs a plan from checks to log entry. The refusal and the gate both come before the dispatch, so
// a plan stopped by either has not reached an executor. An error from here does not always mean
// that nothing was written, because later steps can fail after the position is stored.
std::expected<RefitOutcome, CliError> refit_execute(Workspace& workspace, RefitPlan plan,
                                                    const Allowances& allowances) {
  // Fault indexes count within one run, so a hook that stays installed over several refits sees
  // them start at 0 again.
  refit_fault_reset_counts();
  const std::optional<codec::Oid> working_version =
      workspace.working_slot.kind == WorkingSlot::Kind::kWorking
          ? std::optional(workspace.working_slot.version)
          : std::nullopt;
  // The list is built while the plan is still whole, since the dispatch below moves it away.
  const std::vector<RefitNode> nodes = refit_nodes(plan);
  if (auto refusal = check_working_parent(nodes, working_version)) {
    return std::unexpected(cli_error(refit_refusal_text(*refusal), "error"));
  }
  // Tests whether a map is present, not whether it has entries: a squash that only removes paths
  // still passes through the gate with an empty map.
  if (auto gated = plan_gate_paths(plan)) {
    if (auto fault = refit_fault_point(RefitStep::kGate)) return std::unexpected(std::move(*fault));
    if (auto passed = snapshot_for_refit(workspace, *gated, allowances); !passed) {
      return std::unexpected(std::move(passed.error()));
    }
  }

  RefitRun run(workspace, allowances);
  auto outcome = refit_dispatch(run, std::move(plan));
  // Whatever reached the position is one operation, also when a later step failed.
  run.record_operation();
  // The executor's own error wins over a late one. A late failure is reported only when the
  // executor succeeded, and it then replaces the outcome although the new position stands on disk.
  if (!outcome) return outcome;
  if (auto late = run.take_late_failure()) return std::unexpected(std::move(*late));
  return outcome;
}

// --- the snapshot before a rewrite verb plans ----------------------------------------------------

std::expected<void, CliError> withdraw_clean_capture(Workspace& workspace, RefitStart& start,
                                                     const WorkingSlot& slot_before) {
  // Only a version that the capture itself created, and that shows the same tree as before, may be
  // taken back. If a working change was already open, removing it would drop the user's change,
  // and if the capture was logged as an operation it holds edits that must be kept.
  if (!start.working || slot_before.kind == WorkingSlot::Kind::kWorking || start.recorded) {
    return {};
  }
  workspace.engine.remove_head(*start.working);
  // The engine's head and the slot are restored together and then persisted. For example, a slot
  // that was waiting for its next change and got version W from an untouched tree returns to
  // waiting, with W no longer a head.
  workspace.working_slot = slot_before;
  // The hash cached for that capture vouches for a version that is gone.
  (void)core::remove_tree_hash(workspace.layout);
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  // Cleared only after the persist has succeeded, so on a failure the caller's start still names
  // the captured version.
  start.working.reset();
  return {};
}

std::expected<RefitStart, CliError> snapshot_before_refit(Workspace& workspace,
                                                          std::string_view verb,
                                                          std::string_view description,
                                                          std::span<const std::string> demote,
                                                          const Allowances* allowances) {
  // The slot's file form is copied now because the capture below may overwrite the slot, and the
  // comparison at the end needs the earlier state.
  const PositionFiles slot_before = workspace.working_slot.files();
  // What the view showed before: the working change's tree, else the tree it would start from.
  const std::optional<codec::Oid> shown_before =
      workspace.working_slot.kind == WorkingSlot::Kind::kWorking
          ? std::optional(workspace.working_slot.version)
          : resolve_change(workspace, std::nullopt);
  const codec::ManifestMap tree_before =
      shown_before ? workspace.engine.graph_manifest_or_empty(*shown_before) : codec::ManifestMap{};
  // With allowances the capture also has to pass the signing gates before it is recorded; without
  // them the plain snapshot is taken and this function runs no such checks.
  if (allowances != nullptr) {
    // The tree is walked once: the capture the checks judge is the one recorded, as `describe`
    // records it.
    if (auto allowed = check_can_record(workspace); !allowed)
      return std::unexpected(allowed.error());
    auto capture = capture_tree(workspace.root, workspace.layout, true, CaptureBytes::kKeep);
    if (!capture) return std::unexpected(std::move(capture.error()));
    auto gates = check_signing_gates(workspace, &*capture, *allowances, false);
    if (!gates) return std::unexpected(std::move(gates.error()));
    // What the gates returned is added to the paths the caller asked to demote, so the recording
    // receives both as one list of consents.
    std::vector<std::string> consent(demote.begin(), demote.end());
    consent.insert(consent.end(), gates->begin(), gates->end());
    auto recorded = record_working_change(workspace, *capture, workspace.tip, description, consent);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  } else if (auto snapshot = snapshot_working_change(workspace, description, demote); !snapshot) {
    return std::unexpected(std::move(snapshot.error()));
  }
  RefitStart start;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    start.working = workspace.working_slot.version;
  }
  // Captured edits get an operation of their own: the way back must lead to a view that still
  // holds them, or `--abort` and `undo` would take them off disk. A capture that only re-records
  // the tree the view already showed loses nothing on the way back and is not logged.
  start.recorded = workspace.working_slot.files() != slot_before && start.working &&
                   workspace.engine.graph_manifest_or_empty(*start.working) != tree_before;
  // An edited file changes the slot and the tree, so the capture is logged. A first capture of an
  // untouched tree changes only the slot: it is not logged, and that is the case
  // withdraw_clean_capture can undo.
  if (start.recorded) {
    record_workspace_op(workspace, "snapshot", fmt::format("snapshot working tree before {}", verb),
                        false);
  }
  // Read after the snapshot has been logged, so that when there was one, going back to this
  // operation keeps the captured edits. Reading it earlier would point to the view before them.
  start.return_to_op = last_op_number(workspace);
  return start;
}

}  // namespace varn::work
