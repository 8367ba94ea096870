#include "varn-work/history/split_interactive.hpp"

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

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/compare/tree_diff.hpp"
#include "varn-work/history/hunkpick.hpp"
#include "varn-work/history/split_plan.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kSplitPickInvocation = "varn split -p";

std::optional<codec::Oid> split_pick_working(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

// The working change's own description, which the snapshot keeps.
std::string split_pick_description(const Workspace& workspace) {
  if (const auto working = split_pick_working(workspace)) {
    if (auto named = workspace.engine.graph_description(*working)) return std::move(*named);
  }
  return std::string(kWorkingChangeText);
}

// The entry the lower change records for one decided path, or none when the path has nothing
// chosen. A rebuilt text becomes an object of its own, sealed as the working entry is and
// published exactly when that entry's object is, so a split never takes a path off the world.
std::expected<std::optional<std::optional<codec::ManifestEntry>>, CliError> split_pick_entry(
    Workspace& workspace, const std::optional<codec::ManifestMap>& working,
    const PathDecision& decision) {
  using Picked = std::optional<std::optional<codec::ManifestEntry>>;
  if (decision.kind == PathDecision::Kind::kUnchanged) return Picked{};
  const codec::ManifestEntry* held = nullptr;
  if (working) {
    if (const auto found = working->find(decision.path); found != working->end()) {
      held = &found->second;
    }
  }
  if (decision.kind == PathDecision::Kind::kTakeNew) {
    // Absent from the working change: the lower change drops the path too.
    if (held == nullptr) return Picked{std::in_place};
    return Picked{std::optional<codec::ManifestEntry>{*held}};
  }
  if (held == nullptr) {
    return std::unexpected(cli_error(
        fmt::format("{} left the working tree mid-split", cage_control_chars(decision.path))));
  }
  auto published = core::object_is_published(workspace.engine, held->address);
  if (!published) return std::unexpected(cli_error_from_codec(published.error()));
  auto stored = core::store_file_content(workspace.engine, codec::as_bytes(decision.text),
                                         held->visibility, *published);
  if (!stored) return std::unexpected(cli_error_from_codec(stored.error()));
  return Picked{
      std::optional<codec::ManifestEntry>{codec::ManifestEntry{*stored, held->visibility}}};
}

}  // namespace

Pathspec split_pathspec(std::span<const std::string> words) {
  return parse_pathspec(words);
}

std::expected<SplitReport, CliError> split_interactive(
    Workspace& workspace, std::span<const std::string> words, const std::string& message,
    std::string_view question, const HunkKeyReader& read_key, const Allowances& allowances) {
  if (is_undescribed_message(message)) {
    return std::unexpected(
        cli_error(refit_refusal_text(RefitRefusal{RefitRefusal::Kind::kSplitUnnamed, {}, {}, 0})));
  }

  // Read in memory only: the questions may take a person minutes, and nothing is recorded until
  // they are all answered.
  const std::optional<codec::Oid> anchor = resolve_change(workspace, split_pick_working(workspace));
  const ComparisonRequest request{.pathspec = split_pathspec(words),
                                  .left = SideSpec::at_or_none(anchor),
                                  .right = SideSpec::working_copy()};
  auto comparison = capture_working_tree(workspace, request, WorkingSource::from_disk());
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  auto delta = version_diff(workspace, *comparison);
  if (!delta) return std::unexpected(std::move(delta.error()));

  const std::vector<HunkOffer> offers = hunk_offers(delta->rows);
  if (offers.empty()) {
    return std::unexpected(
        cli_error("nothing to split — there are no edits over the anchor to offer"));
  }
  const HunkChoice choice =
      pick_offers(offers, [&](const HunkOffer& offer, std::size_t position, std::size_t total) {
        return read_key(question, offer, position, total);
      });
  if (choice.quit) return std::unexpected(cli_error(picker_quit_text(kSplitPickInvocation)));
  const std::vector<PathDecision> decisions = rebuild_from_choices(offers, choice);
  if (std::ranges::all_of(decisions, [](const PathDecision& decision) {
        return decision.kind == PathDecision::Kind::kUnchanged;
      })) {
    return std::unexpected(cli_error(
        "nothing selected — no hunk was chosen, so there is nothing to move down. Nothing was "
        "captured and nothing was recorded."));
  }

  // The snapshot the split itself would take, taken here so that the entries picked below are
  // the ones recorded; it is logged on its own when it captured anything, so that `undo` of the
  // split returns to the user's edits.
  auto start = snapshot_before_refit(workspace, "split", split_pick_description(workspace),
                                     allowances.demote, &allowances);
  if (!start) return std::unexpected(std::move(start.error()));
  std::optional<codec::ManifestMap> working;
  if (const auto version = split_pick_working(workspace)) {
    working = workspace.engine.graph_manifest_or_empty(*version);
  }

  SplitRequest split;
  split.message = message;
  split.allowances = allowances;
  for (const PathDecision& decision : decisions) {
    auto entry = split_pick_entry(workspace, working, decision);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) split.picked.insert_or_assign(decision.path, std::move(**entry));
  }

  auto outcome = split_working_change(workspace, split);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return SplitReport{std::move(outcome->paths), outcome->lower, outcome->working};
}

}  // namespace varn::work
