// The deposits a push plans, over a long history, against `git rev-list --objects --all` on the
// same-shaped history: both walk every commit (version) from the heads and every tree entry
// (manifest entry) once per distinct object. One generated history of 10,000 changes over a tree
// of 1,000 files of 4 KiB (the shape of log_bench and grants_bench): 10% of the files restricted
// and 1% embargoed by `.varnattributes`; the first change records the whole tree, every later one
// rewrites one file.
//
// | argument | varn | git |
// |---|---|---|
// | 0 | open the repository, then `plan_push_deposits` to a forge, the record full | `git rev-list
// --objects --all` | | 1 | `plan_push_deposits` alone, over the repository already open | the same
// |
//
// The record is full, as on a second push: every deposit the first plan found was recorded
// (without a host) and persisted, so the plan walks the whole history and seals nothing. The
// history is log_history.hpp's with the attributes file beside the tree (`init` and `new` through
// the program's own entry, every later change at library level, signed, persisted once); git
// holds the same changes through one fast-import stream, with a commit-graph file. `Time` is
// varn alone, `vs_git` varn's total over git's (git runs as a child process and pays a process
// start). VARN_DEPOSITS_BENCH_CHANGES sets a shorter history.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/sync/push_deposits.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::file_path;
using bench::run_or_abort;
using bench::seconds_of;

const int kDepositChanges = bench::count_from_env("VARN_DEPOSITS_BENCH_CHANGES", 2, 10000);
constexpr std::string_view kForgeUrl = "http://127.0.0.1:9/k/owner/repo";

void deposits_fail(const std::string& what) {
  std::fprintf(stderr, "deposits_bench: %s\n", what.c_str());
  std::abort();
}

// One file in ten restricted, one in a hundred embargoed.
std::string deposits_attributes() {
  std::string text;
  for (int i = 0; i < bench::kLogHistoryFiles; ++i) {
    if (i % 100 == 5) {
      text += file_path(i) + " embargoed=1900000000\n";
    } else if (i % 10 == 0) {
      text += file_path(i) + " restricted=bench\n";
    }
  }
  return text;
}

struct DepositsHistory {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";
  bench::LogHistoryShape shape{kDepositChanges, bench::kLogHistoryFiles, false,
                               deposits_attributes()};
  std::size_t rows_recorded = 0;

  DepositsHistory() {
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      ::setenv(name, (dir / "home").c_str(), 1);
    fs::create_directories(varn_repo);
    const double varn_s = seconds_of([&] {
      bench::record_log_history(varn_repo, shape);
      record_first_push();
    });
    const double git_s = seconds_of([&] {
      const fs::path stream = dir / "history.fi";
      bench::write_log_history_stream(stream, shape);
      bench::git_fast_import(git, git_repo, stream);
      run_or_abort(git + " commit-graph write --reachable --no-progress");
    });
    std::fprintf(stderr,
                 "deposits_bench: generated %d changes: varn %.0f s, git %.1f s; %zu deposits "
                 "recorded\n",
                 kDepositChanges, varn_s, git_s, rows_recorded);
  }

  // The first push's deposits, recorded as delivered (no host is asked): the plan the benchmark
  // times is the second push's, which finds them all in the record.
  void record_first_push() {
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) deposits_fail("open: " + opened.error());
    work::Workspace& workspace = *opened;
    auto plan = work::plan_push_deposits(workspace, kForgeUrl, true);
    if (!plan) deposits_fail("plan: " + plan.error().message);
    for (const auto* rows : {&plan->timed, &plan->standing}) {
      for (const work::DepositRow& row : *rows)
        core::deposit_record_new(workspace.engine, kForgeUrl, row.address, row.recipient_key);
      rows_recorded += rows->size();
    }
    if (auto persisted = work::persist_position(workspace); !persisted)
      deposits_fail("persist: " + persisted.error().message);
  }
};

DepositsHistory& deposits_history() {
  static DepositsHistory the_history;
  return the_history;
}

std::size_t planned(const work::PushDepositPlan& plan) {
  return plan.timed.size() + plan.standing.size();
}

void BM_PlanPushDeposits(benchmark::State& state) {
  DepositsHistory& h = deposits_history();
  const bool with_open = state.range(0) == 0;
  state.SetLabel(with_open ? "open + plan" : "plan alone");
  std::optional<work::Workspace> held;
  if (!with_open) {
    auto opened = work::open_workspace_at(h.varn_repo);
    if (!opened) deposits_fail("open: " + opened.error());
    held.emplace(std::move(*opened));
  }
  bench::GitRace race;
  const std::string git_command = h.git + " rev-list --objects --all > /dev/null";
  for (auto _ : state) {
    const double varn_s = race.run(
        [&] {
          return seconds_of([&] {
            std::optional<work::Workspace> opened_now;
            work::Workspace* workspace = held ? &*held : nullptr;
            if (!workspace) {
              auto opened = work::open_workspace_at(h.varn_repo);
              if (!opened) deposits_fail("open: " + opened.error());
              opened_now.emplace(std::move(*opened));
              workspace = &*opened_now;
            }
            auto plan = work::plan_push_deposits(*workspace, kForgeUrl, true);
            if (!plan) deposits_fail("plan: " + plan.error().message);
            if (planned(*plan) != 0) deposits_fail("the record was not full");
          });
        },
        git_command);
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kDepositChanges;
}

BENCHMARK(BM_PlanPushDeposits)
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
