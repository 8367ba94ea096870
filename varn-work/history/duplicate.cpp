/*
 * Copies a version as a new change and words the result for the user. The work runs in a fixed
 * order: guard the working tree, resolve the selectors, gather what the graph knows of the source,
 * let plan_duplicate decide, and pass its plan to refit_execute. A failure at any step returns
 * before the later ones run, and nothing is handed to the executor until the plan stands.
 */
#include "varn-work/history/duplicate.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/history/edit_plan.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<DuplicateOutcome, CliError> duplicate_change(Workspace& workspace,
                                                           std::string_view source,
                                                           const std::optional<std::string>& after,
                                                           const Allowances& allowances) {
  // Checked before any selector is read, so a dirty tree is refused whatever was named.
  if (auto guarded = working_tree_move_guard(workspace, MoveGuardMode::kCheck); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  // The source is resolved before the `--after` selector, so when both are bad the error is about
  // the source.
  auto source_version = resolve_selector(workspace, source);
  if (!source_version) return std::unexpected(std::move(source_version.error()));
  std::optional<codec::Oid> after_version;
  if (after) {
    auto resolved = resolve_selector(workspace, *after);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    after_version = *resolved;
  }

  DuplicateInput input;
  input.source = *source_version;
  // When the graph has no manifest for the source, source_known stays false and plan_duplicate
  // refuses.
  if (auto manifest = workspace.engine.graph_manifest(input.source)) {
    input.source_known = true;
    input.source_manifest = std::move(*manifest);
  }
  // A source without a description is still copied, with an empty message.
  input.source_description = workspace.engine.graph_description(input.source).value_or("");
  input.after = after_version;
  // Both halves matter: a version with neither author key nor signature is not a draft, and its
  // copy is not gated.
  input.source_is_draft = workspace.engine.graph_author_key(input.source).has_value() &&
                          !workspace.engine.graph_signature(input.source).has_value();
  // The anchor, never the unsigned working change itself: with one, its first parent.
  const std::optional<codec::Oid> working =
      workspace.working_slot.kind == WorkingSlot::Kind::kWorking
          ? std::optional(workspace.working_slot.version)
          : std::nullopt;
  // Filled in even when `--after` was given; the planner then prefers the named version.
  input.default_parent = resolve_change(workspace, working);

  auto plan = plan_duplicate(input);
  if (!plan) return std::unexpected(cli_error(refit_refusal_text(plan.error()), "error"));
  auto outcome = refit_execute(workspace, std::move(*plan), allowances);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto* copied = std::get_if<DuplicateOutcome>(&*outcome);
  // plan_duplicate builds no other kind of plan, so another outcome means a programming error, not
  // something to report to the user.
  if (copied == nullptr) varn::invariant_broken("plan_duplicate plans a Duplicate");
  return std::move(*copied);
}

std::string duplicate_report_text(const DuplicateOutcome& outcome) {
  std::string text =
      fmt::format("duplicate {} as {}", short_version(outcome.source), short_version(outcome.copy));
  // A copy recorded as a new root has no parent, and the text then ends after the copy's id.
  if (outcome.parent) text += fmt::format(" (on {})", short_version(*outcome.parent));
  return text;
}

}  // namespace varn::work
