/*
 * Takes at most one job from a forge, judges the version it names and posts a verdict. runner_once
 * settles the forge, the owner key and the old scratch trees, then run_job_cycle claims, applies
 * the trust floor, fetches, judges and posts, in that order. The opened files go to a scratch
 * tree, where the pipeline's steps run through RunnerStepSpawner, which narrows each process
 * before the inner spawner starts it. A version that fails its check still gets a verdict, while
 * an interrupt or a failed claim, fetch, seal or post returns an error.
 */
#include "varn-work/runner/job_cycle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-core/clock.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-work/pipeline/pipeline_file.hpp"
#include "varn-work/pipeline/scratch_tree.hpp"
#include "varn-work/policy/interrupt_guard.hpp"
#include "varn-work/runner/fetched_version.hpp"
#include "varn-work/runner/runners_list.hpp"
#include "varn-work/runner/verdict_contents.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// What the judging of a fetched job produced, before the pass and the seal.
struct JobJudgement {
  // Starts as unrunnable, so the early returns that fill in only a report and a log cannot end as
  // a pass.
  net::VerdictResult verdict = net::VerdictResult::kUnrunnable;
  std::string report;
  std::optional<std::string> log;
};

JobJudgement judge_checked_version(const net::RunnerJob& job, CheckedVersion checked,
                                   const Spawner& spawner, const std::filesystem::path& parent,
                                   std::uint64_t now) {
  JobJudgement judged;
  // Without a pipeline file no step runs, so there is no name to keep back.
  const ReportStepNames names = checked.pipeline_visibility
                                    ? report_step_names(*checked.pipeline_visibility, now)
                                    : ReportStepNames::kAsWritten;
  // Only the opened rows are moved out; checked.unopened is still read below for the report and
  // the log.
  const VersionTree tree{.rows = std::move(checked.opened), .unreadable = checked.unopened.size()};
  auto scratch = write_scratch_tree(tree, parent);
  if (!scratch) {
    // The report is posted as it stands, while the log leaves only sealed or stays local, so the
    // error's own message goes to the log and the report keeps to a fixed sentence.
    judged.report = "not run: the version's tree could not be written in a scratch tree\n";
    judged.log = scratch.error().message + "\n";
    return judged;
  }
  // Once stopped, no further step starts; the running one was ended with its group.
  const InterruptibleSpawner interruptible(spawner);
  // A step's spec is confined first and then handed on to the interruptible spawner.
  const RunnerStepSpawner confined(interruptible);
  std::expected<std::vector<RunnerStepRow>, CliError> steps;
  if (auto pipeline = load_pipeline(scratch->dir())) {
    steps = run_pipeline_for_runner(*pipeline, job.trigger, job.kind, scratch->dir(), GateSubject{},
                                    confined);
  } else {
    // The failure is kept in steps and not returned at once, so the scratch tree is removed on
    // this way out too.
    steps = std::unexpected(std::move(pipeline.error()));
  }
  remove_scratch_tree(scratch->dir());
  if (!steps) {
    judged.report = fmt::format("not run: {} could not be read as steps\n", ".varnpipeline");
    judged.log = steps.error().message + "\n";
    return judged;
  }
  judged.verdict = verdict_from_steps(*steps);
  // The report is given only the number of unopened paths; the log is given the paths themselves.
  judged.report = job_report(*steps, checked.unopened.size(), names);
  // Nothing ran and nothing stayed closed: there is no log to seal.
  if (std::string log = job_log(checked.unopened, *steps); !log.empty())
    judged.log = std::move(log);
  return judged;
}

}  // namespace

net::NetResult<std::optional<net::RunnerJob>> NetRunnerForge::claim(StepKind kind, TrustFloor floor,
                                                                    std::uint32_t lease) {
  return net::client_job_claim(target_, runner_, kind, floor, lease);
}

net::NetResult<net::FetchedJob> NetRunnerForge::fetch(const codec::Oid& version) {
  return net::client_job_fetch(target_, runner_, version);
}

net::NetResult<void> NetRunnerForge::post(const net::JobVerdictRequest& verdict) {
  return net::client_job_verdict(target_, runner_, verdict);
}

// Works on a copy and leaves the caller's spec alone. Variables outside kRunnerStepEnvironment are
// dropped, so the runner's other variables do not reach the code of the version being judged.
ProcessSpec RunnerStepSpawner::confine(const ProcessSpec& spec) {
  ProcessSpec confined = spec;
  confined.keep_only_env(std::vector<std::string>(std::begin(kRunnerStepEnvironment),
                                                  std::end(kRunnerStepEnvironment)));
  confined.capture_tail = kRunnerCaptureTail;
  // With a group of its own, a step can be ended together with the processes it started.
  confined.own_process_group = true;
  return confined;
}

CapturedResult RunnerStepSpawner::run_captured(const ProcessSpec& spec) const {
  return inner_.run_captured(confine(spec));
}

// A step shares neither the runner's input nor its output: what it writes goes to the log tail.
std::expected<ProcessStatus, SpawnFailure> RunnerStepSpawner::run_inherited(
    const ProcessSpec& spec) const {
  auto output = inner_.run_captured(confine(spec));
  if (!output) return std::unexpected(std::move(output.error()));
  return ProcessStatus{.code = output->code, .success = output->success};
}

// Takes the same confined capture as run_captured. Every way of starting a process in this class
// has to go through confine, or a step would run with the spec's full environment.
CapturedResult RunnerStepSpawner::spawn_piped(const ProcessSpec& spec) const {
  return inner_.run_captured(confine(spec));
}

void RunnerStepSpawner::run_parallel(std::span<const ProcessSpec> specs, std::size_t jobs,
                                     TickDuration tick, const ProgressCallback& progress,
                                     const CompletionCallback& completion) const {
  // Owns the confined copies until the inner run_parallel has returned.
  std::vector<ProcessSpec> confined;
  confined.reserve(specs.size());
  for (const ProcessSpec& spec : specs) confined.push_back(confine(spec));
  inner_.run_parallel(confined, jobs, tick, progress, completion);
}

// Decides from the job's own fields whether it meets the floor. An approved job with a trigger
// other than kMain is admitted at kMembers and turned away at kLanded, where membership and
// approval do not count. A value outside the enum ends at the same strict test as kLanded.
bool job_admitted(const net::RunnerJob& job, TrustFloor floor) {
  switch (floor) {
    case TrustFloor::kAnyone:
      return true;
    case TrustFloor::kMembers:
      return job.trigger == Trigger::kMain || job.member || job.approved;
    case TrustFloor::kLanded:
      break;
  }
  return job.trigger == Trigger::kMain;
}

// Reduces the steps to one result. Passed, failed, not run gives failed; failed and then
// unstartable gives unrunnable, because an unstartable step returns at once whatever came before
// it. An empty list, or one where no step ran, is unrunnable too, so a pass needs at least one
// step that passed.
net::VerdictResult verdict_from_steps(std::span<const RunnerStepRow> steps) {
  bool counted = false;
  bool cleared = true;
  for (const RunnerStepRow& step : steps) {
    switch (step.row.outcome.kind) {
      case StepOutcome::Kind::kNotRun:
        // Continues the loop and not just the switch, which skips the counting below.
        continue;
      case StepOutcome::Kind::kUnstartable:
        return net::VerdictResult::kUnrunnable;
      case StepOutcome::Kind::kPassed:
        break;
      case StepOutcome::Kind::kRefused:
      case StepOutcome::Kind::kFailed:
        cleared = false;
        break;
    }
    counted = true;
  }
  if (!counted) return net::VerdictResult::kUnrunnable;
  return cleared ? net::VerdictResult::kPassed : net::VerdictResult::kFailed;
}

std::string_view verdict_word(net::VerdictResult verdict) {
  switch (verdict) {
    case net::VerdictResult::kPassed:
      return "passed";
    case net::VerdictResult::kFailed:
      return "failed";
    case net::VerdictResult::kUnrunnable:
      break;
  }
  return "unrunnable";
}

// Reads the first segment of the repo key, after any leading slashes, as the owner's public key in
// hex. A key without a further slash is taken whole, since find then gives npos. A segment of any
// length but 64 is refused before it is parsed.
std::expected<codec::PublicKey, std::string> runner_owner_key(std::string_view repo_key) {
  const std::string path = "/k/" + std::string(repo_key);
  std::string_view rest = repo_key;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string_view owner = rest.substr(0, rest.find('/'));
  auto key = owner.size() == 64 ? codec::parse_hex_id<codec::PublicKey>(owner) : std::nullopt;
  if (!key) return std::unexpected(fmt::format("{} names no owner key", path));
  return *key;
}

std::expected<RunnerOutcome, CliError> run_job_cycle(const RunnerSettings& settings,
                                                     const RunnerOptions& options,
                                                     const Spawner& spawner, RunnerForge& forge,
                                                     const codec::PublicKey& owner,
                                                     const std::filesystem::path& parent,
                                                     std::uint64_t now) {
  std::optional<net::RunnerJob> job;
  // Checks are asked for before runs, and the first claim that brings a job ends the loop, so one
  // cycle holds no more than one job.
  for (const StepKind kind : {StepKind::kCheck, StepKind::kRun}) {
    if (!job_kinds_has(settings.can, kind)) continue;
    auto claimed = forge.claim(kind, options.floor, options.lease);
    if (!claimed) return std::unexpected(cli_error(net::net_error_display(claimed.error())));
    if (*claimed) {
      // The job's kind decides what runs and what the pass signs: a forge answering one claim
      // with another kind of job would have this runner vouch for work it was not enrolled for.
      if ((*claimed)->kind != kind || !job_kinds_has(settings.can, (*claimed)->kind)) {
        return std::unexpected(cli_error(fmt::format(
            "the forge answered a {} claim with a {} job: refused, nothing fetched or posted",
            step_kind_name(kind), step_kind_name((*claimed)->kind))));
      }
      job = std::move(*claimed);
      break;
    }
  }
  if (!job) return RunnerNoJob{};
  // The floor went out with the claim, yet the job is held against it again here, before anything
  // is fetched. A job left at this point gets no verdict.
  if (!job_admitted(*job, options.floor)) return RunnerBelowFloor{*job};

  auto fetched = forge.fetch(job->version);
  if (!fetched) return std::unexpected(cli_error(net::net_error_display(fetched.error())));
  // From here plaintext may stand on disk and the version's code run: a stop ends the steps,
  // removes the tree and answers nothing.
  const InterruptGuard interrupts;
  JobJudgement judged;
  // The result holds its own bytes, which is why the fetch can be emptied right after.
  auto checked = check_fetched_version(*fetched, job->version, settings.keypair, now);
  // The fetched bytes may be large: they go before the steps run.
  *fetched = net::FetchedJob{};
  if (!checked) {
    // Only the report is set: the result stays unrunnable and is still posted, so the forge learns
    // why the version was not judged.
    judged.report = fmt::format("not judged: {}\n", checked.error());
  } else {
    judged = judge_checked_version(*job, std::move(*checked), spawner, parent, now);
  }

  // Has to come before the post, or a step ended by the stop could be reported as a failure of the
  // version itself.
  if (interrupts.caught()) return std::unexpected(cli_error("interrupted"));
  net::JobVerdictRequest verdict{.version = job->version,
                                 .trigger = job->trigger,
                                 .kind = job->kind,
                                 .result = judged.verdict,
                                 .report = judged.report,
                                 .pass = std::nullopt,
                                 .sealed_log = std::nullopt};
  // The pass signs the version, trigger and kind together, and any result but passed is posted
  // without one.
  if (judged.verdict == net::VerdictResult::kPassed)
    verdict.pass = sign_pass(job->version, job->trigger, job->kind, settings.keypair);
  if (options.logs == LogMode::kForge && judged.log) {
    // Sealing comes before the post, so when it fails the forge receives no verdict at all.
    auto sealed = seal_log_tail(*judged.log, owner, settings.keypair);
    if (!sealed) return std::unexpected(cli_error(std::move(sealed.error())));
    verdict.sealed_log = std::move(*sealed);
  }
  if (auto posted = forge.post(verdict); !posted)
    return std::unexpected(cli_error(net::net_error_display(posted.error())));
  std::optional<std::string> local_log;
  // A local log goes back to the caller and is not put in the verdict; with kForge this stays
  // empty.
  if (options.logs == LogMode::kLocal) local_log = std::move(judged.log);
  return RunnerJudged{.report = std::move(judged.report),
                      .job = *job,
                      .verdict = judged.verdict,
                      .local_log = std::move(local_log)};
}

std::expected<RunnerOutcome, CliError> runner_once(const RunnerSettings& settings,
                                                   const RunnerOptions& options,
                                                   const Spawner& spawner) {
  auto target = net::runner_target(settings.forge, kRunnerRepoReason);
  if (!target) return std::unexpected(cli_error(std::move(target.error())));
  // The owner key is worked out before any claim, so a forge address without one fails with no job
  // taken. It must also be read before target is moved into the forge below.
  auto owner = runner_owner_key(target->repo_key);
  if (!owner) return std::unexpected(cli_error(std::move(owner.error())));
  NetRunnerForge forge(std::move(*target), settings.keypair);
  // The trees of runs killed outright go before a new one may be written; a failure here is no
  // reason to stop judging.
  (void)sweep_ended_runner_scratch(system_scratch_parent());
  return run_job_cycle(settings, options, spawner, forge, *owner, system_scratch_parent(),
                       core::now_secs());
}

std::string render_runner_outcome(const RunnerSettings& settings, const RunnerOutcome& outcome) {
  if (std::holds_alternative<RunnerNoJob>(outcome)) {
    return fmt::format(
        "no job for runner {} on {} (it can do {})\n", cage_control_chars(settings.name),
        cage_control_chars(net::url_for_display(settings.forge)), job_kinds_text(settings.can));
  }
  if (const auto* below = std::get_if<RunnerBelowFloor>(&outcome)) {
    return fmt::format(
        "left a {} {} job on {} below this runner's trust floor (member {}, approved {}); its "
        "lease returns it\n",
        trigger_name(below->job.trigger), step_kind_name(below->job.kind),
        codec::oid_short_hex(below->job.version), below->job.member, below->job.approved);
  }
  // The other outcomes have returned above. A new kind of outcome without a branch of its own
  // would make this std::get throw.
  const auto& judged = std::get<RunnerJudged>(outcome);
  // Step names come from the fetched version's own pipeline file.
  return fmt::format("{} {} {} job on {}, verdict posted\n{}", verdict_word(judged.verdict),
                     trigger_name(judged.job.trigger), step_kind_name(judged.job.kind),
                     codec::oid_short_hex(judged.job.version), cage_lines(judged.report));
}

}  // namespace varn::work
