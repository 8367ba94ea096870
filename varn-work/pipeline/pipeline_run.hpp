#pragma once
// Listing and running the steps of `.varnpipeline`: one row per step. A `run` step is a program
// started through the spawn seam in the subject tree; a `check` step is a landing check run in
// process over one walk of that tree, shared by every check step of the run. The verb runs with
// the children on the terminal; the runner captures each step's output and times it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-hygiene/landing_walk.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/pipeline/pipeline_file.hpp"
#include "varn-work/policy/gates.hpp"
#include "varn-work/policy/spawn.hpp"

namespace varn::work {

struct StepOutcome {
  enum class Kind : std::uint8_t { kPassed, kRefused, kUnstartable, kFailed, kNotRun };
  Kind kind = Kind::kNotRun;
  std::optional<std::int32_t> code;  // refused: the exit code; none when the child was killed
  std::string reason;                // unstartable: why; failed: the check's finding
};

struct PipelineRow {
  std::string name;
  std::string what;  // describe_step_action
  StepOutcome outcome;
  Trigger trigger = Trigger::kChange;
  StepKind kind = StepKind::kCheck;
};

struct RunnerStepRow {
  PipelineRow row;
  std::string output;  // standard output, then standard error
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// What a run or a listing judged: the working tree, or a recorded version.
struct PipelineSubject {
  std::optional<codec::Oid> version;
};

struct PipelineResult {
  std::vector<PipelineRow> rows;  // file order
  bool ran = false;
  PipelineSubject subject;
  std::optional<Trigger> trigger;  // none: a listing of both triggers
};

// The run's one walk of the subject tree, made by its first check step.
using WalkCache = std::optional<hygiene::LandingWalk>;

// The rows of the trigger's steps (both triggers when none), each not run. Spawns nothing and
// walks nothing; refuses a malformed pipeline.
std::expected<std::vector<PipelineRow>, CliError> list_pipeline_steps(
    const Pipeline& pipeline, std::optional<Trigger> trigger);

// Runs the trigger's steps (only the named one, when given) in the subject root, one after
// another, every one whatever the others answered. Refuses a malformed pipeline, then an `only`
// naming no step of the trigger, before anything runs.
std::expected<std::vector<PipelineRow>, CliError> select_pipeline_steps(
    const Pipeline& pipeline, Trigger trigger, std::optional<std::string_view> only,
    const std::filesystem::path& root, const GateSubject& subject, const Spawner& spawner);

// One step: its outcome and, with capture, its output (a check's finding, a builder's refusal,
// or the program's two streams).
std::pair<StepOutcome, std::string> run_pipeline_step(const PipelineStep& step,
                                                      const std::filesystem::path& root,
                                                      const GateSubject& subject,
                                                      const Spawner& spawner, WalkCache& walk,
                                                      bool capture);

// The runner's judging of a claimed job: each step of the trigger and kind, captured and timed.
std::expected<std::vector<RunnerStepRow>, CliError> run_pipeline_for_runner(
    const Pipeline& pipeline, Trigger trigger, StepKind kind, const std::filesystem::path& root,
    const GateSubject& subject, const Spawner& spawner);

// 0 for a listing; for a run 1 when a step could not run, else 2 when one refused or failed,
// else 0.
std::uint8_t pipeline_exit_status(const PipelineResult& result);

// The row of a pipeline step with the given outcome.
PipelineRow pipeline_row(const PipelineStep& step, StepOutcome outcome);

}  // namespace varn::work
