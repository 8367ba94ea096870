/*
 * Runs a cherry-pick or a revert, and replays one that stopped on conflicts. pick_verb resolves
 * the selector, derives the message, lets apply_pick do the merge and turns its PickResult into a
 * report and an entry in the operation log. If the pick stopped, it also stores a record naming
 * the target version and the sides in conflict. replay_pick starts from that record, repeats the
 * same steps with the record handed to apply_pick, and then either updates the record or clears
 * it. The two verbs differ only in their verb word and the invert flag of their PickSpec.
 */
#include "varn-cli/verbs/history/pick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/verbs/render/records.hpp"
#include "varn-cli/verbs/resume_stop.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace pick {

// The match is exact. The pointer refers into the constant SPECS array, so it stays valid for the
// whole run and the caller does not own it.
const PickSpec* find_spec(std::string_view verb) {
  const auto found =
      std::ranges::find_if(SPECS, [&](const PickSpec& spec) { return spec.verb == verb; });
  return found == SPECS.end() ? nullptr : &*found;
}

}  // namespace pick

namespace {

std::string pick_verdict_text(const core::MergeReport& verdicts) {
  return write_path_value_rows(merge_report_entries(verdicts));
}

// A description may come from another author: every line is caged, the line breaks kept, so the
// message still reads whole and no byte of it can steer the terminal.
std::string pick_caged_lines(std::string_view text) {
  std::string out;
  // The last line has no break after it: find then returns npos, substr clamps the length to the
  // end of the text, and the loop stops without adding a break. For "a\n" the second pass starts
  // at the end of the text and adds an empty line, so the text keeps its one trailing break.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out += cage_control_chars(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string pick_hex8(const codec::Oid& id) {
  return short_version(id);
}

}  // namespace

// A revert names only the trimmed first line of the original description; a cherry-pick carries
// the description over byte for byte. Both fall back to the short id when that leaves nothing to
// show, which includes a version without any description.
std::string pick_message(const Workspace& workspace, const codec::Oid& version, bool invert) {
  const std::string description = workspace.engine.graph_description(version).value_or("");
  if (invert) {
    std::string_view first = description;
    if (const std::size_t end = first.find('\n'); end != std::string_view::npos) {
      first = first.substr(0, end);
      // With "subject\r\nbody" the cut at the line feed leaves "subject\r"; the carriage return
      // belongs to the line break and goes with it.
      if (first.ends_with('\r')) first.remove_suffix(1);
    }
    const std::string_view subject = codec::trim_white_space(first);
    // Only the first line counts here: a description with a blank first line and a body below it
    // still gets the short id.
    if (subject.empty()) return "revert: " + pick_hex8(version);
    return fmt::format("revert: {}", subject);
  }
  // Trimming only decides whether the description is blank. The untrimmed text is returned, so
  // leading blanks and trailing breaks survive the pick.
  if (codec::trim_white_space(description).empty()) return "cherry-pick " + pick_hex8(version);
  return description;
}

// Skipped paths are reported ahead of the outcome because they can accompany any of the three:
// stopped, applied or nothing to apply. Paths, the selector and the message are caged before they
// are printed; the verb is printed as given, so callers have to pass a known verb word.
std::string pick_report(std::string_view verb, std::string_view selector, const codec::Oid& version,
                        std::string_view message, const PickResult& result) {
  std::string text;
  for (const std::string& path : result.skipped) {
    text += fmt::format("warning: skipped {} — sealed to you, cannot {} (no key)\n",
                        cage_control_chars(path), verb);
  }
  const std::string short_id = pick_hex8(version);
  if (result.stopped) {
    text += fmt::format("{} {} ({}) conflicts with the current line — recorded, nothing applied:\n",
                        verb, short_id, cage_control_chars(selector));
    text += pick_verdict_text(result.verdicts);
    text += resolve_then_advice(verb);
  } else if (result.applied) {
    text += fmt::format("{} {} as {} \"{}\"\n", verb, short_id, pick_hex8(result.new_version),
                        pick_caged_lines(message));
    text += pick_verdict_text(result.verdicts);
  } else {
    // Reached, for example, when every path of the change was skipped: the warnings above then
    // explain why nothing was applied.
    text +=
        fmt::format("{} {} ({}): nothing to apply\n", verb, short_id, cage_control_chars(selector));
  }
  return text;
}

VerbResult pick_verb(const VerbArgs& args) {
  const std::string verb(args.spec().verb);
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // A flag that resumes or ends a stop leaves here, before the selector is demanded, since the
  // stop record already says what was being picked.
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);

  const std::vector<std::string> positionals = args.positionals();
  if (positionals.empty()) {
    return std::unexpected(cli_error(fmt::format("usage: varn {} <selector>", verb)));
  }
  // The row is needed for its invert flag, and a verb without one is refused before the repository
  // is opened.
  const pick::PickSpec* spec = pick::find_spec(verb);
  if (spec == nullptr) {
    return std::unexpected(cli_error(fmt::format("varn {}: not a verb `pick::SPECS` holds", verb)));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // A second stop would replace the standing one's record, and its --abort would back out
  // this run too.
  if (auto free = refuse_while_stopped(*workspace, verb); !free) {
    return std::unexpected(std::move(free.error()));
  }
  // Taken before anything changes: an `--abort` of a stop returns to this operation.
  const std::uint32_t return_to_op = last_op_number(*workspace);
  const std::string& selector = positionals.front();
  auto version = resolve_selector(*workspace, selector);
  if (!version) return std::unexpected(std::move(version.error()));

  // The message is settled first because apply_pick records the new change with it. The null
  // argument marks a first attempt, with no earlier stop to take resolutions from.
  const std::string message = pick_message(*workspace, *version, spec->invert);
  auto result = apply_pick(*workspace, *version, spec->invert, message, nullptr);
  if (!result) return std::unexpected(std::move(result.error()));

  std::string text = pick_report(verb, selector, *version, message, *result);
  std::vector<PathVerdict> rows = merge_report_verdicts(result->verdicts);
  // A pick that met nothing to apply and skipped nothing leaves no entry in the operation log.
  if (result->stopped || result->applied || !result->skipped.empty()) {
    record_workspace_op(*workspace, verb, fmt::format("{} {}", verb, pick_hex8(*version)), false);
  }
  // If return_to_op is 7 and the pick captured edits as operation 8, the record holds 8; without a
  // capture it holds 7. A failure to store the record is returned in place of the report.
  if (result->stopped) {
    // Edits the pick captured first are part of the view an `--abort` returns to.
    if (auto recorded = record_stop_with_target(*workspace, verb, selector,
                                                result->snapshot_op.value_or(return_to_op),
                                                *version, result->stop_sides);
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  return record_outcome(std::move(text), std::move(rows));
}

// Repeats a stopped pick with its record as input. Both refusals come before apply_pick runs, so
// they leave the workspace and the record as they were and `--abort` remains possible.
VerbResult replay_pick(Workspace& workspace, const core::InProgressOp& op,
                       const codec::Oid& version) {
  // The caged copies are for display; the lookup below uses the verb exactly as the record holds
  // it.
  const std::string label = cage_control_chars(core::in_progress_label(op));
  const std::string verb = cage_control_chars(op.verb);
  const pick::PickSpec* spec = pick::find_spec(op.verb);
  if (spec == nullptr) {
    return std::unexpected(cli_error(fmt::format(
        "cannot continue `{}`: its record names a version to replay, and `{}` is not a verb "
        "that replays one — `varn {} --abort` backs the operation out",
        label, verb, verb)));
  }
  // A record naming a version this repository does not hold is damaged: replaying it would
  // apply nothing and close the stop as if it had succeeded.
  if (workspace.engine.graph_node(version) == nullptr) {
    return std::unexpected(cli_error(fmt::format(
        "cannot continue `{}`: its record names version {} to replay, and this repository does "
        "not hold it — `varn {} --abort` backs the operation out",
        label, pick_hex8(version), verb)));
  }

  // The record does not supply the message: it is derived again from the version, by the same rule
  // as in the first attempt.
  const std::string message = pick_message(workspace, version, spec->invert);
  auto result = apply_pick(workspace, version, spec->invert, message, &op);
  if (!result) return std::unexpected(std::move(result.error()));

  if (result->stopped) {
    // The first attempt's operation number stays, so an `--abort` still returns to the view
    // before it; the sides met now replace the earlier ones path by path.
    core::InProgressOp again = op;
    // If the record holds a and z and the replay stops on a alone, a gets its new sides and z
    // stays as it was.
    for (const auto& [path, sides] : result->stop_sides) {
      again.conflicts_at_stop.insert_or_assign(path, sides);
    }
    if (auto recorded = record_in_progress_op(workspace, std::move(again)); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  } else if (auto closed = record_in_progress_op(workspace, std::nullopt); !closed) {
    // Clearing the record is what ends the stop, both when the replay applied something and when
    // it found nothing to apply.
    return std::unexpected(std::move(closed.error()));
  }
  // Logged whether the replay finished or stopped again, and only once the record has been updated
  // or cleared.
  record_workspace_op(workspace, "continue", "continue " + label, false);

  std::string text = fmt::format(
      "continued {} — replayed, taking the resolutions given at its stop as their paths' "
      "answers\n",
      label);
  // op.detail holds the selector as it was first typed and is only printed; the version to replay
  // came in separately. op.verb needs no caging here because find_spec has matched it to a known
  // word.
  text += pick_report(op.verb, op.detail, version, message, *result);
  return record_outcome(std::move(text), merge_report_verdicts(result->verdicts));
}

}  // namespace varn::cli
