/*
 * Turns pipeline text into steps, requirements and line errors, then picks steps out of the
 * result. Parsing walks the lines once, holding step requirements back until all steps are known,
 * and resolves them afterwards. Bad lines are collected in the Pipeline beside the good steps, so
 * a caller that reads the steps directly must first ask pipeline_malformed_error;
 * select_pipeline_step_list does so itself. Step pointers handed out point into the caller's
 * Pipeline and last only while its steps vector is unchanged.
 */
#include "varn-work/pipeline/pipeline_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "varn-codec/plain_text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kPipelineBom = "\xEF\xBB\xBF";
constexpr std::string_view kRequireWord = "require";
constexpr std::string_view kApprovalWord = "approval";

// A requirement naming a step, resolved once every step is known.
struct PendingRequirement {
  // The trimmed line, kept so that a refusal made after the loop can still quote it.
  std::string text;
  std::string step;
  std::uint64_t line = 0;
};

// Words are rejoined with single spaces, so a quoted tail may differ from the file in its spacing.
std::string joined_words(std::span<const std::string_view> words) {
  std::string text;
  for (const std::string_view word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// The step a step line declares, or its first problem.
std::expected<PipelineStep, std::string> parse_pipeline_step_line(
    std::span<const std::string_view> words, const std::set<std::string, std::less<>>& names) {
  // Must stay first, because words[0] to words[3] are read below without another check. The checks
  // run in a fixed order and the first failure is the one reported: `y later never true` names
  // only the trigger.
  if (words.size() < 4)
    return std::unexpected("a step is a name, a trigger, a kind and what to run or check");
  const auto trigger = parse_trigger(words[1]);
  if (!trigger) {
    return std::unexpected(fmt::format(
        "the trigger must be {} — the tree a step judges, never the moment (ADR 0091 §6); `{}` is "
        "neither",
        trigger_choices_text(), words[1]));
  }
  const auto kind = parse_step_kind(words[2]);
  if (!kind) {
    return std::unexpected(
        fmt::format("the kind must be {}; `{}` is neither", kind_choices_text(), words[2]));
  }
  if (words[0] == kApprovalWord) {
    return std::unexpected(
        "`approval` is reserved — `require approval` names the owner's sign-off, so no step may "
        "share the word");
  }
  // The caller adds a name only after its line parsed, so a name on a refused line is still free
  // for a later line.
  if (names.contains(words[0])) {
    return std::unexpected("that name is already declared, and a refusal names one step");
  }
  // The action and the line are provisional: the branches below set the action, and parse_pipeline
  // fills in the line number.
  PipelineStep step{.name = std::string(words[0]),
                    .action = CheckAction{},
                    .line = 0,
                    .trigger = *trigger,
                    .kind = *kind};
  // Each branch must store the alternative that matches the kind, since readers look at either of
  // the two.
  if (*kind == StepKind::kCheck) {
    if (words.size() > 4) {
      return std::unexpected(fmt::format("a `check` is one word, the gate's name; `{}` followed it",
                                         joined_words(words.subspan(4))));
    }
    if (parse_command_arg(words[3]).kind != CommandArg::Kind::kLiteral) {
      return std::unexpected("a `check` is a gate's name, not a placeholder");
    }
    step.action = CheckAction{std::string(words[3])};
    return step;
  }
  // The program word skips parse_command_arg, so only words from the fifth on can become
  // placeholders.
  RunAction run{.program = std::string(words[3]), .args = {}};
  for (const std::string_view word : words.subspan(4)) run.args.push_back(parse_command_arg(word));
  step.action = std::move(run);
  return step;
}

}  // namespace

Pipeline parse_pipeline(std::string_view text) {
  Pipeline pipeline;
  std::set<std::string, std::less<>> names;
  std::vector<PendingRequirement> pending;
  bool approval = false;
  // Dropped before the loop so that the mark is not read as part of the first line.
  if (text.starts_with(kPipelineBom)) text.remove_prefix(kPipelineBom.size());
  const auto refuse = [&pipeline](std::string line, std::string message, std::uint64_t number) {
    pipeline.errors.push_back(
        {.text = std::move(line), .message = std::move(message), .line = number});
  };
  std::size_t pos = 0;
  std::uint64_t number = 0;
  // The loop ends only because next_line moves pos past the line it returns.
  while (pos < text.size()) {
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    // Counted before the skip below, so blank and comment lines keep the numbers equal to those an
    // editor shows.
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    // A NUL cannot reach a program's argument intact, and other control characters would show the
    // operator a line that is not the one the file holds.
    if (needs_caging(line)) {
      refuse(shown_declared_line(line), "a step line holds a control character", number);
      continue;
    }
    const std::vector<std::string_view> words = codec::split_white_space(line);
    // Tested before step parsing, so no step can be called `require`: `require change run x` is
    // refused as a requirement of four words.
    if (words.front() == kRequireWord) {
      if (words.size() != 2) {
        refuse(std::string(line),
               "a requirement is `require <step>` or `require approval` — two words", number);
      } else if (words[1] == kApprovalWord) {
        if (approval) {
          refuse(std::string(line), "the approval is already required", number);
        } else {
          approval = true;
          // An entry without a step stands for the approval. It is added at once while named steps
          // wait, so it comes first in the list even when `require lint` stands above it in the
          // file.
          pipeline.requirements.push_back({});
        }
      } else {
        pending.push_back({std::string(line), std::string(words[1]), number});
      }
      continue;
    }
    auto step = parse_pipeline_step_line(words, names);
    if (!step) {
      refuse(std::string(line), std::move(step.error()), number);
      continue;
    }
    step->line = number;
    // The name is copied into the set before the step is moved from on the next line.
    names.insert(step->name);
    pipeline.steps.push_back(std::move(*step));
  }

  // Keys and pointers refer into pipeline.steps, so nothing may be added to that vector from here
  // on. Names are unique by now, so emplace drops no step.
  std::map<std::string_view, const PipelineStep*> by_name;
  for (const PipelineStep& step : pipeline.steps) by_name.emplace(step.name, &step);
  std::set<std::string, std::less<>> required;
  for (PendingRequirement& requirement : pending) {
    const auto found = by_name.find(requirement.step);
    if (found == by_name.end()) {
      refuse(std::move(requirement.text),
             fmt::format("no step is named `{}`, so nothing can satisfy it", requirement.step),
             requirement.line);
    } else if (found->second->trigger == Trigger::kMain) {
      refuse(std::move(requirement.text),
             fmt::format("`{}` runs on `{}`, after a land — only an `on change` step can gate one, "
                         "because its pass has to exist before the land decides",
                         requirement.step, trigger_name(Trigger::kMain)),
             requirement.line);
    } else if (!required.insert(requirement.step).second) {
      // Only a name that passed both checks above is recorded, so `require ghost` written twice
      // gives two unknown-step errors and no duplicate error. insert copies the name, which leaves
      // it intact for the move below.
      refuse(std::move(requirement.text), "that step is already required", requirement.line);
    } else {
      pipeline.requirements.push_back({std::move(requirement.step)});
    }
  }
  return pipeline;
}

std::expected<Pipeline, CliError> load_pipeline(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kPipelineFileName;
  const auto unreadable = [](const std::string& why) {
    return std::unexpected(
        cli_error(fmt::format("`{}` exists and could not be read: {}", kPipelineFileName, why),
                  "pipeline_malformed"));
  };
  auto bytes = read_declared_file(path);
  if (!bytes) return unreadable(bytes.error().message());
  // The outer result tells a failed read from a good one, the inner one tells whether there is a
  // file at all.
  if (!*bytes) return Pipeline{};
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  // Checked over the whole file before parsing, so one bad byte refuses everything without line
  // errors.
  if (!codec::is_valid_utf8(text)) return unreadable("it is not UTF-8 text");
  return parse_pipeline(text);
}

std::optional<CliError> pipeline_malformed_error(const Pipeline& pipeline) {
  if (pipeline.errors.empty()) return std::nullopt;
  std::string message =
      fmt::format("`{}` holds a line that is not a step, so no step ran:\n", kPipelineFileName);
  for (const PipelineLineError& error : pipeline.errors) {
    message += fmt::format("  line {}: {} — {}\n", error.line, error.message, error.text);
  }
  message += "  a declared check that cannot be read is not a check — fix the line or delete it";
  return cli_error(std::move(message), "pipeline_malformed");
}

// Returns null when no step matches. A check step holds no RunAction, so get_if passes over it.
const PipelineStep* pipeline_uses_placeholders(const Pipeline& pipeline, Trigger trigger) {
  for (const PipelineStep& step : pipeline.steps) {
    if (step.trigger != trigger) continue;
    const auto* run = std::get_if<RunAction>(&step.action);
    if (run != nullptr && args_use_placeholders(run->args)) return &step;
  }
  return nullptr;
}

std::string describe_step_action(const PipelineStep& step) {
  if (const auto* check = std::get_if<CheckAction>(&step.action)) return check->check;
  const auto& run = std::get<RunAction>(step.action);
  return command_text(run.program, run.args);
}

std::expected<std::vector<const PipelineStep*>, CliError> select_pipeline_step_list(
    const Pipeline& pipeline, std::optional<Trigger> trigger,
    std::optional<std::string_view> only) {
  // Comes before any filtering, so a broken file is refused even when the wanted step itself
  // parsed.
  if (auto malformed = pipeline_malformed_error(pipeline)) return std::unexpected(*malformed);
  std::vector<const PipelineStep*> selected;
  for (const PipelineStep& step : pipeline.steps) {
    if (trigger && step.trigger != *trigger) continue;
    if (only && step.name != *only) continue;
    selected.push_back(&step);
  }
  // An empty selection is an error only when a name was asked for; a trigger without steps gives
  // an empty list.
  if (only && selected.empty()) {
    // Only a run names one step, and a run always has its trigger.
    const Trigger on = trigger.value_or(Trigger::kChange);
    std::string declared;
    for (const PipelineStep& step : pipeline.steps) {
      if (step.trigger != on) continue;
      if (!declared.empty()) declared += ", ";
      declared += step.name;
    }
    return std::unexpected(
        cli_error(fmt::format("no step named `{}` runs on `{}`; declared there: {}", *only,
                              trigger_name(on), declared.empty() ? std::string("none") : declared),
                  "pipeline_no_such_step"));
  }
  return selected;
}

}  // namespace varn::work
