#include "varn-cli/verbs/history/adopt_settle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/history/abandon.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

using codec::Oid;

std::string settle_hex8(const Oid& version) {
  return codec::hex_encode(version).substr(0, 8);
}

std::optional<Oid> settle_slot_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

// The live version the prefix names, from the versions the handle holds once the shared graph's
// candidates are in; the refusals tell a prefix nothing ever carried from one whose versions are
// all abandoned or superseded.
std::expected<Oid, CliError> settle_target(const Workspace& workspace, std::string_view prefix,
                                           const std::vector<Oid>& candidates) {
  auto matches = live_versions_by_prefix(workspace, prefix);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->empty()) {
    if (candidates.empty()) {
      return std::unexpected(cli_error(fmt::format(
          "no version matching '{}' in this repo's shared graph — nothing here has ever carried "
          "that id (mistyped?), or it was pruned; recover pruned content by re-adopting a "
          "baseline with `varn ferry` (#263)",
          cage_control_chars(prefix))));
    }
    return std::unexpected(cli_error(fmt::format(
        "{} is in the shared graph but is not live — it was abandoned or superseded, so there is "
        "nothing to settle onto; name the version that replaced it",
        settle_hex8(candidates.front()))));
  }
  if (matches->size() > 1) {
    return std::unexpected(
        cli_error(fmt::format("ambiguous version prefix '{}' — matches {} versions",
                              cage_control_chars(prefix), matches->size())));
  }
  return matches->front();
}

bool settle_on_live_line(const core::ChangeGraph& graph, const std::vector<Oid>& heads,
                         const Oid& target) {
  return std::ranges::any_of(heads, [&](const Oid& head) {
    return head == target || core::graph_is_ancestor(graph, target, head) ||
           core::graph_is_ancestor(graph, head, target);
  });
}

}  // namespace

std::vector<Oid> heads_off_target_line(const core::ChangeGraph& graph,
                                       const std::vector<Oid>& heads, const Oid& target) {
  std::vector<Oid> off;
  for (const Oid& head : heads) {
    if (!core::graph_is_ancestor(graph, head, target)) off.push_back(head);
  }
  return off;
}

std::expected<bool, CliError> import_lane_view(Workspace& workspace, core::LaneGraph& shared,
                                               const Oid& version) {
  const bool held = workspace.engine.graph_node(version) != nullptr;
  const std::size_t before = workspace.engine.graph_ids_topo().size();
  if (!held) {
    auto imported = core::import_versions(workspace.engine, workspace.layout, shared, version);
    if (!imported) return std::unexpected(cli_error_from_codec(imported.error()));
  }
  // A lane holds only the keys it took; what it may read of what just arrived comes along.
  if (workspace.engine.graph_ids_topo().size() != before) {
    if (auto taken = core::take_store_keys(workspace.engine, workspace.layout); !taken) {
      return std::unexpected(cli_error_from_codec(taken.error()));
    }
  }
  return held;
}

std::expected<AdoptReport, CliError> run_adopt(Workspace& workspace, std::string_view prefix,
                                               bool discard_wip,
                                               const LandedMainLookup& landed_main) {
  const std::optional<Oid> working = settle_slot_version(workspace);
  if (working && codec::hex_encode(*working).starts_with(prefix)) {
    return std::unexpected(
        cli_error("cannot adopt onto an unsigned working change — adopt settles a dock on landed "
                  "work; finalize it (`varn new`) to make it a target"));
  }

  auto shared = core::load_lane_graph(workspace.layout);
  if (!shared) return std::unexpected(cli_error_from_codec(shared.error()));
  std::vector<Oid> candidates;
  for (const auto& [id, node] : shared->nodes) {
    if (codec::hex_encode(id).starts_with(prefix)) candidates.push_back(id);
  }
  if (const std::optional<Oid> main = landed_main(workspace)) {
    if (auto imported = import_lane_view(workspace, *shared, *main); !imported) {
      return std::unexpected(std::move(imported.error()));
    }
  }
  for (const Oid& candidate : candidates) {
    if (auto imported = import_lane_view(workspace, *shared, candidate); !imported) {
      return std::unexpected(std::move(imported.error()));
    }
  }

  auto target = settle_target(workspace, prefix, candidates);
  if (!target) return std::unexpected(std::move(target.error()));
  const Oid t = *target;

  const std::optional<Oid> main = landed_main(workspace);
  if (!main) {
    return std::unexpected(
        cli_error("no mirror main to settle onto — bind and `varn ferry` a mirror first; `adopt "
                  "<version>` settles a dock onto landed git-main work"));
  }
  if (t != *main && !core::graph_is_ancestor(workspace.engine.change_graph(), t, *main)) {
    return std::unexpected(cli_error(fmt::format(
        "{} is not on the mirror's main lineage — adopt settles only on landed work reachable "
        "from git-main (the ADR 0034 harbor-lineage fence)",
        settle_hex8(t))));
  }

  // A recorded working version is the dock's work as it stands; otherwise the tree captured in
  // memory is compared with the anchor.
  auto work = check_move_working_tree(workspace);
  if (!work) return std::unexpected(std::move(work.error()));
  const bool dock_work = work->has_value();
  if (dock_work && !discard_wip) {
    return std::unexpected(
        cli_error("the dock has work adopt would discard — finalize it (`varn new`) or walk it "
                  "back (`varn undo`) first, or pass `--discard-wip` to drop it and take the "
                  "target"));
  }

  auto context = live_version_filter(workspace);
  if (!context) return std::unexpected(std::move(context.error()));
  const std::vector<Oid> heads = repo_heads(workspace);
  // A rewrite keeps the versions it supersedes among the heads; only the live ones are lines.
  std::vector<Oid> live_heads;
  std::ranges::copy_if(heads, std::back_inserter(live_heads),
                       [&](const Oid& head) { return context->is_live(head); });
  const std::optional<Oid> anchor = resolve_change(workspace, working);
  if (!dock_work && live_heads == std::vector<Oid>{t} && anchor == t) {
    return AdoptReport{{}, t, false, true};
  }
  if (!settle_on_live_line(workspace.engine.change_graph(), heads, t)) {
    return std::unexpected(cli_error(fmt::format(
        "{} is not on any live line of this dock — nothing to settle onto", settle_hex8(t))));
  }
  // Refused here rather than when the tree is written, so that nothing is dropped or persisted
  // for a settle that could not show its target.
  if (workspace.custody_lock) {
    return std::unexpected(cli_error(custody_locked_refusal("materializing a tree")));
  }
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error_from_codec(abandoned.error()));

  // From here the handle changes in memory only; publish_abandoned writes it all in one step.
  AbandonStep step;
  step.shown_paths = abandon_shown_paths(workspace);
  if (working) {
    workspace.engine.remove_head(*working);
    workspace.working_slot = WorkingSlot::none();
  }
  AdoptReport report{{}, t, dock_work, false};
  step.abandoned = std::move(*abandoned);
  for (;;) {
    // Dropping a head can make its parent a head again: the loop runs until the whole divergent
    // line is off the heads.
    const std::vector<Oid> off =
        heads_off_target_line(workspace.engine.change_graph(), repo_heads(workspace), t);
    if (off.empty()) break;
    for (const Oid& head : off) {
      // A head entry naming a version the graph lacks is never removed by try_remove_head: it
      // goes by its entry, or this loop would select it forever.
      if (workspace.engine.graph_node(head) == nullptr) {
        workspace.engine.drop_head_entry(head);
      } else {
        (void)workspace.engine.try_remove_head(head);
      }
      step.abandoned.insert(head);
      report.abandoned_heads.push_back(head);
    }
  }
  step.new_tip = std::optional<Oid>(t);
  step.pin_tip = true;
  step.op_kind = "adopt";
  step.description = fmt::format("adopt {} (settle dock, discard divergent line)", settle_hex8(t));
  if (auto published = publish_abandoned(workspace, step); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return report;
}

std::string adopt_report_text(const AdoptReport& report) {
  const std::string id = settle_hex8(report.target);
  if (report.already_on) return fmt::format("already on {} — nothing to settle\n", id);
  std::string text = fmt::format("adopted {} — the dock now sits on it, no merge\n", id);
  if (!report.abandoned_heads.empty()) {
    text += fmt::format("  discarded the divergent line ({} head(s) abandoned)\n",
                        report.abandoned_heads.size());
  }
  if (report.dropped_working_change) {
    text += "  dropped the dock's working-tree changes (`--discard-wip`)\n";
  }
  text += "  nothing was deleted; `varn undo` brings the line back (see `varn op log`)\n";
  return text;
}

}  // namespace varn::cli
