// Reading a long history, the built `varn` against `git` on the same generated history of 10,000
// changes over a tree of 1,000 files of 4 KiB: the first change records the whole tree, every
// later one rewrites one file. The same changes (messages, files and contents) are recorded as
// git commits through one fast-import stream, with a commit-graph file as a fetched or collected
// repository holds.
//
// | argument | varn | git |
// |---|---|---|
// | 0 | `varn log -n 100` | `git log -n 100` |
// | 1 | `varn log --porcelain` (every change) | `git log --format=%H%x09%s` |
// | 2 | `varn heads` | `git rev-list --count HEAD` |
// | 3 | `varn shortlog -s` | `git shortlog -s HEAD` |
//
// The varn history starts with the real `init` and `new`, run in this process through the
// program's own entry (`cli_main`). Every later change is recorded at library level as `new`
// records it (the captured files, the one rewritten file sealed, the version built on the previous
// one and signed with the identity's key, a fresh change id for the next working change), in
// memory; the graph file and the position are persisted once at the end. A `new` per change would
// rewrite the whole graph file each time, which holds every version's full manifest, so recording
// change by change is quadratic. The history is then reopened from disk and every version's id and
// signature checked, and `varn verify` and `varn log -n 3` run on it once.
//
// The timed commands run the built binary as child processes through the shell, as git does,
// after one untimed `varn log -n 1` has refreshed the stat cache, so every capture finds the tree
// unchanged. Each iteration runs the two back to back, alternating which goes first; `Time` is
// varn alone (manual time) and `vs_git` is varn's total over git's. VARN_LOG_BENCH_CHANGES sets a
// shorter history for a quick run or a profile.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::git_fast_import;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

constexpr int kFiles = bench::kLogHistoryFiles;
// VARN_LOG_BENCH_CHANGES sets a shorter history, for profiling the readers on a quick set-up.
const int kChanges = bench::count_from_env("VARN_LOG_BENCH_CHANGES", 1, 10000);

struct History {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string varn_prefix;
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";
  double varn_seconds = 0;
  double git_seconds = 0;
  fs::path graph_file;

  History() {
    fs::create_directories(dir / "home");
    // Both this process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    varn_seconds = seconds_of([&] { record_varn(); });
    git_seconds = seconds_of([&] { record_git(); });
    std::fprintf(stderr, "log_bench: generated %d changes: varn %.0f s, git %.1f s\n", kChanges,
                 varn_seconds, git_seconds);
    std::error_code size_error;
    const auto graph_bytes = fs::file_size(graph_file, size_error);
    std::fprintf(stderr, "log_bench: graph file %.1f MB\n",
                 size_error ? -1.0 : static_cast<double>(graph_bytes) / 1e6);
    // Let the last rewritten files age past any racy cutoff, then let one capture vouch for them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_or_abort(varn("log -n 1"));
    // The binary opens the generated history as its own: every signature checks, and the newest
    // rows read as `new` wrote them.
    const double verify_seconds = seconds_of([&] { run_or_abort(varn("verify")); });
    std::fprintf(stderr, "log_bench: `varn verify` passed in %.1f s; `varn log -n 3`:\n",
                 verify_seconds);
    run_or_abort(varn_prefix + "log -n 3 >&2");
    run_or_abort(git + " status --porcelain > /dev/null");
  }

  std::string varn(const std::string& args) const {
    return varn_prefix + args + " > /dev/null 2>&1";
  }

  void record_varn() {
    graph_file = bench::record_log_history(varn_repo, {.changes = kChanges, .files = kFiles});
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    bench::write_log_history_stream(stream_path, {.changes = kChanges, .files = kFiles});
    git_fast_import(git, git_repo, stream_path);
    run_or_abort(git + " commit-graph write --reachable --no-progress");
  }
};

History& history() {
  static History the_history;
  return the_history;
}

struct LogQuestion {
  const char* varn;
  const char* git;
};

constexpr LogQuestion kLogQuestions[] = {
    {"log -n 100", "log -n 100"},
    {"log --porcelain", "log --format=%H%x09%s"},
    {"heads", "rev-list --count HEAD"},
    {"shortlog -s", "shortlog -s HEAD"},
};

void BM_LogRead(benchmark::State& state) {
  History& h = history();
  const LogQuestion& question = kLogQuestions[state.range(0)];
  state.SetLabel(question.varn);
  bench::GitRace race;
  const std::string varn_command = h.varn(question.varn);
  const std::string git_command = h.git + " " + question.git + " > /dev/null";
  for (auto _ : state) {
    const double varn_s =
        race.run([&] { return seconds_of([&] { run_or_abort(varn_command); }); }, git_command);
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kChanges;
}

BENCHMARK(BM_LogRead)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
