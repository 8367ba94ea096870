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
// time over git's. Every run is checked, untimed, and a failed check aborts: a new lane and a new
// worktree hold every file's bytes, and the listing names each lane at the recorded tip with only
// the rewritten one dirty (git's statuses are checked once, as they cannot change between runs).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::file_path;
using bench::file_text;
using bench::output_of;
using bench::read_file;
using bench::run_or_abort;
using bench::shell_quoted;

constexpr int kLaneFiles = 10'000;
constexpr int kListedLanes = 4;

[[noreturn]] void lanes_bench_fail(const std::string& what) {
  std::fprintf(stderr, "lanes_bench: %s\n", what.c_str());
  std::abort();
}

// The lines of a command's output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LaneRepos {
  core::testing::TempDir dir;
  int files = bench::count_from_env("VARN_BENCH_LANE_FILES", 0, kLaneFiles);
  fs::path varn_repo = dir / "varn";
  fs::path varn_lanes = dir / "varn-lanes";
  fs::path git_repo = dir / "git";
  fs::path git_trees = dir / "git-trees";
  // What the timed varn command printed.
  fs::path varn_out = dir / "varn.out";
  std::string varn_env;
  // The primary's recorded version, full hex: every lane is born there.
  std::string tip;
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
    for (const std::string& line :
         lines_of(output_of(varn_command("log --porcelain -n 1", "/dev/null")))) {
      if (line.starts_with("*\t")) tip = line.substr(2, line.find('\t', 2) - 2);
    }
    if (tip.size() != 64) lanes_bench_fail("no recorded version in `varn log --porcelain`");
  }

  std::string varn(const std::string& args, const fs::path& where = {}) const {
    return varn_command(args, "/dev/null", where) + " > /dev/null";
  }
  // A varn command whose standard output is left for the caller; its errors go to `errors`.
  std::string varn_command(const std::string& args, const fs::path& errors,
                           const fs::path& where = {}) const {
    return "cd " + shell_quoted(where.empty() ? varn_repo : where) + " && " + varn_env +
           VARN_BINARY + " " + args + " 2> " + shell_quoted(errors);
  }
  // A varn command whose output is kept in `varn_out` for checking.
  std::string varn_kept(const std::string& args) const {
    return varn_command(args, "/dev/null") + " > " + shell_quoted(varn_out);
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
  // A fresh checkout holds every generated file, with its bytes, and no other file beside them.
  void check_checkout(const fs::path& root, const std::string& side) const {
    for (int i = 0; i < files; ++i) {
      if (read_file(root / file_path(i)) != file_text(static_cast<std::uint32_t>(i))) {
        lanes_bench_fail(side + " " + (root / file_path(i)).string() +
                         " does not hold the recorded bytes");
      }
    }
    int held = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
      if (entry.is_regular_file()) ++held;
    }
    if (held != files) {
      lanes_bench_fail(side + " " + root.string() + " holds " + std::to_string(held) +
                       " files under src/, not " + std::to_string(files));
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
    const double varn_s = race.run(
        [&] { return bench::seconds_of([&] { run_or_abort(repos.varn_kept("lane new")); }); },
        repos.git_in("worktree add -q --detach " + shell_quoted(repos.git_trees / tree)));
    state.SetIterationTime(varn_s);
    state.PauseTiming();
    // The report names the lane's directory, beside the primary: "lane '<id>' at <dir> — ...".
    const std::string report = read_file(repos.varn_out);
    const std::string at = " at " + repos.varn_lanes.string() + "/";
    const std::size_t from = report.find(at);
    const std::size_t to = report.find(" — ", from == std::string::npos ? 0 : from);
    if (!report.starts_with("lane '") || from == std::string::npos || to == std::string::npos) {
      lanes_bench_fail("varn's report does not name a lane beside the primary: " + report);
    }
    repos.check_checkout(report.substr(from + 4, to - from - 4), "varn's lane");
    repos.check_checkout(repos.git_trees / tree, "git's worktree");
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
    // git sees the same state: the rewritten files modified in the first worktree, none elsewhere.
    const std::size_t modified =
        lines_of(output_of("cd " + shell_quoted(tree) + " && " + repos.git + " status --porcelain"))
            .size();
    if (modified != static_cast<std::size_t>(k == 0 ? repos.files / 100 : 0)) {
      lanes_bench_fail("git's worktree " + tree.string() + " shows " + std::to_string(modified) +
                       " changed files");
    }
  }
  const std::string tip_shown = "  tip " + repos.tip.substr(0, 8) + "  ";
  bench::GitRace race;
  for (auto _ : state) {
    const double varn_s =
        race.run([&] { return bench::seconds_of([&] { run_or_abort(repos.varn_kept("lanes")); }); },
                 git_command);
    state.SetIterationTime(varn_s);
    // One row per lane, each at the primary's tip, and only the rewritten lane dirty.
    const std::string listing = read_file(repos.varn_out);
    const std::vector<std::string> lines = lines_of(listing);
    int rows = 0;
    for (const std::string& line : lines) {
      if (line.find(tip_shown) != std::string::npos) ++rows;
    }
    for (int k = 0; k < kListedLanes; ++k) {
      const std::string path = (repos.varn_lanes / ("l" + std::to_string(k))).string();
      const std::string* row = nullptr;
      for (const std::string& line : lines) {
        if (line.find(" " + path + tip_shown) != std::string::npos) row = &line;
      }
      if (row == nullptr) {
        lanes_bench_fail("varn's listing has no row for " + path + " at the tip:\n" + listing);
      }
      if ((row->find("[dirty") != std::string::npos) != (k == 0)) {
        lanes_bench_fail("varn's listing shows " + path + (k == 0 ? " clean" : " dirty") + ":\n" +
                         listing);
      }
    }
    if (rows != kListedLanes) {
      lanes_bench_fail("varn's listing has " + std::to_string(rows) + " lane rows:\n" + listing);
    }
  }
  repos.remove_all();
  state.counters["vs_git"] = race.vs_git();
  state.counters["lanes"] = kListedLanes;
}

BENCHMARK(BM_LaneNew)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Lanes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
