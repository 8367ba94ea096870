// The runner's side of `varn runner`: its settings from a home file or the environment, then the
// flags in their order, then one job cycle (`once`) or cycles until the process is stopped
// (`serve`). Neither opens or looks for a repository.

#include "varn-cli/verbs/runner_cycle.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "varn-identity/file_io.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/runner/job_cycle.hpp"
#include "varn-work/runner/runner_settings.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

// What both verbs need before their first claim, filled by runner_invocation. `poll` is in seconds
// and is read only by the serve loop.
struct RunnerInvocation {
  work::RunnerSettings settings;
  work::RunnerOptions options;
  std::uint32_t poll = 30;
};

// A given --home picks the file and its absence picks the environment; the one check after the
// branches turns a failure of either parse into the verb's error.
std::expected<work::RunnerSettings, CliError> runner_settings_of(const VerbArgs& args) {
  auto home = args.checked_flag_value("--home");
  if (!home) return std::unexpected(std::move(home.error()));
  std::expected<work::RunnerSettings, std::string> settings;
  if (*home) {
    auto text = identity::read_key_file_text(**home, identity::KeyFileOpenness::kOwnerOnly);
    if (!text) {
      // Some reasons name the file already; it is said once.
      std::string_view reason = text.error().text;
      // With --home /r/home, a reason of "/r/home: denied" is cut to "denied", so the user reads
      // "--home /r/home: denied" and not the path twice. A reason that does not start with the
      // path stays whole.
      if (const std::string named = **home + ": "; reason.starts_with(named))
        reason.remove_prefix(named.size());
      return std::unexpected(cli_error(fmt::format("--home {}: {}", **home, reason)));
    }
    settings = work::read_runner_home(text->view());
  } else {
    settings = work::runner_settings_from_env();
  }
  if (!settings) return std::unexpected(cli_error(std::move(settings.error())));
  return std::move(*settings);
}

// Tells three cases apart: the flag itself refused, the flag absent (the fallback is returned as
// it stands, without the range check), and a value, which must parse as whole seconds within the
// limit the message names.
std::expected<std::uint32_t, CliError> runner_seconds_flag(const VerbArgs& args,
                                                           std::string_view flag,
                                                           std::uint32_t fallback) {
  auto value = args.checked_flag_value(flag);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return fallback;
  const std::optional<std::uint32_t> seconds = work::parse_runner_seconds(**value);
  if (!seconds)
    return std::unexpected(cli_error(fmt::format("{} {}: a whole number of seconds from 1 to {}",
                                                 flag, **value, work::kMaxRunnerSeconds),
                                     "bad_flag_value"));
  return *seconds;
}

std::expected<RunnerInvocation, CliError> runner_invocation(const VerbArgs& args, bool serve) {
  // Has to come before the settings are read, so that they are loaded into memory already covered
  // by this call.
  work::keep_runner_memory_private();
  auto settings = runner_settings_of(args);
  // Stands between the read and the check of its result on purpose: the environment can go only
  // after runner_settings_of has used it, and it must go even when the settings were refused.
  // Moving it below the check would leave it in place on that early return.
  work::wipe_runner_environment();
  if (!settings) return std::unexpected(std::move(settings.error()));
  RunnerInvocation invocation{.settings = std::move(*settings), .options = {}, .poll = 30};

  // An absent --trust or --logs leaves the default that RunnerOptions itself carries; --lease
  // below is different, as its default of 3600 seconds, one hour, is set here and overwrites the
  // field.
  auto trust = args.checked_flag_value("--trust");
  if (!trust) return std::unexpected(std::move(trust.error()));
  if (*trust) {
    const auto floor = work::parse_trust_floor(**trust);
    if (!floor)
      return std::unexpected(
          cli_error(fmt::format("--trust {}: a floor is one of landed, members, anyone", **trust),
                    "bad_flag_value"));
    invocation.options.floor = *floor;
  }
  auto logs = args.checked_flag_value("--logs");
  if (!logs) return std::unexpected(std::move(logs.error()));
  if (*logs) {
    const auto mode = work::parse_log_mode(**logs);
    if (!mode)
      return std::unexpected(
          cli_error(fmt::format("--logs {}: one of forge, local", **logs), "bad_flag_value"));
    invocation.options.logs = *mode;
  }
  auto lease = runner_seconds_flag(args, "--lease", 3600);
  if (!lease) return std::unexpected(std::move(lease.error()));
  invocation.options.lease = *lease;
  // For `once` the flag is not read at all, and poll keeps its initial 30.
  if (serve) {
    auto poll = runner_seconds_flag(args, "--poll", 30);
    if (!poll) return std::unexpected(std::move(poll.error()));
    invocation.poll = *poll;
  }
  return invocation;
}

// With `--logs local` the steps' output goes nowhere but here, after the job's lines.
void write_runner_local_log(const work::RunnerOutcome& outcome) {
  // Silent for an outcome that is not a judged job, for a job without a local log and for an empty
  // log.
  const auto* judged = std::get_if<work::RunnerJudged>(&outcome);
  if (judged == nullptr || !judged->local_log || judged->local_log->empty()) return;
  (void)work::write_stderr_bytes(codec::as_bytes(work::cage_lines(*judged->local_log)));
}

}  // namespace

VerbResult run_runner_once(const VerbArgs& leaf_args) {
  auto invocation = runner_invocation(leaf_args, false);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  const work::OsSpawner spawner;
  auto outcome = work::runner_once(invocation->settings, invocation->options, spawner);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  write_runner_local_log(*outcome);
  return text_outcome(work::render_runner_outcome(invocation->settings, *outcome));
}

// Returns only when the invocation is refused; after that the loop has no exit, and the process
// ends from outside. Settings and options are read once and reused for each cycle, so a changed
// home file takes effect at the next start.
VerbResult run_runner_serve(const VerbArgs& leaf_args) {
  auto invocation = runner_invocation(leaf_args, true);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  const work::OsSpawner spawner;
  const auto wait = std::chrono::seconds(invocation->poll);
  for (;;) {
    auto outcome = work::runner_once(invocation->settings, invocation->options, spawner);
    if (!outcome) {
      (void)work::write_stderr_bytes(codec::as_bytes(fmt::format(
          "warning: this claim failed, and the runner goes on: {}\n", outcome.error().message)));
      // A failed claim waits as long as an idle one, so a forge that is down is asked once per
      // poll interval and not in a tight loop.
      std::this_thread::sleep_for(wait);
      continue;
    }
    (void)work::write_stdout_text(work::render_runner_outcome(invocation->settings, *outcome));
    write_runner_local_log(*outcome);
    // After a judged job the next claim follows at once, so a backlog drains without pauses. With
    // --poll 30 and three jobs waiting, all three are judged back to back, and the first claim
    // that yields no judged job starts the 30 second wait.
    if (!std::holds_alternative<work::RunnerJudged>(*outcome)) std::this_thread::sleep_for(wait);
  }
}

}  // namespace varn::cli::verbs
