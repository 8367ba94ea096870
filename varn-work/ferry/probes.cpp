/*
 * Answers questions about work that landed through git by comparing the operation log, the change
 * graph, the mirror's records and the git checkout. The log probes look for the newest `new`
 * operation that captured a version, and the landed-tip probe uses that result when the tip is
 * landed main itself. The checkout probes start from the checkout's `main` commit and compare it
 * either with the bound mirror's history or, through the marks, with the version the mirror
 * recorded. Each step that finds nothing ends the probe with an empty answer, so callers cannot
 * tell a failed read from nothing to report.
 */
#include "varn-work/ferry/probes.hpp"

#include <algorithm>
#include <vector>

#include "varn-core/git_mirror/marks.hpp"
#include "varn-core/git_mirror/state.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/op_log_file.hpp"
#include "varn-work/ferry/binding.hpp"
#include "varn-work/git/checkout.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

// The land flow's own `new`: what it records is landed work, not the position's.
constexpr std::string_view kLandFinalize = "finalize (varn-first land)";

// Gives a version only while the working slot is of the working kind; in other states the slot's
// version is not passed on.
std::optional<codec::Oid> probe_working_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

bool heads_hold(const core::OpRecord& record, const codec::Oid& version) {
  const std::vector<codec::Oid> heads = core::op_heads(record);
  return std::ranges::find(heads, version) != heads.end();
}

}  // namespace

// Walks the log from its end, so the first match is the newest. The search stops there even when
// it is the land flow's finalize: with a plain `new` as operation 1 and a finalize as operation 2,
// the answer is {false, 2}, and operation 1 is not consulted.
NewOpFound last_new_op_for(const Workspace& workspace, const codec::Oid& version) {
  const auto records = core::load_op_log(workspace.layout);
  if (!records) return {};
  for (auto record = records->rbegin(); record != records->rend(); ++record) {
    if (record->kind != "new" || !heads_hold(*record, version)) continue;
    return NewOpFound{record->description != kLandFinalize, record->number};
  }
  return {};
}

std::optional<codec::Oid> landed_tip_without_pr(const Workspace& workspace) {
  const std::optional<codec::Oid> landed = load_git_mirror_state(workspace);
  if (!landed) return std::nullopt;
  const std::optional<codec::Oid> tip = resolve_change(workspace, probe_working_version(workspace));
  if (!tip) return std::nullopt;
  // A pull request rules the tip out before its place relative to landed main is looked at.
  if (pr_number_for(workspace, *tip)) return std::nullopt;
  // Standing exactly on landed main is reported only when a `new` of the position's own recorded
  // it. A strict ancestor needs no such check.
  if (*tip == *landed) {
    if (last_new_op_for(workspace, *tip).counts) return tip;
    return std::nullopt;
  }
  if (core::graph_is_ancestor(workspace.engine.change_graph(), *tip, *landed)) return tip;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> head_before_new_op(
    const Workspace& workspace, const codec::Oid& version) {
  const NewOpFound found = last_new_op_for(workspace, version);
  // Operation 1 has no view before it, and `number` is 0 when nothing was found, so subtracting
  // one below cannot wrap.
  if (!found.counts || found.number < 2) return std::nullopt;
  const auto records = core::load_op_log(workspace.layout);
  if (!records) return std::nullopt;
  const std::uint32_t before = found.number - 1;
  // The record is looked up by its number, not by its place in the log, so a log without operation
  // n - 1 gives no answer.
  const auto record = std::ranges::find_if(
      *records, [before](const core::OpRecord& each) { return each.number == before; });
  if (record == records->end()) return std::nullopt;
  const std::optional<codec::ChangeId> change = workspace.engine.graph_change_id(version);
  for (const codec::Oid& head : core::op_heads(*record)) {
    // Without a change id only the same version matches. The `change` test matters because two
    // empty ids would compare equal and pair unrelated versions.
    if (head == version || (change && workspace.engine.graph_change_id(head) == change)) {
      return std::pair{before, found.number};
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkout_main_unmirrored(const Workspace& workspace) {
  const std::optional<CheckoutMain> checkout = git_main_commit(workspace.store_dir);
  if (!checkout) return std::nullopt;
  const auto mirror = open_bound_mirror(workspace, "no mirror bound");
  if (!mirror) return std::nullopt;
  // Containment covers both the mirror standing on this commit and the mirror being ahead of it.
  if (mirror_main_contains(*mirror, checkout->commit)) return std::nullopt;
  return checkout->commit;
}

std::optional<CheckoutAhead> checkout_ahead_of_mirror(const Workspace& workspace) {
  if (workspace.lane_id) return std::nullopt;
  const std::optional<CheckoutMain> checkout = git_main_commit(workspace.store_dir);
  if (!checkout) return std::nullopt;
  const std::filesystem::path dir = mirror_dir(workspace);
  const auto state = core::parse_mirror_state(core::read_text_or_empty(dir / "state"));
  // Equal commits mean the two agree, and a state without a recorded `main` leaves nothing to
  // compare.
  if (!state || !state->git_main || *state->git_main == checkout->commit) return std::nullopt;
  const auto marks = core::parse_mirror_marks(core::read_text_or_empty(dir / "marks"));
  if (!marks) return std::nullopt;
  // The change graph knows versions, not git commits, so both commits must be marked before their
  // order can be asked for.
  const auto checkout_version = core::version_for_sha(*marks, checkout->commit);
  const auto mirror_version = core::version_for_sha(*marks, *state->git_main);
  if (!checkout_version || !mirror_version) return std::nullopt;
  // The advice this feeds tells a checkout whose `main` a land through the mirror left behind
  // how to catch git up: so the checkout's commit must lie below the mirror's landed main.
  if (!core::graph_is_ancestor(workspace.engine.change_graph(), *checkout_version,
                               *mirror_version)) {
    return std::nullopt;
  }
  return CheckoutAhead{checkout->commit, *state->git_main, checkout_branch(checkout->root)};
}

}  // namespace varn::work
