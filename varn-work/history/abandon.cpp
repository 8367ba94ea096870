#include "varn-work/history/abandon.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

using codec::Oid;

constexpr std::string_view kAbandonUndoLine =
    "  nothing was deleted; `varn undo` brings it back (see `varn op log`)\n";

CliError abandon_already_error() {
  return cli_error("that version is already abandoned");
}

// Takes the version out of the heads. When it is the recorded working version the slot lets go
// of it too: a slot naming a version the graph no longer holds would break every later verb, and
// the view the operation log keeps before the drop still holds it for `undo`.
void abandon_unhead(Workspace& workspace, const Oid& version) {
  (void)workspace.engine.try_remove_head(version);
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking &&
      workspace.working_slot.version == version) {
    workspace.working_slot = WorkingSlot::none();
  }
}

std::expected<void, CliError> abandon_guard(Workspace& workspace, bool force) {
  return working_tree_move_guard(workspace, force ? MoveGuardMode::kSkip : MoveGuardMode::kCheck);
}

}  // namespace

// The readable paths of the version the working copy shows, taken before the drop: the move
// afterwards takes off disk what they held and the new working version does not.
std::vector<std::string> abandon_shown_paths(Workspace& workspace) {
  const std::optional<Oid> shown = working_version(workspace);
  if (!shown) return {};
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  return core::graph_resolve_path(view, *shown, workspace.engine.identity_text());
}

// Persists the position first and only then writes the abandoned set and the tip, so that a
// persist that fails (a lost race among them) leaves every file as it was. Once the persist
// went through, the operation is recorded whatever fails after it, so `undo` can always walk the
// drop back; a later failure is reported after that.
std::expected<void, CliError> publish_abandoned(Workspace& workspace, const AbandonStep& step) {
  if (auto persisted = persist_position(workspace); !persisted) return persisted;

  std::optional<CliError> failure;
  if (auto saved = core::save_abandoned(workspace.layout, step.abandoned); !saved) {
    failure = cli_error(fmt::format("write abandoned: {}", saved.error().message()));
  }
  bool tip_written = true;
  if (step.new_tip) {
    auto saved = step.pin_tip ? set_tip(workspace, *step.new_tip)
                              : save_tip_if_set(workspace, *step.new_tip);
    if (!saved) {
      tip_written = false;
      if (!failure) failure = std::move(saved.error());
    }
  }
  if (tip_written && step.new_tip) (void)core::remove_tree_hash(workspace.layout);
  record_workspace_op(workspace, step.op_kind, step.description, false);
  // With the tip still on the dropped version the working copy already shows what it names:
  // moving it would leave the disk and the tip apart.
  if (!tip_written) return std::unexpected(std::move(*failure));

  if (auto reopened = reopen_workspace(workspace); !reopened) return reopened;
  if (auto moved = move_working_tree(workspace, working_version(workspace), step.shown_paths);
      !moved) {
    return moved;
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<void, CliError> abandon_fork_head(Workspace& workspace, const Oid& version,
                                                bool force) {
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error_from_codec(abandoned.error()));
  if (abandoned->contains(version)) return std::unexpected(abandon_already_error());

  const std::vector<Oid> heads = workspace.engine.graph_heads();
  if (std::ranges::find(heads, version) == heads.end()) {
    return std::unexpected(cli_error(
        "that version is not a live head — `--head` drops a whole fork tip; use `varn abandon` (no "
        "flag) for a divergent co-version"));
  }
  // A refit keeps the versions it supersedes and a squash can make a parent a head again, so the
  // head list may hold versions no live line runs through: only live heads keep the dock going.
  const core::PartitionContext context =
      core::head_partition_context(workspace.engine, *abandoned, {});
  const bool another_live_head = std::ranges::any_of(
      heads, [&](const Oid& head) { return head != version && context.is_live(head); });
  if (!another_live_head) {
    return std::unexpected(
        cli_error("that is the dock's only live head — abandoning it would leave the dock with no "
                  "live line; nothing to fork-drop"));
  }
  if (auto guarded = abandon_guard(workspace, force); !guarded) return guarded;

  AbandonStep step;
  step.shown_paths = abandon_shown_paths(workspace);
  abandon_unhead(workspace, version);
  step.abandoned = std::move(*abandoned);
  step.abandoned.insert(version);
  if (workspace.tip == version) {
    std::optional<Oid> next;
    for (const Oid& head : workspace.engine.graph_heads()) {
      if (head != version && context.is_live(head)) {
        next = head;
        break;
      }
    }
    step.new_tip = next;
  }
  step.description = fmt::format("abandon fork head {}", short_version(version));
  return publish_abandoned(workspace, step);
}

std::expected<void, CliError> drop_divergent_version(Workspace& workspace, bool force,
                                                     const DivergentDrop& request) {
  if (auto guarded = abandon_guard(workspace, force); !guarded) return guarded;

  AbandonStep step;
  step.shown_paths = abandon_shown_paths(workspace);
  abandon_unhead(workspace, request.version);
  step.abandoned = request.abandoned;
  step.abandoned.insert(request.version);
  if (workspace.tip == request.version) {
    const auto other = std::ranges::find_if(
        request.live, [&](const Oid& live) { return live != request.version; });
    if (other != request.live.end()) step.new_tip = *other;
  }
  step.description = fmt::format("abandon version {}", short_version(request.version));
  return publish_abandoned(workspace, step);
}

std::expected<void, CliError> abandon_version(Workspace& workspace, const Oid& version,
                                              bool force) {
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error_from_codec(abandoned.error()));
  if (abandoned->contains(version)) return std::unexpected(abandon_already_error());

  const std::optional<codec::ChangeId> change = workspace.engine.graph_change_id(version);
  if (!change) {
    return std::unexpected(
        cli_error("that version has no change id (a legacy/unsigned change is never divergent)"));
  }
  const core::PartitionContext context =
      core::head_partition_context(workspace.engine, *abandoned, {});
  std::vector<Oid> live;
  if (const auto found = context.live_versions.find(*change);
      found != context.live_versions.end()) {
    live = found->second;
  }
  if (std::ranges::find(live, version) == live.end()) {
    return std::unexpected(cli_error("no such live version in this repo"));
  }
  if (live.size() < 2) {
    return std::unexpected(cli_error(
        "that change is not divergent — nothing to abandon (it keeps its single version)"));
  }
  return drop_divergent_version(workspace, force,
                                DivergentDrop{std::move(live), version, std::move(*abandoned)});
}

std::expected<std::string, CliError> abandon_change(Workspace& workspace, std::string_view selector,
                                                    bool head, bool force) {
  auto version = resolve_selector(workspace, selector);
  if (!version) return std::unexpected(std::move(version.error()));
  const std::string id = short_version(*version);
  if (head) {
    if (auto dropped = abandon_fork_head(workspace, *version, force); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return fmt::format("abandoned fork head {} — the dock keeps its other live line(s)\n{}", id,
                       kAbandonUndoLine);
  }
  if (auto dropped = abandon_version(workspace, *version, force); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  return fmt::format("abandoned version {} — its change id keeps the remaining live version(s)\n{}",
                     id, kAbandonUndoLine);
}

}  // namespace varn::work
