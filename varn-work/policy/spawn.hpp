#pragma once
// The spawn seam: the one place that starts child processes. A caller builds a ProcessSpec (a
// program and its argument words; no shell, no word splitting, no placeholders) and hands it to
// a Spawner; the seam runs it and reports what came out, knowing nothing of gates, steps or
// verdicts. A verb that may run children creates one OsSpawner and passes it down as a Spawner.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/store/atomic_file.hpp"

namespace varn::work {

// What to run. Every child inherits the program's own environment (only the names `env_kept`
// lists, when it is set), less the variables `env_dropped_prefixes` names, with `env` laid over
// it.
struct ProcessSpec {
  std::string program;  // a bare name is searched on the executable path
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // absent: the program's current directory
  // Variables the child gets on top of the inherited ones (a name given twice: the later value).
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited variables whose names begin with one of these are not passed on, so a child that
  // reads its own family of variables (git's GIT_*) sees only those `env` sets on purpose.
  std::vector<std::string> env_dropped_prefixes;
  // When set, the only inherited variables passed on: a child running code from outside (a
  // runner's job) gets a named list and none of the program's secrets or settings.
  std::optional<std::vector<std::string>> env_kept;
  // When set, each captured stream keeps only its last this-many bytes (the echo is whole), so a
  // child writing without end cannot exhaust the program's memory.
  std::optional<std::size_t> capture_tail;
  // Signals the child starts with at their default action. A caller that ignores a signal while
  // it waits names it here, so the child still gets the action the program had.
  std::vector<int> default_signals;
  // The child leads a process group of its own, so that it and everything it starts can be ended
  // together (`signal_own_groups`) when the program is stopped.
  bool own_process_group = false;

  explicit ProcessSpec(std::string program_name) : program(std::move(program_name)) {}
  ProcessSpec& arg(std::string word) & {
    args.push_back(std::move(word));
    return *this;
  }
  ProcessSpec&& arg(std::string word) && { return std::move(arg(std::move(word))); }
  ProcessSpec& current_dir(std::filesystem::path dir) & {
    cwd = std::move(dir);
    return *this;
  }
  ProcessSpec&& current_dir(std::filesystem::path dir) && {
    return std::move(current_dir(std::move(dir)));
  }
  ProcessSpec& env_var(std::string name, std::string value) & {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ProcessSpec&& env_var(std::string name, std::string value) && {
    return std::move(env_var(std::move(name), std::move(value)));
  }
  ProcessSpec& drop_env_prefix(std::string prefix) & {
    env_dropped_prefixes.push_back(std::move(prefix));
    return *this;
  }
  ProcessSpec& keep_only_env(std::vector<std::string> names) & {
    env_kept = std::move(names);
    return *this;
  }
};

// What a captured run produced; both texts are decoded with every invalid UTF-8 sequence
// replaced by U+FFFD.
struct ProcessOutput {
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> code;  // absent when the child was ended by a signal
  bool success = false;              // exactly when code is 0
};

// What an uncaptured run produced.
struct ProcessStatus {
  std::optional<std::int32_t> code;  // absent when the child was ended by a signal
  bool success = false;
  std::optional<int> signal = std::nullopt;  // the signal that ended it, then
};

// Why a child could not be started or waited for: the operating system's text, unprefixed.
using SpawnFailure = std::string;
// Whether the failure says the program was not found on the executable path.
bool spawn_failure_is_missing_program(const SpawnFailure& failure);
using CapturedResult = std::expected<ProcessOutput, SpawnFailure>;

// The progress period of run_parallel.
struct TickDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// Called on the caller's thread with the ascending indices of runs started and not finished;
// never with an empty list.
using ProgressCallback = std::function<void(std::span<const std::size_t>)>;
// Called on the caller's thread once per finished run, in the order the runs finish.
using CompletionCallback = std::function<void(std::size_t, CapturedResult)>;

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Standard input reads as end of input; both output streams are collected, nothing shown.
  virtual CapturedResult run_captured(const ProcessSpec& spec) const = 0;
  // The child shares all three of the program's standard streams.
  virtual std::expected<ProcessStatus, SpawnFailure> run_inherited(
      const ProcessSpec& spec) const = 0;
  // Standard input shared; both output streams shown live on the program's own and collected.
  virtual CapturedResult spawn_piped(const ProcessSpec& spec) const = 0;
  // At most `jobs` workers (one when 0, never more than one per spec) each running
  // run_captured; returns once every run has ended. A fault inside a worker is raised again here
  // after all workers have ended.
  virtual void run_parallel(std::span<const ProcessSpec> specs, std::size_t jobs, TickDuration tick,
                            const ProgressCallback& progress,
                            const CompletionCallback& completion) const = 0;
};

// Sends the signal to the process group of every child started with `own_process_group` that has
// not yet been waited for; one started later gets it at its start. Safe in a signal handler.
void signal_own_groups(int signal) noexcept;

// The operating system's implementation. It holds nothing, so one value serves any number of
// calls and threads.
class OsSpawner : public Spawner {
 public:
  CapturedResult run_captured(const ProcessSpec& spec) const override;
  std::expected<ProcessStatus, SpawnFailure> run_inherited(const ProcessSpec& spec) const override;
  CapturedResult spawn_piped(const ProcessSpec& spec) const override;
  void run_parallel(std::span<const ProcessSpec> specs, std::size_t jobs, TickDuration tick,
                    const ProgressCallback& progress,
                    const CompletionCallback& completion) const override;
};

// A child started with standard input at end of input and both output streams piped to the
// caller, left running: for a caller that must be able to end it from another thread before it
// is waited for. The caller drains both pipes, then waits once with wait_started_child.
struct StartedChild {
  pid_t pid = -1;
  std::optional<core::OwnedFd> out;
  std::optional<core::OwnedFd> err;
};
std::expected<StartedChild, SpawnFailure> start_piped_child(const ProcessSpec& spec);
// Waits for the child's end (once; a second wait fails with the system's text).
std::expected<ProcessStatus, SpawnFailure> wait_started_child(pid_t pid);
// Ends the child at once; a child already gone is no failure worth reporting.
void kill_started_child(pid_t pid);

}  // namespace varn::work
