/*
 * Records the working tree under a message and signs it into a finished version, building the text
 * and notes the user reads. Both paths start from a capture of the tree, pass it through the
 * signing gates, and hand the gates' answer on as consent when a message is recorded. Signing then
 * runs the repository's own gate phase and may capture again before the signing step. The
 * workspace is the shared state: recording and signing change it, so whatever is compared or
 * counted against the earlier state has to be taken first.
 */
#include "varn-cli/verbs/recording.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/verb_args.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/lanes/naming_guard.hpp"
#include "varn-work/policy/gates.hpp"
#include "varn-work/position/version_trees.hpp"
#include "varn-work/recording/publish_gate.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/signing_gates.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/seal_moves.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

std::string hex8_of(const codec::Oid& id) {
  return render_detail::hex8(id.span());
}

// What the naming guard records the working tree with before it refuses: the recording core,
// with no demotion allowed.
std::expected<codec::Oid, CliError> record_for_guard(Workspace& workspace,
                                                     const TreeCapture& capture,
                                                     const std::optional<codec::Oid>& base,
                                                     std::string_view description) {
  return record_working_change(workspace, capture, base, description, {});
}

// The first-seal summary of the signed version, appended to the text.
void append_seal_summary(std::string& text, const Workspace& workspace, const codec::Oid& version,
                         const std::vector<std::string>& paths) {
  // A first record of a large tree names every path: the rows go straight into the text.
  std::string rows;
  // Counted during the walk because the heading that carries the number goes in front of the rows.
  // Nothing reaches the text until the walk has succeeded, so a failed one leaves no half list
  // behind.
  std::size_t count = 0;
  auto walked = each_path_tier(workspace, version, paths, [&](const TierRecord& row) {
    std::string status;
    if (!row.tier) {
      status = fmt::format("seal unreadable ({})", codec::codec_error_display(row.tier.error()));
    } else if (row.tier->second) {
      // The published mark wins over the policy, which is then not shown for that path.
      status = "published";
    } else {
      status = policy_display(row.tier->first);
    }
    // A name that arrived with a pull must not forge a row of its own.
    rows += fmt::format("  {}  {}\n", status, cage_control_chars(codec::to_slash_path(row.path)));
    ++count;
  });
  // An unreadable summary does not fail the verb: the version is already signed by now, so the
  // text gets one line saying why the list is absent.
  if (!walked) {
    seal_summary_unavailable_line(text, walked.error());
    return;
  }
  if (count == 0) return;
  text += fmt::format("first-seal summary ({} new path{}):\n", count, count == 1 ? "" : "s");
  text += rows;
}

// Two notes are put on separate lines, and one alone is passed through unchanged. With neither,
// the empty second is returned, so the outcome carries no note instead of an empty string.
std::optional<std::string> joined_note(std::optional<std::string> first,
                                       std::optional<std::string> second) {
  if (first && second) return fmt::format("{}\n{}", *first, *second);
  return first ? std::move(first) : std::move(second);
}

// The conflicts a recording raised: an edit made on a copy a pull left stale meets the version
// the pull brought, and the user hears of it from the verb that recorded it.
std::string raised_conflict_lines(const Workspace& workspace, const core::ConflictMap& before) {
  // Compares by path and by content: a conflict that stood unchanged before the recording is
  // skipped, while a path whose conflict now differs is reported again.
  std::string lines;
  for (const auto& [path, conflict] : workspace.engine.conflicts) {
    const auto known = before.find(path);
    if (known != before.end() && known->second == conflict) continue;
    lines += fmt::format(
        "conflict at {} — your edit was made on the copy from before a pull, and the pulled "
        "version changed it too; `varn diff --conflict` shows both sides and `varn resolve` "
        "settles it\n",
        cage_control_chars(path));
  }
  return lines;
}

}  // namespace

// Any positional at all is refused, and the error quotes the first one: left over with `a b`, the
// user sees `a`.
std::expected<void, CliError> reject_stray_message_words(const VerbArgs& args) {
  const std::vector<std::string> stray = args.positionals();
  if (stray.empty()) return {};
  return std::unexpected(cli_error(
      fmt::format("unexpected argument {} after -m — `{} {}` takes no positional arguments.\n  A "
                  "shell that does not escape an embedded double quote splits one -m argument "
                  "into several; the extra pieces would be dropped and the subject recorded "
                  "truncated, permanently once `varn new` signs it.\n  In PowerShell, "
                  "single-quote the message and write inner quotes as \\\" — see AGENTS.md, "
                  "\"Subjects: keep PowerShell out of `describe -m`\".",
                  codec::debug_quote(stray.front()), args.spec().program, args.spec().verb),
      "bad_flag_value"));
}

// Captures the working tree under the workspace root. A failed capture comes back as the error,
// and both callers stop on it before they record or sign anything.
std::expected<TreeCapture, CliError> load_ignore_rules(const Workspace& workspace) {
  // Digests only: the recording reads again the files it must seal, a few at a time, so the
  // first record of a large tree never holds all of its bytes.
  auto captured = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!captured) return std::unexpected(std::move(captured.error()));
  return std::move(*captured);
}

std::expected<OutcomePtr, CliError> describe_change(Workspace& workspace,
                                                    const DescribeRequest& request) {
  auto capture = load_ignore_rules(workspace);
  if (!capture) return std::unexpected(std::move(capture.error()));
  // The checks `new` runs on a capture, so a name is never given to what could not be signed.
  auto gates = check_signing_gates(workspace, &*capture, request.allowances, false);
  if (!gates) return std::unexpected(std::move(gates.error()));
  auto guard = primary_naming_guard(workspace, request.allow_primary, "describe", record_for_guard);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A copy, taken before the recording adds to the live map. Taken afterwards it would equal that
  // map, and no new conflict would be reported.
  const auto conflicts_before = workspace.engine.conflicts;
  auto recorded = record_working_change(workspace, *capture, workspace.tip, request.message,
                                        reseal_consent(request.allowances, *gates));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // The message is echoed caged: a control character in it must not steer the terminal.
  std::string text = fmt::format("described working change {} as \"{}\"\n", hex8_of(*recorded),
                                 cage_lines(request.message));
  text += raised_conflict_lines(workspace, conflicts_before);
  // Seal moves are the difference between the base manifest and the one just recorded; without a
  // base there is nothing to compare, and the section is left out.
  if (const auto base = working_base_manifest(workspace)) {
    text += render_seal_moves(
        seal_moves(workspace.engine, *base, workspace.engine.graph_manifest_or_empty(*recorded)));
  }
  // Logged last: each failure above returns earlier, so the log does not claim a naming that was
  // not recorded.
  record_workspace_op(workspace, "describe", fmt::format("named \"{}\"", request.message), false);
  return text_outcome(std::move(text), std::move(*guard));
}

std::expected<OutcomePtr, CliError> finalize_change(const Spawner& spawner, Workspace& workspace,
                                                    const FinalizeRequest& request) {
  auto capture = load_ignore_rules(workspace);
  if (!capture) return std::unexpected(std::move(capture.error()));
  // With a message the capture is recorded below even under no_snapshot. The last argument is
  // therefore true just when no_snapshot is set and no message was given.
  auto gates = check_signing_gates(workspace, &*capture, request.allowances,
                                   request.no_snapshot && !request.message);
  if (!gates) return std::unexpected(std::move(gates.error()));

  std::optional<std::string> override_note;
  // The naming guard belongs to the message: without one nothing is named here, and override_note
  // stays empty.
  if (request.message) {
    auto guard = primary_naming_guard(workspace, request.allow_primary, "new -m", record_for_guard);
    if (!guard) return std::unexpected(std::move(guard.error()));
    override_note = std::move(*guard);
    // This recording comes before the gate phase and is not taken back here if a gate then fails;
    // a failure there stops the signing, not the naming.
    auto recorded = record_working_change(workspace, *capture, workspace.tip, *request.message,
                                          reseal_consent(request.allowances, *gates));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }

  const fs::path gates_file = gates_file_path(workspace.layout);
  // The input tree is passed as a callable, so it is worked out when the gate phase asks for it,
  // with any message recording above already in the workspace.
  auto gated = run_gate_phase(spawner, gates_file, workspace.root, GatePhase::kFinalize,
                              request.skip_gates, [&] { return gate_input_tree(workspace); });
  if (!gated) return std::unexpected(std::move(gated.error()));
  // The inner optional is empty when the phase has nothing to log, and then no gates operation is
  // recorded.
  if (*gated) record_workspace_op(workspace, "gates", **gated, false);
  // A gate may have changed files: what is signed is the tree as it stands now. The stat cache
  // keeps this second capture to the files that changed.
  std::error_code ignored;
  // The test is whether the gates file exists, not whether gates were skipped. If existence cannot
  // be determined, the error_code overload yields false without throwing, and the first capture is
  // kept.
  if (!request.no_snapshot && fs::exists(gates_file, ignored)) {
    capture = load_ignore_rules(workspace);
    if (!capture) return std::unexpected(std::move(capture.error()));
  }

  std::size_t lanes = 0;
  // Stays empty under no_snapshot, which lets the note leave the count out. A plain zero would
  // read as a tree that was looked at and had no changes.
  std::optional<std::size_t> changed;
  if (!workspace.lane_id) {
    lanes = lane_count(workspace);
    if (!request.no_snapshot) {
      // Counted before signing, against the capture about to be signed, because the signing step
      // changes the workspace. A failed count ends the verb while nothing is signed yet.
      auto count = working_change_count(workspace, *capture);
      if (!count) return std::unexpected(std::move(count.error()));
      changed = *count;
    }
  }

  auto signed_result =
      sign_working_change_step(workspace, request.no_snapshot ? nullptr : &*capture,
                               request.allowances, request.no_snapshot);
  if (!signed_result) return std::unexpected(std::move(signed_result.error()));

  // Read after the signing step, since the text names the change that follows it. If the slot
  // holds no next change id, general wording takes its place.
  const std::string fresh = workspace.working_slot.kind == WorkingSlot::Kind::kNextChange
                                ? codec::letters_encode(workspace.working_slot.change)
                                : fresh_change_placeholder();
  std::string text;
  std::string operation;
  std::optional<std::string> note;
  // Nothing to finalize still counts as success: the text and the logged operation say so, and no
  // signed note is made.
  if (signed_result->finalized) {
    const codec::Oid& version = signed_result->version;
    operation = fmt::format("finalize {}", hex8_of(version));
    // On a lane the note is left out, as its wording is about signing on the primary working tree.
    if (!workspace.lane_id)
      note = signed_note(changed.has_value(), changed.value_or(0), lanes, version);
    text = fmt::format("finalized working change {}; started fresh change {}\n", hex8_of(version),
                       fresh);
    append_seal_summary(text, workspace, version, signed_result->first_sealed);
    text += render_seal_moves(signed_result->seal_moves);
  } else {
    operation = "new (nothing to finalize)";
    text = fmt::format("nothing to finalize; started fresh change {}\n", fresh);
  }
  record_workspace_op(workspace, "new", operation, false);
  return text_outcome(std::move(text), joined_note(std::move(override_note), std::move(note)));
}

// With counted true, changed 1 and lanes 2, the note says "(1 path)" and "2 lanes live". With
// lanes 0 it takes the shorter wording, and with counted false the bracket is dropped whatever
// changed holds.
std::string signed_note(bool counted, std::size_t changed, std::size_t lanes,
                        const codec::Oid& version) {
  const std::string suffix =
      counted ? fmt::format(" ({} path{})", changed, changed == 1 ? "" : "s") : std::string();
  if (lanes == 0) {
    return fmt::format(
        "varn: signed {}{} directly on the working tree (no lane). `varn undo` steps this back.",
        hex8_of(version), suffix);
  }
  return fmt::format(
      "varn: signed {}{} on the PRIMARY working tree, and {} lane{} live over this store — they "
      "share it. `varn lane new` isolates work that should not touch this tree, and `varn undo` "
      "steps this back.",
      hex8_of(version), suffix, lanes, lanes == 1 ? "" : "s");
}

void seal_summary_unavailable_line(std::string& text, const CliError& error) {
  text += fmt::format("first-seal summary unavailable: {}\n", error.message);
}

std::string fresh_change_placeholder() {
  return "a fresh change";
}

}  // namespace varn::cli
