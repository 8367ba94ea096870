/*
 * Folds the hunks of the working change into the ancestors that own their lines, and words the
 * result for the user. The tree is captured first, and the working version is compared with its
 * first parent path by path. Each modified path gets both texts and a line-by-line attribution
 * along the first-parent line. All of this is gathered into one input for the planner, whose plan
 * the refit executor carries out. Errors before that point leave through the expected result,
 * while a path that cannot be read is only marked and does not stop the others.
 */
#include "varn-work/history/absorb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/blame/blame_engine.hpp"
#include "varn-work/blame/change_points.hpp"
#include "varn-work/history/absorb_plan.hpp"
#include "varn-work/history/squash.hpp"
#include "varn-work/position/version_contents.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/absorb_hunks.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// The path's bytes at one side, through the keys due by the handle's clock; none on any failure.
std::optional<codec::Bytes> absorb_read_side(Workspace& workspace, const codec::Oid& address) {
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto bytes = core::read_content(view, address, workspace.engine.identity_text());
  // The cause is dropped on purpose of the return type: the caller needs to know only that this
  // side has no text, and marks the path as unreadable.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Both texts of a modified path and the history of the parent's lines along the first-parent
// line from the parent (`lineage`, the parent first).
AbsorbPathTexts absorb_path_texts(Workspace& workspace, std::span<const codec::Oid> lineage,
                                  const std::string& path, codec::Bytes parent,
                                  codec::Bytes working) {
  const std::vector<ChangePoint> points = absorb_targets(lineage, workspace.engine, path);
  std::vector<std::pair<codec::Oid, std::optional<codec::Oid>>> wanted;
  wanted.reserve(points.size());
  for (const ChangePoint& point : points) {
    // A point where the path does not exist is kept with no address, so the history still shows
    // that the file was absent there.
    wanted.emplace_back(point.version, point.present ? std::optional(point.address) : std::nullopt);
  }
  AbsorbPathTexts texts;
  texts.history = path_contents_by_version(workspace, wanted);

  std::vector<BlameItem> items;
  items.reserve(texts.history.size());
  for (const VersionContentRow& row : texts.history) {
    items.push_back(BlameItem{row.content, row.version, row.ignored, row.boundary});
  }
  // White space is significant: a hunk re-spacing a line belongs to whoever wrote the line.
  const BlameAttribution attribution = blame_attribute(items, false);
  texts.blame.reserve(attribution.lines.size());
  for (const LineAttribution& line : attribution.lines) {
    // The cast carries the number over, so the two origin enums have to list their values in the
    // same order; a value added to one needs its match in the other.
    texts.blame.push_back(
        AbsorbLineOwner{static_cast<AbsorbLineOrigin>(line.origin), line.version});
  }
  // Going over the bound is no error here. The flag travels with the texts, and the planner sees
  // it for this path alone.
  texts.history_too_large = attribution.over_bound.has_value();
  texts.parent = std::move(parent);
  texts.working = std::move(working);
  return texts;
}

}  // namespace

std::expected<AbsorbReport, CliError> absorb_working_change(Workspace& workspace,
                                                            const Allowances& allowances) {
  // Names the change in the snapshot step: the description of the working version when the slot
  // holds one and the graph has it, else the general wording.
  std::string label(kWorkingChangeText);
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    if (auto named = workspace.engine.graph_description(workspace.working_slot.version)) {
      label = std::move(*named);
    }
  }
  // Copied before the snapshot, which may put a new version in the slot; withdrawing a capture
  // needs the slot as it was.
  const WorkingSlot slot_before = workspace.working_slot;
  auto start = snapshot_before_refit(workspace, "absorb", label, allowances.demote, &allowances);
  if (!start) return std::unexpected(std::move(start.error()));
  // A capture that is withdrawn again re-recorded the tree the position stands on: the working
  // change is there, and empty.
  const bool captured = start->working.has_value();
  // Withdrawing can clear `start->working`, so `captured` has to be read before this call. It then
  // separates a change that turned out empty from one that never existed.
  if (auto withdrawn = withdraw_clean_capture(workspace, *start, slot_before); !withdrawn) {
    return std::unexpected(std::move(withdrawn.error()));
  }
  if (!start->working) {
    return std::unexpected(cli_error(
        captured ? "the working change is empty — nothing to absorb"
                 : "nothing to absorb — there is no working change (make some edits first)"));
  }

  AbsorbInput input;
  input.working = *start->working;
  const codec::ManifestMap working_manifest =
      workspace.engine.graph_manifest_or_empty(input.working);
  const std::vector<codec::Oid> working_parents = workspace.engine.graph_parents(input.working);
  if (working_parents.empty()) {
    return std::unexpected(cli_error("the working change has no parent to absorb into"));
  }
  // Only the first parent is compared, matching the lineage used for the attribution below.
  const codec::ManifestMap parent_manifest =
      workspace.engine.graph_manifest_or_empty(working_parents.front());
  const PathDelta delta = manifest_delta(parent_manifest, working_manifest);
  // Covers a working version that is still there after the step above but has the same manifest as
  // its parent.
  if (delta.empty()) {
    return std::unexpected(cli_error("the working change is empty — nothing to absorb"));
  }

  for (const SquashChainLink& link : first_parent_chain(workspace.engine, input.working)) {
    // The size is read before the push, so it equals the position the version is about to take: 0
    // for the working version, 1 for its parent.
    input.chain_index.emplace(link.version, input.chain.size());
    input.chain.push_back(link.version);
  }
  // The parent's own line: the chain without the working version.
  const std::span<const codec::Oid> lineage = std::span(input.chain).subspan(1);

  // `lineage` is a view into `input.chain`, so the chain must not grow from here on; a
  // reallocation would leave the view dangling.
  for (const auto& [path, after] : delta) {
    // Stands for an added path, which has no entry in the parent, and for a deleted one, which has
    // no `after`. Only a path present on both sides gets its contents replaced below.
    AbsorbPathWork work{path, AbsorbOneSideAbsent{}};
    const auto before = parent_manifest.find(path);
    if (before != parent_manifest.end() && after) {
      auto parent_bytes = absorb_read_side(workspace, before->second.address);
      // Read only when the parent side was: and never a conditional over two optionals, which
      // GCC's optimiser takes for a read of an unset one.
      decltype(parent_bytes) working_bytes;
      if (parent_bytes) working_bytes = absorb_read_side(workspace, after->address);
      if (!parent_bytes || !working_bytes) {
        work.contents = AbsorbUnreadable{};
      } else {
        work.contents = absorb_path_texts(workspace, lineage, path, std::move(*parent_bytes),
                                          std::move(*working_bytes));
      }
    }
    input.paths.push_back(std::move(work));
  }

  auto outcome = refit_execute(workspace, plan_absorb(input), allowances);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto* absorbed = std::get_if<AbsorbOutcome>(&*outcome);
  // A plan in which every hunk stays must also come back as an AbsorbOutcome. Any other result is
  // a broken agreement with the executor, not a refusal to show the user.
  if (absorbed == nullptr) varn::invariant_broken("plan_absorb plans an Absorb or an AbsorbStay");
  return std::move(*absorbed);
}

std::string absorb_report_text(const AbsorbReport& report, const core::Engine& engine) {
  std::string text;
  if (!report.absorbed.empty()) {
    text +=
        fmt::format("absorbed {} hunk(s) into their nearest ancestor:\n", report.absorbed.size());
    // Prints one line for each hunk and not for each ancestor, so two hunks of one file folded
    // into the same ancestor give two equal lines and a count of 2.
    for (const AbsorbedHunk& hunk : report.absorbed) {
      const std::optional<codec::ChangeId> change = engine.graph_change_id(hunk.into);
      const std::string ancestor = change ? codec::letters_encode(change->span().first(4))
                                          : render_detail::hex8(hunk.into.span());
      // Paths come from the working tree's names: caged, one cannot forge a line.
      text += fmt::format("  {} -> {}\n", cage_control_chars(hunk.path), ancestor);
    }
    // The list holds every rewritten pair, and only those flagged as re-anchored are counted: with
    // three pairs and one flag the line says 1, and with no flag it is left out.
    const auto carried = std::ranges::count_if(
        report.reanchored, [](const Rewrite& pair) { return pair.re_anchored; });
    if (carried > 0) text += fmt::format("  re-anchored {} intervening change(s)\n", carried);
  } else {
    text += "absorb: no hunk had a clear ancestor to fold into — the working change is unchanged\n";
  }
  if (!report.stayed.empty()) {
    text += fmt::format("{} hunk(s) stayed in the working change:\n", report.stayed.size());
    for (const StayedHunk& hunk : report.stayed) {
      // Every reason other than kSealed gets the second wording, so a new StayReason needs its own
      // branch here to be reported correctly.
      text += fmt::format("  {} — {}\n", cage_control_chars(hunk.path),
                          hunk.reason == StayReason::kSealed
                              ? "the owning ancestor is sealed to you — no key to read it"
                              : "no ancestor owns these lines (new file or novel lines)");
    }
  }
  return text;
}

}  // namespace varn::work
