#pragma once
// One runner job cycle: claim a job of a kind this runner may do, fetch the version it names,
// prove the bytes are that version, write what the runner can open into a scratch tree of its
// own, run that version's own steps of the job's trigger and kind there (with a stripped
// environment and bounded capture: the steps are the fetched version's code), and post a verdict.
// Problems with the job's content end in a posted verdict; only the forge's calls and sealing the
// log fail the cycle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-net/runner_client.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/pipeline/pipeline_run.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/runner/runner_settings.hpp"

namespace varn::work {

// The forge's three job calls, as the cycle makes them.
class RunnerForge {
 public:
  virtual ~RunnerForge() = default;
  virtual net::NetResult<std::optional<net::RunnerJob>> claim(StepKind kind, TrustFloor floor,
                                                              std::uint32_t lease) = 0;
  virtual net::NetResult<net::FetchedJob> fetch(const codec::Oid& version) = 0;
  virtual net::NetResult<void> post(const net::JobVerdictRequest& verdict) = 0;
};

// The calls through the runner client, signed by the runner's key.
class NetRunnerForge : public RunnerForge {
 public:
  NetRunnerForge(net::RunnerTarget target, const codec::IdentityKeypair& runner)
      : target_(std::move(target)), runner_(runner) {}
  net::NetResult<std::optional<net::RunnerJob>> claim(StepKind kind, TrustFloor floor,
                                                      std::uint32_t lease) override;
  net::NetResult<net::FetchedJob> fetch(const codec::Oid& version) override;
  net::NetResult<void> post(const net::JobVerdictRequest& verdict) override;

 private:
  net::RunnerTarget target_;
  const codec::IdentityKeypair& runner_;
};

struct RunnerNoJob {};
struct RunnerBelowFloor {
  net::RunnerJob job;
};
struct RunnerJudged {
  std::string report;
  net::RunnerJob job;
  net::VerdictResult verdict = net::VerdictResult::kUnrunnable;
  // With the log kept local, what the steps wrote, for the runner's own standard error.
  std::optional<std::string> local_log;
};
using RunnerOutcome = std::variant<RunnerNoJob, RunnerBelowFloor, RunnerJudged>;

// The variables a job's step inherits from the runner; nothing else of its environment (no
// VARN_*, no credentials) reaches the step.
inline constexpr std::string_view kRunnerStepEnvironment[] = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};
// How much of each stream of a step the runner keeps.
inline constexpr std::size_t kRunnerCaptureTail = std::size_t{1} << 20;

// The spawner a job's steps go through: every spec gets the stripped environment and the
// bounded capture before the given spawner runs it.
class RunnerStepSpawner : public Spawner {
 public:
  explicit RunnerStepSpawner(const Spawner& inner) : inner_(inner) {}
  CapturedResult run_captured(const ProcessSpec& spec) const override;
  std::expected<ProcessStatus, SpawnFailure> run_inherited(const ProcessSpec& spec) const override;
  CapturedResult spawn_piped(const ProcessSpec& spec) const override;
  void run_parallel(std::span<const ProcessSpec> specs, std::size_t jobs, TickDuration tick,
                    const ProgressCallback& progress,
                    const CompletionCallback& completion) const override;
  // The spec as a job's step runs it.
  static ProcessSpec confine(const ProcessSpec& spec);

 private:
  const Spawner& inner_;
};

// Whether a claimed job is at or above the floor.
bool job_admitted(const net::RunnerJob& job, TrustFloor floor);
// Only steps that ran or tried to count: none is unrunnable, an unstartable one unrunnable, any
// other that did not pass failed.
net::VerdictResult verdict_from_steps(std::span<const RunnerStepRow> steps);
std::string_view verdict_word(net::VerdictResult verdict);

// The owner's key from the repo key "<owner hex>/<repo>"; "{path} names no owner key" else.
std::expected<codec::PublicKey, std::string> runner_owner_key(std::string_view repo_key);

// The cycle after the settings-level checks, against any forge, its scratch trees under `parent`.
std::expected<RunnerOutcome, CliError> run_job_cycle(const RunnerSettings& settings,
                                                     const RunnerOptions& options,
                                                     const Spawner& spawner, RunnerForge& forge,
                                                     const codec::PublicKey& owner,
                                                     const std::filesystem::path& parent,
                                                     std::uint64_t now);

// One cycle against the settings' forge, scratch trees in the system's temporary directory.
std::expected<RunnerOutcome, CliError> runner_once(const RunnerSettings& settings,
                                                   const RunnerOptions& options,
                                                   const Spawner& spawner);

std::string render_runner_outcome(const RunnerSettings& settings, const RunnerOutcome& outcome);

}  // namespace varn::work
