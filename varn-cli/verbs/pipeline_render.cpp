/*
 * Turns what `varn pipeline` found into text: the steps of a listing or a run, and the signed
 * verdicts on one version, each as a table for people, as space-separated rows or as one JSON
 * document. The two render functions pick the shape by output mode and work only from the result
 * handed to them. Step outcomes take their marks and names from one label table, so the shapes
 * agree on them. Signers go through verdict_signers before they are printed, so the counts and
 * lists hold no repeats.
 */
#include "varn-cli/verbs/pipeline_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "varn-cli/json.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::cli {

namespace {

using OutcomeKind = StepOutcome::Kind;

// Wide enough for `unstartable` (11 characters) and for a refusal with a two-digit code, `refused
// (12)`, which fills it exactly. A longer one such as `refused (127)` overflows and shifts the
// rest of its own row.
constexpr std::size_t kPipelineOutcomeWidth = 12;

// The mark and the names of each outcome, indexed by kind; a listing row has no outcome name.
struct StepOutcomeLabel {
  std::string_view mark;
  std::string_view name;
};
// The order must follow StepOutcome::Kind, because step_label uses the enum's value as the index.
// A refusal and a failure share the mark `-`, so the mark alone does not tell them apart.
constexpr std::array<StepOutcomeLabel, 5> kStepOutcomeLabels{{
    {"+", "passed"},
    {"-", "refused"},
    {"!", "unstartable"},
    {"-", "failed"},
    {".", ""},
}};

// The index is not checked, so a new kind needs its row in the table before it can be rendered.
const StepOutcomeLabel& step_label(OutcomeKind kind) {
  return kStepOutcomeLabels[static_cast<std::size_t>(kind)];
}

// The exit code a row reports: 0 for a pass, the code of a refusal that has one.
std::optional<std::int32_t> step_exit(const StepOutcome& outcome) {
  if (outcome.kind == OutcomeKind::kPassed) return 0;
  // The code may itself be empty, as for a program killed without one; the row then reports no
  // exit, like a failed or unstartable step.
  if (outcome.kind == OutcomeKind::kRefused) return outcome.code;
  return std::nullopt;
}

// A refusal with code 3 reads `refused (3)`; one without a code falls through to the bare label.
std::string step_human_outcome(const StepOutcome& outcome) {
  if (outcome.kind == OutcomeKind::kNotRun) return "-";
  if (outcome.kind == OutcomeKind::kRefused && outcome.code) {
    return fmt::format("refused ({})", *outcome.code);
  }
  return std::string(step_label(outcome.kind).name);
}

bool any_step(const PipelineResult& result, OutcomeKind kind) {
  return std::ranges::any_of(result.rows,
                             [kind](const PipelineRow& row) { return row.outcome.kind == kind; });
}

std::string render_rows_human(const PipelineResult& result) {
  // Returns before the subject line, so a run over a version with no steps does not name that
  // version here; the JSON shape still does.
  if (result.rows.empty()) {
    const std::string clause =
        result.trigger ? fmt::format(" for `{}`", trigger_name(*result.trigger)) : std::string();
    return fmt::format(
        "no steps declared{} — `{}` declares them, one per line:\n  <name> <{}> <{}|{}> "
        "<what…>\n",
        clause, kPipelineFileName, trigger_names_bar(), step_kind_name(StepKind::kCheck),
        step_kind_name(StepKind::kRun));
  }
  std::string text;
  if (result.subject.version) {
    text += fmt::format("subject: version {}\n", codec::hex_encode(result.subject.version->span()));
  }
  // The starting widths are the lengths of the headings `step`, `on` and `kind`, so a column never
  // gets narrower than its title.
  std::size_t step_width = 4;
  std::size_t on_width = 2;
  std::size_t kind_width = 4;
  for (const PipelineRow& row : result.rows) {
    // Step names are free text, so they are measured with char_count; trigger and kind names are
    // plain ASCII words, where the byte length is enough.
    step_width = std::max(step_width, char_count(row.name));
    on_width = std::max(on_width, trigger_name(row.trigger).size());
    kind_width = std::max(kind_width, step_kind_name(row.kind).size());
  }
  // Heading and rows share this one layout, so they stay aligned. A listing drops the outcome
  // column altogether, and `what` comes last without padding, so its length moves nothing else.
  const auto line = [&](std::string_view step, std::string_view on, std::string_view kind,
                        std::string_view outcome, std::string_view what) {
    std::string out = pad_right(step, step_width) + "  " + pad_right(on, on_width) + "  " +
                      pad_right(kind, kind_width) + "  ";
    if (result.ran) out += pad_right(outcome, kPipelineOutcomeWidth) + "  ";
    out += what;
    out += '\n';
    return out;
  };
  text += line("step", "on", "kind", "outcome", "what");
  for (const PipelineRow& row : result.rows) {
    text += line(row.name, trigger_name(row.trigger), step_kind_name(row.kind),
                 step_human_outcome(row.outcome), row.what);
  }
  // An unstartable step outranks a refusal: with both in one run only the exit 1 sentence appears.
  // The numbers are literals, while PipelineOutcome takes the real status from
  // pipeline_exit_status, so the two have to change together.
  if (result.ran && any_step(result, OutcomeKind::kUnstartable)) {
    text += fmt::format(
        "a step could not be run (a program that never started, or a check no varn-native check "
        "is named for), so this exits {}\n",
        1);
  } else if (result.ran &&
             (any_step(result, OutcomeKind::kRefused) || any_step(result, OutcomeKind::kFailed))) {
    text += fmt::format("a step refused, so this exits {}\n", 2);
  }
  return text;
}

// One row per step with no heading, so no steps give an empty string. `what` is the last field
// because it can hold spaces.
std::string render_rows_porcelain(const PipelineResult& result) {
  std::string text;
  for (const PipelineRow& row : result.rows) {
    const auto exit = step_exit(row.outcome);
    text += fmt::format("{} {} {} {} {} {}\n", step_label(row.outcome.kind).mark, row.name,
                        trigger_name(row.trigger), step_kind_name(row.kind),
                        exit ? std::to_string(*exit) : std::string("-"), row.what);
  }
  return text;
}

std::string render_rows_json(const PipelineResult& result) {
  // The document start already holds a first member, so each key added here leads with its own
  // comma.
  std::string out = json_document_start();
  out += ",\"on\":";
  if (result.trigger) {
    write_json_string(trigger_name(*result.trigger), out);
  } else {
    out += "null";
  }
  out += ",\"ran\":";
  write_json_bool(result.ran, out);
  out += ",\"subject\":{\"kind\":";
  if (result.subject.version) {
    out += "\"version\",\"version\":";
    write_json_hex32(result.subject.version->span(), out);
  } else {
    // The `version` key is written for a working tree too, as null, so readers find the same keys
    // in both cases.
    out += "\"working-tree\",\"version\":null";
  }
  out += "},\"steps\":[";
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    const PipelineRow& row = result.rows[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    write_json_string(row.name, out);
    out += ",\"on\":";
    write_json_string(trigger_name(row.trigger), out);
    out += ",\"kind\":";
    write_json_string(step_kind_name(row.kind), out);
    out += ",\"what\":";
    write_json_string(row.what, out);
    out += ",\"outcome\":";
    // The label of a step that did not run is empty, so null is written in place of an empty
    // string.
    if (row.outcome.kind == OutcomeKind::kNotRun) {
      out += "null";
    } else {
      write_json_string(step_label(row.outcome.kind).name, out);
    }
    out += ",\"exit\":";
    const auto exit = step_exit(row.outcome);
    out += exit ? std::to_string(*exit) : std::string("null");
    out += '}';
  }
  out += "]}\n";
  return out;
}

// The four passes, in the order every shape shows them.
constexpr std::array<std::pair<Trigger, StepKind>, 4> kStatusPasses{{
    {Trigger::kChange, StepKind::kCheck},
    {Trigger::kChange, StepKind::kRun},
    {Trigger::kMain, StepKind::kCheck},
    {Trigger::kMain, StepKind::kRun},
}};

std::string joined_signers(const std::vector<std::string>& signers, std::string_view separator) {
  std::string text;
  for (const std::string& signer : signers) {
    // Testing the text instead of an index works because a signer is a hex string and so not
    // empty.
    if (!text.empty()) text += separator;
    text += signer;
  }
  return text;
}

// The dash keeps the field count of a porcelain row fixed when nobody signed.
std::string signers_or_dash(const std::vector<std::string>& signers) {
  return signers.empty() ? std::string("-") : joined_signers(signers, ",");
}

// Signers are quoted without escaping, which holds for the hex digits verdict_signers returns;
// other text would have to go through write_json_string.
void write_json_signers(const std::vector<std::string>& signers, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < signers.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += signers[i];
    out += '"';
  }
  out += ']';
}

}  // namespace

std::string render_pipeline_rows(const PipelineResult& result, OutputMode mode) {
  switch (mode) {
    case OutputMode::kPorcelain:
      return render_rows_porcelain(result);
    case OutputMode::kJson:
      return render_rows_json(result);
    case OutputMode::kHuman:
      break;
  }
  // Reached by the human mode, which breaks out of the switch.
  return render_rows_human(result);
}

std::vector<std::string> verdict_signers(const PipelineStatus& status, std::string_view name) {
  std::vector<std::string> signers;
  for (const PipelineVerdict& verdict : status.verdicts) {
    if (verdict.role == name) signers.push_back(codec::hex_encode(verdict.signer.span()));
  }
  // Sorting has to come first, since std::unique drops only neighbouring repeats: `ee, 11, ee`
  // becomes `11, ee, ee` and then `11, ee`.
  std::ranges::sort(signers);
  signers.erase(std::unique(signers.begin(), signers.end()), signers.end());
  return signers;
}

std::string render_pipeline_status(const PipelineStatus& status, OutputMode mode) {
  const std::string version = codec::hex_encode(status.version.span());
  const std::vector<std::string> approvers = verdict_signers(status, kApproveVerdict);
  std::string out;
  switch (mode) {
    case OutputMode::kHuman:
      out = fmt::format("version {}\n", version);
      for (const auto& [trigger, kind] : kStatusPasses) {
        const auto signers = verdict_signers(status, verdict_name(trigger, kind));
        // The widths are one more than `change` and `check`, which with the space that follows
        // leaves a two-space gap.
        out += fmt::format("  {:<7} {:<6} {}\n", trigger_name(trigger), step_kind_name(kind),
                           signers.empty() ? std::string("no pass signed by a trusted key")
                                           : "passed — signed by " + joined_signers(signers, ", "));
      }
      // People see an approval line only when someone approved, while the porcelain `A` row is
      // printed even for none, as `A 0 -`.
      if (!approvers.empty()) out += "  approved by " + joined_signers(approvers, ", ") + "\n";
      return out;
    case OutputMode::kPorcelain:
      for (const auto& [trigger, kind] : kStatusPasses) {
        const auto signers = verdict_signers(status, verdict_name(trigger, kind));
        out += fmt::format("V {} {} {} {}\n", trigger_name(trigger), step_kind_name(kind),
                           signers.size(), signers_or_dash(signers));
      }
      out += fmt::format("A {} {}\n", approvers.size(), signers_or_dash(approvers));
      return out;
    case OutputMode::kJson:
      break;
  }
  out = json_document_start();
  out += ",\"version\":\"" + version + "\",\"verified\":[";
  // All four passes are written whether signed or not; an empty `attesters` list is how a missing
  // pass shows.
  for (std::size_t i = 0; i < kStatusPasses.size(); ++i) {
    const auto& [trigger, kind] = kStatusPasses[i];
    if (i > 0) out += ',';
    out += "{\"on\":";
    write_json_string(trigger_name(trigger), out);
    out += ",\"kind\":";
    write_json_string(step_kind_name(kind), out);
    out += ",\"attesters\":";
    write_json_signers(verdict_signers(status, verdict_name(trigger, kind)), out);
    out += '}';
  }
  out += "],\"approved\":";
  write_json_signers(approvers, out);
  out += "}\n";
  return out;
}

}  // namespace varn::cli
