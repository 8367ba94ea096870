// What the after-verb telemetry hook costs while telemetry is off (the default), as a share of a
// whole `varn --version` run: the hook loads the global configuration, sees no telemetry id and
// stops. Both run against the same configuration folder, which holds a few ordinary keys.
//
// Each iteration runs the built binary once (fork, exec, wait) and the hook in this process
// `kHookCalls` times, timing both; `hook_share_pct` is one hook call over one run, in percent.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "varn-cli/telemetry.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kHookCalls = 100;

// A configuration folder of the benchmark's own, telemetry off.
class OffConfig {
 public:
  OffConfig() {
    std::string tmpl = (fs::temp_directory_path() / "varn-telemetry-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    fs::create_directories(dir_ / "varn");
    std::ofstream(dir_ / "varn" / "config")
        << "identity = bench\nremote = https://relay.example/team\nmax-file-size = 10MiB\n";
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~OffConfig() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

void run_version_once() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char program[] = VARN_BINARY;
  char flag[] = "--version";
  char* argv[] = {program, flag, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

void BM_HookOffShareOfVersionRun(benchmark::State& state) {
  const OffConfig config;
  double run_seconds = 0;
  double hook_seconds = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    run_version_once();
    const auto ran = Clock::now();
    for (int i = 0; i < kHookCalls; ++i) varn::cli::telemetry_after_verb();
    const auto hooked = Clock::now();
    const double run = std::chrono::duration<double>(ran - started).count();
    run_seconds += run;
    hook_seconds += std::chrono::duration<double>(hooked - ran).count() / kHookCalls;
    state.SetIterationTime(run);
  }
  state.counters["hook_us"] = hook_seconds / static_cast<double>(state.iterations()) * 1e6;
  state.counters["run_us"] = run_seconds / static_cast<double>(state.iterations()) * 1e6;
  state.counters["hook_share_pct"] = hook_seconds / run_seconds * 100;
}
BENCHMARK(BM_HookOffShareOfVersionRun)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
