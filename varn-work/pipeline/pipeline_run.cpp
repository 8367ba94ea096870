/*
 * Turns the selected steps of a parsed pipeline into rows. The listing, the terminal run and the
 * runner's run all begin with select_pipeline_step_list and return its error before touching a
 * step. Both runs then pass each step to run_pipeline_step, which sends it to the in-process check
 * or to the program path, and they keep one WalkCache alive across their loop. A step that fails
 * or cannot start becomes an outcome in its own row rather than an error of the whole call, so the
 * steps after it still run.
 */
#include "varn-work/pipeline/pipeline_run.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "varn-hygiene/landing_checks.hpp"

namespace varn::work {

namespace {

using OutcomeKind = StepOutcome::Kind;

StepOutcome unstartable_step(std::string reason) {
  return {.kind = OutcomeKind::kUnstartable, .code = std::nullopt, .reason = std::move(reason)};
}

// The finding is returned twice, as the outcome's reason and as the output, whether or not the
// caller captures. A check that gives no verdict leaves the switch and counts as unstartable, not
// as failed.
std::pair<StepOutcome, std::string> run_check_step(const CheckAction& action,
                                                   const std::filesystem::path& root,
                                                   WalkCache& walk) {
  hygiene::CheckRun run = hygiene::run_corpus_check(action.check, root, walk);
  switch (run.result) {
    case hygiene::CheckRun::Result::kPassed:
      return {StepOutcome{.kind = OutcomeKind::kPassed, .code = std::nullopt, .reason = {}}, {}};
    case hygiene::CheckRun::Result::kFailed:
      return {StepOutcome{.kind = OutcomeKind::kFailed, .code = std::nullopt, .reason = run.text},
              run.text};
    case hygiene::CheckRun::Result::kUnknown:
      break;
  }
  return {unstartable_step(run.text), run.text};
}

// The exit code is kept only for a refusal. An empty code is passed on as it is, which is how a
// killed child stays distinct from one that exited with a number.
StepOutcome ended_step(bool success, std::optional<std::int32_t> code) {
  if (success) return {.kind = OutcomeKind::kPassed, .code = std::nullopt, .reason = {}};
  return {.kind = OutcomeKind::kRefused, .code = code, .reason = {}};
}

std::pair<StepOutcome, std::string> run_program_step(const RunAction& action,
                                                     const std::filesystem::path& root,
                                                     const GateSubject& subject,
                                                     const Spawner& spawner, bool capture) {
  // The message file the command may hold goes with it, when this returns.
  auto command = build_gate_command(action.program, action.args, root, subject);
  if (!command) {
    std::string reason = std::move(command.error());
    // The output copy has to be made before the reason is moved into the outcome on the next line.
    std::string output = capture ? reason : std::string();
    return {unstartable_step(std::move(reason)), std::move(output)};
  }
  // Without capture the child writes straight to the terminal, so the output half of the pair
  // stays empty, even when the spawn fails; the reason still reaches the row.
  if (!capture) {
    auto status = spawner.run_inherited(command->spec);
    if (!status) return {unstartable_step(std::move(status.error())), {}};
    return {ended_step(status->success, status->code), {}};
  }
  auto output = spawner.spawn_piped(command->spec);
  if (!output) {
    std::string reason = std::move(output.error());
    return {unstartable_step(reason), reason};
  }
  // The streams are joined end to end, not interleaved as they were written: "out\n" and "err\n"
  // give "out\nerr\n".
  return {ended_step(output->success, output->code), output->stdout + output->stderr};
}

}  // namespace

PipelineRow pipeline_row(const PipelineStep& step, StepOutcome outcome) {
  return {.name = step.name,
          .what = describe_step_action(step),
          .outcome = std::move(outcome),
          .trigger = step.trigger,
          .kind = step.kind};
}

std::expected<std::vector<PipelineRow>, CliError> list_pipeline_steps(
    const Pipeline& pipeline, std::optional<Trigger> trigger) {
  auto steps = select_pipeline_step_list(pipeline, trigger, std::nullopt);
  if (!steps) return std::unexpected(std::move(steps.error()));
  std::vector<PipelineRow> rows;
  rows.reserve(steps->size());
  // A default StepOutcome has the kind kNotRun, which marks the row as listed only.
  for (const PipelineStep* step : *steps) rows.push_back(pipeline_row(*step, StepOutcome{}));
  return rows;
}

std::pair<StepOutcome, std::string> run_pipeline_step(const PipelineStep& step,
                                                      const std::filesystem::path& root,
                                                      const GateSubject& subject,
                                                      const Spawner& spawner, WalkCache& walk,
                                                      bool capture) {
  if (const auto* check = std::get_if<CheckAction>(&step.action)) {
    return run_check_step(*check, root, walk);
  }
  // std::get throws if the action holds neither alternative, so a new kind of action needs its own
  // branch above.
  return run_program_step(std::get<RunAction>(step.action), root, subject, spawner, capture);
}

std::expected<std::vector<PipelineRow>, CliError> select_pipeline_steps(
    const Pipeline& pipeline, Trigger trigger, std::optional<std::string_view> only,
    const std::filesystem::path& root, const GateSubject& subject, const Spawner& spawner) {
  auto steps = select_pipeline_step_list(pipeline, trigger, only);
  if (!steps) return std::unexpected(std::move(steps.error()));
  // Lives for the whole loop: once a check step has filled it, later checks do not see files that
  // a program step writes in between.
  WalkCache walk;
  std::vector<PipelineRow> rows;
  rows.reserve(steps->size());
  for (const PipelineStep* step : *steps) {
    auto [outcome, output] = run_pipeline_step(*step, root, subject, spawner, walk, false);
    rows.push_back(pipeline_row(*step, std::move(outcome)));
  }
  return rows;
}

std::expected<std::vector<RunnerStepRow>, CliError> run_pipeline_for_runner(
    const Pipeline& pipeline, Trigger trigger, StepKind kind, const std::filesystem::path& root,
    const GateSubject& subject, const Spawner& spawner) {
  auto steps = select_pipeline_step_list(pipeline, trigger, std::nullopt);
  if (!steps) return std::unexpected(std::move(steps.error()));
  WalkCache walk;
  std::vector<RunnerStepRow> rows;
  for (const PipelineStep* step : *steps) {
    // Skipped only after selection, so a malformed pipeline is refused even when it has no step of
    // this kind.
    if (step->kind != kind) continue;
    const auto started = std::chrono::steady_clock::now();
    auto [outcome, output] = run_pipeline_step(*step, root, subject, spawner, walk, true);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    // Clamped at zero before the cast, since a negative count would turn into a huge unsigned one.
    // For example, 1,500,000,000 ns is stored as 1 second and 500,000,000 nanos; the remainder
    // stays below a billion and so fits 32 bits.
    const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
    rows.push_back({.row = pipeline_row(*step, std::move(outcome)),
                    .output = std::move(output),
                    .seconds = whole / 1'000'000'000,
                    .nanos = static_cast<std::uint32_t>(whole % 1'000'000'000)});
  }
  return rows;
}

std::uint8_t pipeline_exit_status(const PipelineResult& result) {
  if (!result.ran) return 0;
  const auto any = [&result](OutcomeKind kind) {
    return std::ranges::any_of(result.rows,
                               [kind](const PipelineRow& row) { return row.outcome.kind == kind; });
  };
  // Tested first so that it outranks the others: one refused and one unstartable row give 1, not
  // 2.
  if (any(OutcomeKind::kUnstartable)) return 1;
  if (any(OutcomeKind::kRefused) || any(OutcomeKind::kFailed)) return 2;
  return 0;
}

}  // namespace varn::work
