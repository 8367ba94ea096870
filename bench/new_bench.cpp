// The main road end to end, the built `varn` against `git` on the same generated tree of 10,000
// files of 4 KiB in nested directories:
//
// - First: `varn init` then `varn new -m` (capture, seal every file, sign, persist, materialize)
//   against `git init`, `git add -A`, `git commit` in a copy of the same tree.
// - Touched: 1% of the files (100) rewritten, then `varn new -m` against `git commit -a`, both on
//   repositories that already recorded the tree.
//
// Both run as child processes through the shell, so both pay process starts. Each iteration runs
// the two back to back, alternating which goes first, so load on the machine slows both alike.
// `Time` is varn alone (manual time); `vs_git` is varn's total time over git's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;

constexpr int kFiles = 10000;
constexpr int kTouched = kFiles / 100;
using bench::file_path;
using bench::file_text;
using bench::kFileBytes;
using bench::kLongAgo;

using bench::run_or_abort;
using bench::shell_quoted;

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_tree(const fs::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = root / file_path(i);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << file_text(static_cast<std::uint32_t>(i));
    const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
}

// Rewrites 1% of the files with text not seen before.
void touch_files(const fs::path& root, std::uint32_t round) {
  for (int i = 0; i < kTouched; ++i) {
    const int index = (i * 97 + static_cast<int>(round)) % kFiles;
    std::ofstream(root / file_path(index), std::ios::binary)
        << file_text(static_cast<std::uint32_t>(kFiles + round * kTouched + i));
  }
}

// A scratch area: the generated tree once, and the environment every varn run gets.
struct Area {
  core::testing::TempDir dir;
  fs::path pristine = dir / "pristine";
  std::string varn_env;
  std::string git = "git -c user.name=bench -c user.email=bench@example.com -c gc.auto=0";

  Area() {
    write_tree(pristine);
    fs::create_directories(dir / "home");
    varn_env = "HOME=" + shell_quoted(dir / "home") + " XDG_CONFIG_HOME=" + shell_quoted(dir / "home") +
               " XDG_CACHE_HOME=" + shell_quoted(dir / "home") + " ";
  }
  fs::path fresh_copy(const std::string& name) const {
    const fs::path target = dir / name;
    fs::remove_all(target);
    fs::copy(pristine, target, fs::copy_options::recursive);
    // The copy keeps the old times, so no file is racy for either side.
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      if (!entry.is_regular_file()) continue;
      const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
    return target;
  }
  std::string varn(const fs::path& repo, const std::string& args) const {
    return "cd " + shell_quoted(repo) + " && " + varn_env + VARN_BINARY + " " + args +
           " > /dev/null 2>&1";
  }
  std::string git_in(const fs::path& repo, const std::string& args) const {
    return "cd " + shell_quoted(repo) + " && " + git + " " + args;
  }
};

Area& area() {
  static Area the_area;
  return the_area;
}

// Times the two commands back to back, alternating which runs first.
struct Pair {
  double varn_total = 0;
  double git_total = 0;
  bool varn_first = true;

  double run(const std::string& varn_command, const std::string& git_command) {
    double varn_s = 0;
    auto run_varn = [&] { varn_s = seconds_of([&] { run_or_abort(varn_command); }); };
    auto run_git = [&] { git_total += seconds_of([&] { run_or_abort(git_command); }); };
    if (varn_first) {
      run_varn();
      run_git();
    } else {
      run_git();
      run_varn();
    }
    varn_first = !varn_first;
    varn_total += varn_s;
    return varn_s;
  }
};

void BM_NewFirst(benchmark::State& state) {
  Area& a = area();
  Pair pair;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path varn_repo = a.fresh_copy("varn-first");
    const fs::path git_repo = a.fresh_copy("git-first");
    state.ResumeTiming();
    const double varn_s = pair.run(
        a.varn(varn_repo, "init --identity bench") + " && " + a.varn(varn_repo, "new -m first"),
        a.git_in(git_repo, "init -q") + " && " + a.git_in(git_repo, "add -A") + " && " +
            a.git_in(git_repo, "commit -q -m first"));
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = pair.git_total > 0 ? pair.varn_total / pair.git_total : 0;
  state.counters["files"] = kFiles;
}

void BM_NewTouched(benchmark::State& state) {
  Area& a = area();
  const fs::path varn_repo = a.fresh_copy("varn-touched");
  const fs::path git_repo = a.fresh_copy("git-touched");
  run_or_abort(a.varn(varn_repo, "init --identity bench") + " && " +
               a.varn(varn_repo, "new -m first"));
  run_or_abort(a.git_in(git_repo, "init -q") + " && " + a.git_in(git_repo, "add -A") + " && " +
               a.git_in(git_repo, "commit -q -m first"));
  Pair pair;
  std::uint32_t round = 0;
  for (auto _ : state) {
    ++round;
    touch_files(varn_repo, round);
    touch_files(git_repo, round);
    const double varn_s = pair.run(a.varn(varn_repo, "new -m touched"),
                                   a.git_in(git_repo, "commit -q -a -m touched"));
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = pair.git_total > 0 ? pair.varn_total / pair.git_total : 0;
  state.counters["files"] = kTouched;
}

BENCHMARK(BM_NewFirst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NewTouched)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
