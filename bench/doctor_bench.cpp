// `varn doctor` against `varn verify` on the same generated history of 10,000 changes over a tree
// of 1,000 files (bench/log_history.hpp, as log_bench records it). doctor's graph and history
// rows read through the mapped graph file and its index, and only its objects row takes a census,
// so it must stay near a verify of the same store (regression anchor: at most 1.2×).
//
// Both run as child processes of the built binary through the shell, back to back, alternating
// which goes first; `Time` is doctor alone and `vs_git` is doctor's total over verify's.
// VARN_DOCTOR_BENCH_CHANGES sets a shorter history.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

const int kChanges = bench::count_from_env("VARN_DOCTOR_BENCH_CHANGES", 1, 10000);

struct History {
  core::testing::TempDir dir;
  fs::path repo = dir / "varn";
  std::string prefix;

  History() {
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    prefix = "cd " + shell_quoted(repo) + " && " + VARN_BINARY + " ";
    const double seconds = seconds_of([&] {
      bench::record_log_history(repo, {.changes = kChanges, .files = bench::kLogHistoryFiles});
    });
    std::fprintf(stderr, "doctor_bench: generated %d changes in %.0f s\n", kChanges, seconds);
    run_or_abort(prefix + "verify > /dev/null 2>&1");
    // A solo repository has no failing row; any other answer means the set-up is wrong.
    run_or_abort(prefix + "doctor >&2");
  }
};

History& history() {
  static History the_history;
  return the_history;
}

void BM_DoctorAgainstVerify(benchmark::State& state) {
  History& h = history();
  state.SetLabel("doctor vs verify");
  bench::GitRace race;
  const std::string doctor = h.prefix + "doctor > /dev/null 2>&1";
  const std::string verify = h.prefix + "verify > /dev/null 2>&1";
  for (auto _ : state) {
    const double seconds =
        race.run([&] { return seconds_of([&] { run_or_abort(doctor); }); }, verify);
    state.SetIterationTime(seconds);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kChanges;
}

BENCHMARK(BM_DoctorAgainstVerify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
