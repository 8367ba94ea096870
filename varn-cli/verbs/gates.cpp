// `varn gates [--phase <finalize|push|land>] [--run] [--porcelain|--json]`: lists the gates this
// checkout declares in `.varn/gates`, or with `--run` runs one phase's gates and reports each
// outcome as data. A listing spawns nothing and always exits 0; a run exits 1 when a gate could
// not be run, else 2 when one refused, else 0. It never skips a gate: it has no --skip-gates.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/policy/gates.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::cli::verbs {

namespace {

using Kind = GateOutcome::Kind;

// Fits the longest name, "unstartable" (11 characters), and equally a refusal with a one-digit
// code, "refused (2)".
constexpr std::size_t kOutcomeWidth = 11;

bool any_row(std::span<const GateRow> rows, Kind kind) {
  return std::any_of(rows.begin(), rows.end(),
                     [kind](const GateRow& row) { return row.outcome.kind == kind; });
}

// The name and porcelain mark of each outcome, indexed by kind; a listing row has no name.
struct OutcomeLabel {
  std::string_view name;
  // Printed in porcelain only; the human table and the JSON use the name.
  std::string_view mark;
};
// Entries must stand in the order of the `Kind` enumerators, because `label` uses the kind's
// number as the index.
constexpr OutcomeLabel kOutcomeLabels[] = {
    {"passed", "+"}, {"refused", "-"}, {"skipped", "~"}, {"unstartable", "!"}, {"", "."}};

// The index is not range-checked, so a new `Kind` needs its entry in the table before a row can
// carry it.
const OutcomeLabel& label(Kind kind) {
  return kOutcomeLabels[static_cast<std::size_t>(kind)];
}

// The exit code the row reports: 0 for a pass, the code of a refusal that has one.
std::optional<std::int32_t> outcome_exit(const GateOutcome& outcome) {
  if (outcome.kind == Kind::kPassed) return 0;
  // The code is itself optional: a refusal without one gives no exit, just as a skipped or
  // unstartable gate does.
  if (outcome.kind == Kind::kRefused) return outcome.code;
  return std::nullopt;
}

// Holds the finished rows of a listing or a run. The renderers, the note and the exit status all
// read these same rows, so the output mode never affects the exit code.
class GatesOutcome : public Outcome {
 public:
  GatesOutcome(std::vector<GateRow> rows, std::optional<GatePhase> phase, bool ran)
      : rows_(std::move(rows)), phase_(phase), ran_(ran) {}

  std::string render(OutputMode mode) const override {
    switch (mode) {
      case OutputMode::kHuman:
        return render_human();
      case OutputMode::kPorcelain:
        return render_porcelain();
      case OutputMode::kJson:
        return render_json();
    }
    // Reached only if `mode` holds a value outside the three cases; without it the function would
    // run off its end.
    return render_human();
  }

  // Why each gate that never started did not: the rows only say that it did not.
  std::optional<std::string> note() const override {
    std::string lines;
    for (const GateRow& row : rows_) {
      if (row.outcome.kind != Kind::kUnstartable) continue;
      if (!lines.empty()) lines += '\n';
      lines +=
          fmt::format("gate '{}' never started ({}): {}", row.name, row.outcome.text, row.command);
    }
    // No note at all, rather than an empty one, when every gate could start.
    if (lines.empty()) return std::nullopt;
    return lines;
  }

  // An unstartable gate outranks a refusal: with one of each, the status is 1, not 2. Skipped
  // gates do not raise it.
  std::uint8_t exit_status() const override {
    if (any_row(rows_, Kind::kUnstartable)) return 1;
    if (any_row(rows_, Kind::kRefused)) return 2;
    return 0;
  }

 private:
  std::string render_human() const {
    if (rows_.empty()) {
      const std::string clause =
          phase_ ? fmt::format(" for `{}`", gate_phase_name(*phase_)) : std::string();
      return fmt::format(
          "no gates declared{} — `.varn/gates` declares them, one per line:\n  <name> <{}> "
          "<honored|required> <command…>\n",
          clause, phase_names_bar());
    }
    // The starting widths are the lengths of the headings "gate", "phase" and "break-glass", so a
    // column never gets narrower than its heading.
    std::size_t gate_width = 4;
    std::size_t phase_width = 5;
    std::size_t posture_width = 11;
    for (const GateRow& row : rows_) {
      gate_width = std::max(gate_width, char_count(row.name));
      phase_width = std::max(phase_width, gate_phase_name(row.phase).size());
      posture_width = std::max(posture_width, gate_posture_name(row.posture).size());
    }
    // Lays out the heading and the rows alike, which keeps them aligned. An absent outcome drops
    // that column entirely, and the command comes last and unpadded because its length is open.
    const auto line = [&](std::string_view gate, std::string_view phase, std::string_view posture,
                          std::optional<std::string_view> outcome, std::string_view command) {
      std::string text = pad_right(gate, gate_width) + "  " + pad_right(phase, phase_width) + "  " +
                         pad_right(posture, posture_width);
      if (outcome) text += "  " + pad_right(*outcome, kOutcomeWidth);
      text += "  ";
      text += command;
      text += '\n';
      return text;
    };
    std::string text =
        line("gate", "phase", "break-glass",
             ran_ ? std::optional<std::string_view>("outcome") : std::nullopt, "command");
    for (const GateRow& row : rows_) {
      // Stays empty for a listing. `line` receives a view into this string, which lives until the
      // row has been added.
      std::optional<std::string> outcome;
      if (ran_) {
        // A refusal with code 2 shows as "refused (2)", one without a code as plain "refused".
        outcome = row.outcome.kind == Kind::kRefused && row.outcome.code
                      ? fmt::format("{} ({})", label(row.outcome.kind).name, *row.outcome.code)
                      : std::string(label(row.outcome.kind).name);
      }
      text += line(row.name, gate_phase_name(row.phase), gate_posture_name(row.posture), outcome,
                   row.command);
    }
    // Tests the kinds in the same order as `exit_status`, and the 1 and 2 printed here are written
    // out separately, so a change to either place must be made in both.
    if (ran_ && any_row(rows_, Kind::kUnstartable)) {
      text += fmt::format(
          "\na gate could not be run, so this exits {}, the code a varn error exits with.\n", 1);
    } else if (ran_ && any_row(rows_, Kind::kRefused)) {
      text += fmt::format("\na gate refused, so this exits {}.\n", 2);
    }
    return text;
  }

  std::string render_porcelain() const {
    std::string text;
    for (const GateRow& row : rows_) {
      const auto exit = outcome_exit(row.outcome);
      // The command goes last because it may contain spaces: a reader takes the first five fields
      // and keeps the rest whole. A missing exit is written "-" so that the field count holds.
      text += fmt::format("{} {} {} {} {} {}\n", label(row.outcome.kind).mark, row.name,
                          gate_phase_name(row.phase), gate_posture_name(row.posture),
                          exit ? std::to_string(*exit) : std::string("-"), row.command);
    }
    return text;
  }

  std::string render_json() const {
    // The start text leaves the object open with a member already in it, which is why each key
    // below begins with a comma and the closing brace is added at the end.
    std::string out = json_document_start();
    out += ",\"phase\":";
    if (phase_) {
      write_json_string(gate_phase_name(*phase_), out);
    } else {
      out += "null";
    }
    out += ",\"ran\":";
    write_json_bool(ran_, out);
    out += ",\"gates\":[";
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const GateRow& row = rows_[i];
      if (i > 0) out += ',';
      out += "{\"name\":";
      write_json_string(row.name, out);
      out += ",\"phase\":";
      write_json_string(gate_phase_name(row.phase), out);
      out += ",\"break_glass\":";
      write_json_string(gate_posture_name(row.posture), out);
      out += ",\"command\":";
      write_json_string(row.command, out);
      out += ",\"outcome\":";
      // A gate that was not run has an empty name in the label table, so it is written as null
      // instead of "".
      if (row.outcome.kind == Kind::kNotRun) {
        out += "null";
      } else {
        write_json_string(label(row.outcome.kind).name, out);
      }
      out += ",\"exit\":";
      const auto exit = outcome_exit(row.outcome);
      out += exit ? std::to_string(*exit) : std::string("null");
      out += '}';
    }
    out += "]}\n";
    return out;
  }

  std::vector<GateRow> rows_;
  // Empty only for a listing without `--phase`; a run always has one.
  std::optional<GatePhase> phase_;
  bool ran_;
};

}  // namespace

VerbResult run_gates(const VerbArgs& args) {
  auto phase_word = args.checked_flag_value("--phase");
  if (!phase_word) return std::unexpected(std::move(phase_word.error()));
  std::optional<GatePhase> phase;
  if (*phase_word) {
    // An unknown phase word is refused before the repository is opened.
    phase = parse_gate_phase(**phase_word);
    if (!phase) {
      return std::unexpected(cli_error(
          fmt::format("--phase {}: a gate runs at {}", **phase_word, phase_choices_text()),
          "bad_flag_value"));
    }
  }
  const bool run = args.has_flag("--run");

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto file = load_gates(gates_file_path(workspace->layout));
  if (!file) return std::unexpected(std::move(file.error()));

  // A listing returns here, before any spawner exists. Its phase is optional and is passed on to
  // `list_gate_rows`.
  if (!run) {
    auto rows = list_gate_rows(*file, phase);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::make_unique<GatesOutcome>(std::move(*rows), phase, false);
  }
  // Checked after the gates file has loaded, so an error from the repository or that file is
  // reported ahead of the missing phase.
  if (!phase) {
    return std::unexpected(cli_error(
        fmt::format("`varn gates --run` needs `--phase <{}>` — a gate belongs to one commitment, "
                    "and running them all together would mean nothing",
                    phase_names_bar()),
        "bad_flag_value"));
  }
  // The subject is gathered whole, before the file's bad lines are reported, whenever a gate of
  // the phase names either placeholder.
  GateSubject subject;
  // When no gate of the phase uses a placeholder, the input tree is not gathered and the subject
  // stays default-constructed.
  if (phase_uses_placeholders(*file, *phase)) {
    auto gathered = gate_input_tree(*workspace);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    subject = std::move(*gathered);
  }
  const OsSpawner spawner;
  auto rows = run_phase_rows(*file, *phase, spawner, workspace->root, false, subject);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::make_unique<GatesOutcome>(std::move(*rows), phase, true);
}

}  // namespace varn::cli::verbs
