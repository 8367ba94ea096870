// `varn status` and `varn diff --stat` from the built binary against git, on the same generated
// tree of 10,000 and of 100,000 files of 4 KiB in nested directories, recorded by `varn new` and
// by `git commit`:
//
// - Unchanged: `varn status` on the recorded tree with a warm stat cache, against `git status`.
// - Touched: 1% of the files rewritten before each run, then `varn status` against `git status`.
// - DiffStat: the same touched tree, `varn diff --stat` against `git diff --stat`.
//
// Both run as child processes through the shell, so both pay process starts. Each iteration runs
// the two back to back, alternating which goes first; `Time` is varn alone (manual time) and
// `vs_git` is varn's total time over git's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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
using bench::kLongAgo;
using bench::run_or_abort;
using bench::shell_quoted;

void status_set_time(const fs::path& file, std::time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// One size: the same tree recorded by varn and by git, and the environment every run gets.
struct StatusRepos {
  core::testing::TempDir dir;
  int files = 0;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string varn_env;
  std::string git = "git -c user.name=bench -c user.email=bench@example.com -c gc.auto=0";
  std::uint32_t round = 0;

  explicit StatusRepos(int count) : files(count) {
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < files; ++i) {
        const fs::path file = root / file_path(i);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << file_text(static_cast<std::uint32_t>(i));
        status_set_time(file, kLongAgo);
      }
    }
    fs::create_directories(dir / "home");
    varn_env = "HOME=" + shell_quoted(dir / "home") +
               " XDG_CONFIG_HOME=" + shell_quoted(dir / "home") +
               " XDG_CACHE_HOME=" + shell_quoted(dir / "home") + " ";
    run_or_abort(varn("init --identity bench") + " && " + varn("new -m first"));
    run_or_abort(git_in("init -q") + " && " + git_in("add -A") + " && " +
                 git_in("commit -q -m first"));
    warm();
  }

  std::string varn(const std::string& args) const {
    return "cd " + shell_quoted(varn_repo) + " && " + varn_env + VARN_BINARY + " " + args +
           " > /dev/null 2>&1";
  }
  std::string git_in(const std::string& args) const {
    return "cd " + shell_quoted(git_repo) + " && " + git + " " + args + " > /dev/null";
  }
  // One untimed run of each, so both caches (the stat cache, git's index) vouch for the tree.
  void warm() const {
    run_or_abort(varn("status"));
    run_or_abort(git_in("status"));
  }
  // Rewrites 1% of the files in both trees with text not seen before, each with a time long
  // past and new to both caches, so neither side may trust it and neither treats it as racy.
  void touch() {
    ++round;
    const int touched = files / 100;
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < touched; ++i) {
        const int index = (i * 97 + static_cast<int>(round)) % files;
        const fs::path file = root / file_path(index);
        std::ofstream(file, std::ios::binary)
            << file_text(static_cast<std::uint32_t>(files + round * touched + i));
        status_set_time(file, kLongAgo + round);
      }
    }
  }
  // Puts the touched files back as recorded, so the next benchmark starts from the recorded tree.
  void restore() {
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < files; ++i) {
        const fs::path file = root / file_path(i);
        std::ofstream(file, std::ios::binary) << file_text(static_cast<std::uint32_t>(i));
        status_set_time(file, kLongAgo);
      }
    }
    warm();
  }
};

StatusRepos& status_repos(int files) {
  static std::map<int, std::unique_ptr<StatusRepos>> made;
  auto& slot = made[files];
  if (!slot) slot = std::make_unique<StatusRepos>(files);
  return *slot;
}

void BM_StatusUnchanged(benchmark::State& state) {
  StatusRepos& repos = status_repos(static_cast<int>(state.range(0)));
  bench::GitRace race;
  for (auto _ : state) {
    const double varn_s =
        race.run([&] { return bench::seconds_of([&] { run_or_abort(repos.varn("status")); }); },
                 repos.git_in("status"));
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = static_cast<double>(repos.files);
}

// `varn_args` against `git_args` on a tree whose 1% was rewritten before each run.
void status_touched_race(benchmark::State& state, const std::string& varn_args,
                         const std::string& git_args) {
  StatusRepos& repos = status_repos(static_cast<int>(state.range(0)));
  bench::GitRace race;
  for (auto _ : state) {
    state.PauseTiming();
    repos.touch();
    state.ResumeTiming();
    const double varn_s =
        race.run([&] { return bench::seconds_of([&] { run_or_abort(repos.varn(varn_args)); }); },
                 repos.git_in(git_args));
    state.SetIterationTime(varn_s);
  }
  // The loop has ended, so this is not timed.
  repos.restore();
  state.counters["vs_git"] = race.vs_git();
  state.counters["touched"] = static_cast<double>(repos.files / 100);
}

void BM_StatusTouched(benchmark::State& state) {
  status_touched_race(state, "status", "status");
}

void BM_DiffStatTouched(benchmark::State& state) {
  status_touched_race(state, "diff --stat", "diff --stat");
}

BENCHMARK(BM_StatusUnchanged)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_StatusTouched)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DiffStatTouched)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
