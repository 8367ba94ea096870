#pragma once
// The pipeline/ folder: the tracked `.varnpipeline` and what runs it (the steps of one trigger
// over a subject tree, the scratch tree a recorded version is judged in, the trusted verdicts on
// a version). It includes policy/, position/, compare/, tree/, workspace/ and the folders below
// them.
//
// `.varnpipeline`: named steps, each judging one tree (`change` or `main`) with a program (`run`)
// or a built-in text check (`check`), and the owner's approval requirements. A peer writes this
// file, so it never runs by itself, and a file with any bad line is refused whole: a step that
// silently vanished would let a version through unjudged.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/gates.hpp"
#include "varn-work/policy/job_kinds.hpp"

namespace varn::work {

// The file's name, at the working-tree root and in a recorded version.
inline constexpr std::string_view kPipelineFileName = ".varnpipeline";

struct CheckAction {
  std::string check;  // a built-in check's name, resolved when the step runs
  bool operator==(const CheckAction&) const = default;
};
struct RunAction {
  std::string program;  // always literal, even when it reads "{paths}"
  std::vector<CommandArg> args;
  bool operator==(const RunAction&) const = default;
};
using StepAction = std::variant<CheckAction, RunAction>;

struct PipelineStep {
  std::string name;
  StepAction action;
  std::uint64_t line = 0;
  Trigger trigger = Trigger::kChange;
  StepKind kind = StepKind::kCheck;  // always agrees with the action
};

// The whole pipeline's approval (no step), or one `change` step's pass.
struct StepRequirement {
  std::optional<std::string> step;
  bool operator==(const StepRequirement&) const = default;
};

struct PipelineLineError {
  std::string text;  // the line, trimmed
  std::string message;
  std::uint64_t line = 0;
};

struct Pipeline {
  std::vector<PipelineStep> steps;  // file order
  std::vector<StepRequirement> requirements;
  // Line errors in line order, then the requirements that name no fitting step.
  std::vector<PipelineLineError> errors;
};

// Never fails: every bad line becomes a PipelineLineError and parsing goes on with the next one.
Pipeline parse_pipeline(std::string_view text);

// `.varnpipeline` at the root. A missing file is the empty pipeline; one that exists and cannot
// be read (not UTF-8 included) is refused, code pipeline_malformed. A file with bad lines is
// returned: refusing it is pipeline_malformed_error's.
std::expected<Pipeline, CliError> load_pipeline(const std::filesystem::path& root);

// None when the pipeline has no bad line; else the pipeline_malformed refusal listing each.
std::optional<CliError> pipeline_malformed_error(const Pipeline& pipeline);

// The first `run` step of the trigger, in file order, passing `{message}` or `{paths}`.
const PipelineStep* pipeline_uses_placeholders(const Pipeline& pipeline, Trigger trigger);

// What the step does, as listings show it: the check's name, or the program and each argument
// joined by single spaces, placeholders as written.
std::string describe_step_action(const PipelineStep& step);

// The steps of the trigger (both triggers when none), and with `only` that one step, in file
// order. Refuses a malformed pipeline first, then an `only` naming no step of the trigger (code
// pipeline_no_such_step).
std::expected<std::vector<const PipelineStep*>, CliError> select_pipeline_step_list(
    const Pipeline& pipeline, std::optional<Trigger> trigger, std::optional<std::string_view> only);

}  // namespace varn::work
