// Lanes from the built binary against git worktrees, on a generated tree of 10,000 files of
// 4 KiB recorded by `varn new` and by `git commit`:
//
// - LaneNew: `varn lane new` (a sealed lane beside the primary, its tree written) against
//   `git worktree add` (a checkout of the same tree). Both are removed again, untimed, after each
//   run.
// - Lanes: `varn lanes` over four lanes, one with 1% of its files rewritten, against
//   `git worktree list` plus `git status --porcelain` in each of four worktrees in the same
//   state. The listing loads every lane's position over one read of the shared graph and objects
//   and captures each lane's tree through its stat cache.
//
// Both sides run as child processes through the shell. Each iteration runs them back to back,
// alternating which goes first; `Time` is varn alone (manual time) and `vs_git` is varn's total
// time over git's.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::file_path;
using bench::file_text;
using bench::run_or_abort;
using bench::shell_quoted;

constexpr int kLaneFiles = 10'000;
constexpr int kListedLanes = 4;

struct LaneRepos {
  core::testing::TempDir dir;
  int files = bench::count_from_env("VARN_BENCH_LANE_FILES", 0, kLaneFiles);
  fs::path varn_repo = dir / "varn";
  fs::path varn_lanes = dir / "varn-lanes";
  fs::path git_repo = dir / "git";
  fs::path git_trees = dir / "git-trees";
  std::string varn_env;
  std::string git = "git -c user.name=bench -c user.email=bench@example.com -c gc.auto=0";
  int spawned = 0;

  LaneRepos() {
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < files; ++i) {
        bench::write_old_file(root, i, file_text(static_cast<std::uint32_t>(i)));
      }
    }
    fs::create_directories(dir / "home");
    fs::create_directories(git_trees);
    varn_env = "HOME=" + shell_quoted(dir / "home") +
               " XDG_CONFIG_HOME=" + shell_quoted(dir / "home") +
               " XDG_CACHE_HOME=" + shell_quoted(dir / "home") + " VARN_SESSION=bench ";
    run_or_abort(varn("init --identity bench") + " && " + varn("new -m first"));
    run_or_abort(git_in("init -q") + " && " + git_in("add -A") + " && " +
                 git_in("commit -q -m first"));
  }

  std::string varn(const std::string& args, const fs::path& where = {}) const {
    return "cd " + shell_quoted(where.empty() ? varn_repo : where) + " && " + varn_env +
           VARN_BINARY + " " + args + " > /dev/null 2>&1";
  }
  std::string git_in(const std::string& args, const fs::path& where = {}) const {
    return "cd " + shell_quoted(where.empty() ? git_repo : where) + " && " + git + " " + args +
           " > /dev/null";
  }
  // Every lane and worktree gone, registrations included.
  void remove_all() const {
    run_or_abort("rm -rf " + shell_quoted(varn_lanes) + " " +
                 shell_quoted(varn_repo / ".varn/lanes"));
    run_or_abort("rm -rf " + shell_quoted(git_trees) + " && mkdir " + shell_quoted(git_trees) +
                 " && " + git_in("worktree prune"));
  }
  // Rewrites 1% of the files of one checkout with text not seen before, with an old time.
  void touch(const fs::path& root) const {
    for (int i = 0; i < files / 100; ++i) {
      const int index = i * 97 % files;
      bench::write_old_file(root, index, file_text(static_cast<std::uint32_t>(files + i)));
    }
  }
};

LaneRepos& lane_repos() {
  static std::unique_ptr<LaneRepos> made;
  if (!made) made = std::make_unique<LaneRepos>();
  return *made;
}

void BM_LaneNew(benchmark::State& state) {
  LaneRepos& repos = lane_repos();
  repos.remove_all();
  bench::GitRace race;
  for (auto _ : state) {
    const std::string tree = "t" + std::to_string(repos.spawned++);
    const double varn_s =
        race.run([&] { return bench::seconds_of([&] { run_or_abort(repos.varn("lane new")); }); },
                 repos.git_in("worktree add -q --detach " + shell_quoted(repos.git_trees / tree)));
    state.SetIterationTime(varn_s);
    state.PauseTiming();
    repos.remove_all();
    state.ResumeTiming();
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = static_cast<double>(repos.files);
}

void BM_Lanes(benchmark::State& state) {
  LaneRepos& repos = lane_repos();
  repos.remove_all();
  std::string git_command = repos.git_in("worktree list");
  for (int k = 0; k < kListedLanes; ++k) {
    const fs::path lane = repos.varn_lanes / ("l" + std::to_string(k));
    const fs::path tree = repos.git_trees / ("l" + std::to_string(k));
    run_or_abort(repos.varn("lane new --at " + shell_quoted(lane)));
    run_or_abort(repos.git_in("worktree add -q --detach " + shell_quoted(tree)));
    // One untimed read of each, so the stat cache and the index vouch for the checkout.
    run_or_abort(repos.varn("status", lane));
    run_or_abort(repos.git_in("status --porcelain", tree));
    if (k == 0) {
      repos.touch(lane);
      repos.touch(tree);
    }
    git_command += " && " + repos.git_in("status --porcelain", tree);
  }
  bench::GitRace race;
  for (auto _ : state) {
    const double varn_s = race.run(
        [&] { return bench::seconds_of([&] { run_or_abort(repos.varn("lanes")); }); }, git_command);
    state.SetIterationTime(varn_s);
  }
  repos.remove_all();
  state.counters["vs_git"] = race.vs_git();
  state.counters["lanes"] = kListedLanes;
}

BENCHMARK(BM_LaneNew)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Lanes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
