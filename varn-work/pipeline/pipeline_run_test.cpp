/*
 * Tests the listing, the terminal run, the runner's run and the exit status against a scripted
 * spawner, so no real program is started. Each test parses a small pipeline text, runs it in a
 * scratch directory where a tree is needed, and compares the rows with what the spawner recorded.
 * Check steps are not scripted: they run in process on the files the test wrote into the scratch
 * tree.
 */
#include "varn-work/pipeline/pipeline_run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using RunKind = StepOutcome::Kind;

// Answers each program as told (a pass when not told) and remembers what it was asked to run.
class StepScriptedSpawner : public Spawner {
 public:
  // Both maps are keyed by the program name alone, so two steps that run the same program get the
  // same answer.
  std::map<std::string, std::expected<ProcessStatus, SpawnFailure>> inherited;
  std::map<std::string, CapturedResult> piped;
  // The record is mutable because the overridden spawn methods are const. Calls are recorded
  // before the answer is looked up, so a program that is told to fail to start is counted too.
  mutable std::vector<ProcessSpec> seen;
  mutable std::vector<std::string> modes;

  // Delegates, so a captured run is recorded with the mode "piped" as well.
  CapturedResult run_captured(const ProcessSpec& spec) const override { return spawn_piped(spec); }
  std::expected<ProcessStatus, SpawnFailure> run_inherited(const ProcessSpec& spec) const override {
    seen.push_back(spec);
    modes.push_back("inherited");
    const auto it = inherited.find(spec.program);
    if (it != inherited.end()) return it->second;
    return ProcessStatus{0, true};
  }
  CapturedResult spawn_piped(const ProcessSpec& spec) const override {
    seen.push_back(spec);
    modes.push_back("piped");
    const auto it = piped.find(spec.program);
    if (it != piped.end()) return it->second;
    return ProcessOutput{"", "", 0, true};
  }
  void run_parallel(std::span<const ProcessSpec>, std::size_t, TickDuration,
                    const ProgressCallback&, const CompletionCallback&) const override {}
};

// Leaves out the reason, so that a whole run can be compared as one table; tests check the reason
// texts separately.
struct StepRowView {
  std::string name;
  RunKind kind;
  std::optional<std::int32_t> code;
  bool operator==(const StepRowView&) const = default;
};

std::vector<StepRowView> step_row_views(const std::vector<PipelineRow>& rows) {
  std::vector<StepRowView> out;
  for (const PipelineRow& row : rows) out.push_back({row.name, row.outcome.kind, row.outcome.code});
  return out;
}

// Covers each way a step can end except a failed check. Seven of the eight lines belong to the
// change trigger; `later` is a main step and must not appear in the rows.
TEST(PipelineRun, EachStepRunsAndEndsInItsOwnOutcome) {
  const ScratchDir tree;
  StepScriptedSpawner spawner;
  // No exit code and no success: the row must be refused with an empty code, unlike `three`, which
  // keeps its 3.
  spawner.inherited["killed"] = ProcessStatus{std::nullopt, false, 9};
  spawner.inherited["three"] = ProcessStatus{3, false};
  spawner.inherited["ghost"] = std::unexpected(SpawnFailure("No such file or directory"));
  const Pipeline pipeline = parse_pipeline(
      "ok change run true\n"
      "k change run killed\n"
      "t change run three\n"
      "g change run ghost\n"
      "u change check nope\n"
      "m change run echo {message}\n"
      "later main run true\n"
      "c change check line-ending\n");
  auto rows = select_pipeline_steps(pipeline, Trigger::kChange, std::nullopt, tree.path(),
                                    GateSubject{}, spawner);
  // An unknown check name or a placeholder that cannot be filled spoils only its own step; the run
  // as a whole still succeeds.
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(step_row_views(*rows),
            (std::vector<StepRowView>{{"ok", RunKind::kPassed, std::nullopt},
                                      {"k", RunKind::kRefused, std::nullopt},
                                      {"t", RunKind::kRefused, 3},
                                      {"g", RunKind::kUnstartable, std::nullopt},
                                      {"u", RunKind::kUnstartable, std::nullopt},
                                      {"m", RunKind::kUnstartable, std::nullopt},
                                      {"c", RunKind::kPassed, std::nullopt}}));
  EXPECT_EQ((*rows)[3].outcome.reason, "No such file or directory");
  EXPECT_EQ((*rows)[4].outcome.reason,
            "no varn-native check is named `nope`; the set is `line-ending`, "
            "`runbook-portability`, `doc-link`");
  EXPECT_TRUE((*rows)[5].outcome.reason.starts_with("`{message}` names the message"));
  // Every program ran in the subject tree, with the terminal; the `message` step never started.
  ASSERT_EQ(spawner.seen.size(), 4u);
  for (const ProcessSpec& spec : spawner.seen) EXPECT_EQ(spec.cwd, tree.path());
  EXPECT_EQ(spawner.modes, std::vector<std::string>(4, "inherited"));

  const PipelineResult result{
      .rows = *rows, .ran = true, .subject = {}, .trigger = Trigger::kChange};
  // The rows hold refused and unstartable steps together, and unstartable wins.
  EXPECT_EQ(pipeline_exit_status(result), 1);
}

TEST(PipelineRun, ExitStatusFollowsTheWorstRow) {
  // Builds a result whose rows differ only in their outcome kind, since the exit status depends on
  // nothing else but the ran flag.
  const auto status = [](std::vector<RunKind> kinds, bool ran = true) {
    PipelineResult result{.rows = {}, .ran = ran, .subject = {}, .trigger = std::nullopt};
    for (const RunKind kind : kinds) {
      result.rows.push_back({.name = "s",
                             .what = "w",
                             .outcome = {.kind = kind, .code = std::nullopt, .reason = {}},
                             .trigger = Trigger::kChange,
                             .kind = StepKind::kRun});
    }
    return pipeline_exit_status(result);
  };
  EXPECT_EQ(status({}), 0);
  EXPECT_EQ(status({RunKind::kPassed, RunKind::kPassed}), 0);
  EXPECT_EQ(status({RunKind::kPassed, RunKind::kFailed}), 2);
  EXPECT_EQ(status({RunKind::kRefused, RunKind::kPassed}), 2);
  // The unstartable row comes last here, so the answer cannot depend on row order.
  EXPECT_EQ(status({RunKind::kRefused, RunKind::kUnstartable}), 1);
  EXPECT_EQ(status({RunKind::kNotRun, RunKind::kNotRun}, false), 0);
}

TEST(PipelineRun, TwoCheckStepsOfOneRunWalkTheTreeOnce) {
  const ScratchDir tree;
  tree.write("docs/a.md", "fine\n");
  const Pipeline pipeline = parse_pipeline("first change check line-ending\n");
  const PipelineStep& step = pipeline.steps.front();
  StepScriptedSpawner spawner;
  WalkCache walk;
  auto [before, _] = run_pipeline_step(step, tree.path(), GateSubject{}, spawner, walk, false);
  EXPECT_EQ(before.kind, RunKind::kPassed);
  // The first check step must have filled the cache, or the next step would prove nothing about
  // sharing it.
  ASSERT_TRUE(walk.has_value());
  // What changes on disk after the walk is not seen by the run's later checks.
  tree.write("docs/b.md", "crlf\r\n");
  // Same cache as before: the CRLF file written since then is missing from the walk, so the check
  // still passes.
  auto [again, output] = run_pipeline_step(step, tree.path(), GateSubject{}, spawner, walk, true);
  EXPECT_EQ(again.kind, RunKind::kPassed);
  // A new run walks again, and fails on the file.
  WalkCache fresh;
  auto [after, finding] = run_pipeline_step(step, tree.path(), GateSubject{}, spawner, fresh, true);
  EXPECT_EQ(after.kind, RunKind::kFailed);
  // For a failed check the reason and the output are the same text.
  EXPECT_EQ(after.reason, finding);
  EXPECT_NE(finding.find("  docs/b.md — 1 CRLF line ending(s)\n"), std::string::npos) << finding;
}

// A `{paths}` that is a whole argument becomes one argument per path, while one inside a longer
// argument stays as written. The path "-rf" gets a "./" in front so the program cannot take it for
// an option, and "a b.txt" stays a single argument despite its space.
TEST(PipelineRun, PathsArriveOneArgumentEachAndNeverAsAnOption) {
  const ScratchDir tree;
  StepScriptedSpawner spawner;
  const Pipeline pipeline = parse_pipeline("lint change run lint --x={paths} {paths}\n");
  const GateSubject subject{.message = std::nullopt, .paths = {"-rf", "a b.txt", "dir/c"}};
  auto rows =
      select_pipeline_steps(pipeline, Trigger::kChange, "lint", tree.path(), subject, spawner);
  ASSERT_TRUE(rows);
  ASSERT_EQ(spawner.seen.size(), 1u);
  EXPECT_EQ(spawner.seen[0].args,
            (std::vector<std::string>{"--x={paths}", "./-rf", "a b.txt", "dir/c"}));
}

// Runs the same pipeline twice, once per step kind, to show that the other kind and the other
// trigger are left out.
TEST(PipelineRun, TheRunnerCapturesAndTimesTheStepsOfOneKind) {
  const ScratchDir tree;
  tree.write("docs/bad.md", "x\r\n");
  StepScriptedSpawner spawner;
  spawner.piped["loud"] = ProcessOutput{"out\n", "err\n", 4, false};
  const Pipeline pipeline = parse_pipeline(
      "loud change run loud\n"
      "quiet change run quiet\n"
      "hyg change check line-ending\n"
      "smoke main run loud\n");
  auto runs = run_pipeline_for_runner(pipeline, Trigger::kChange, StepKind::kRun, tree.path(),
                                      GateSubject{}, spawner);
  ASSERT_TRUE(runs);
  // `hyg` is a check and `smoke` belongs to main, which leaves `loud` and `quiet`.
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].row.name, "loud");
  EXPECT_EQ((*runs)[0].row.outcome.kind, RunKind::kRefused);
  EXPECT_EQ((*runs)[0].row.outcome.code, 4);
  EXPECT_EQ((*runs)[0].output, "out\nerr\n");
  EXPECT_LT((*runs)[0].nanos, 1'000'000'000u);
  EXPECT_EQ((*runs)[1].row.outcome.kind, RunKind::kPassed);
  // Nothing may run on the terminal here; only the two program steps were spawned.
  EXPECT_EQ(spawner.modes, std::vector<std::string>(2, "piped"));

  auto checks = run_pipeline_for_runner(pipeline, Trigger::kChange, StepKind::kCheck, tree.path(),
                                        GateSubject{}, spawner);
  ASSERT_TRUE(checks);
  ASSERT_EQ(checks->size(), 1u);
  EXPECT_EQ((*checks)[0].row.outcome.kind, RunKind::kFailed);
  EXPECT_EQ((*checks)[0].output, (*checks)[0].row.outcome.reason);
  EXPECT_TRUE((*checks)[0].output.starts_with("CRLF in tracked text"));

  // A line that does not parse refuses the whole run with an error instead of giving a row.
  auto malformed = run_pipeline_for_runner(parse_pipeline("bad line\n"), Trigger::kChange,
                                           StepKind::kRun, tree.path(), GateSubject{}, spawner);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().code, "pipeline_malformed");
}

// list_pipeline_steps takes neither a spawner nor a root, so it has no means to run a step. The
// unknown check `nope` is listed like any other, because its name is not looked up here.
TEST(PipelineRun, AListingRunsNothing) {
  const Pipeline pipeline = parse_pipeline("a change run false\nb main check nope\n");
  auto rows = list_pipeline_steps(pipeline, std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_EQ(step_row_views(*rows),
            (std::vector<StepRowView>{{"a", RunKind::kNotRun, std::nullopt},
                                      {"b", RunKind::kNotRun, std::nullopt}}));
  EXPECT_EQ((*rows)[1].what, "nope");
  auto main_rows = list_pipeline_steps(pipeline, Trigger::kMain);
  ASSERT_TRUE(main_rows);
  EXPECT_EQ(main_rows->size(), 1u);
}

}  // namespace
}  // namespace varn::work
