// Annotating a long-lived file, the built `varn` against `git` on the same generated history: a
// file of 3,000 lines, then 1,000 changes, each rewriting a few lines picked by a seeded random
// generator. Both sides record the history the way a user does, one `varn new -m` and one
// `git commit -a` per change, in two working trees given the same edits.
//
// - argument 0: `varn blame f.txt` against `git blame f.txt`;
// - argument 1: `varn blame f.txt --porcelain` against `git blame --porcelain f.txt`.
//
// Both run warm (one untimed run of each first) as child processes through the shell, back to
// back, alternating which goes first. `Time` is varn alone and `vs_git` is varn's total over
// git's. VARN_BLAME_BENCH_CHANGES sets a shorter history.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/git_race.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::shell_quoted;

constexpr int kBlameLines = 3000;
constexpr int kBlameEditedPerChange = 4;
const int kBlameChanges = bench::count_from_env("VARN_BLAME_BENCH_CHANGES", 1, 1000);

std::string blame_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct BlameArea {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string varn_env;
  std::string git = "git -c user.name=bench -c user.email=bench@example.com -c gc.auto=0";

  BlameArea() {
    fs::create_directories(dir / "home");
    fs::create_directories(varn_repo);
    varn_env = "HOME=" + shell_quoted(dir / "home") +
               " XDG_CONFIG_HOME=" + shell_quoted(dir / "home") +
               " XDG_CACHE_HOME=" + shell_quoted(dir / "home") + " ";
    run_or_abort("git init -q --initial-branch=main " + shell_quoted(git_repo));
    run_or_abort(varn(varn_repo, "init --identity bench"));

    std::mt19937 random(26);
    std::vector<std::string> lines;
    for (int i = 0; i < kBlameLines; ++i) {
      lines.push_back("line " + std::to_string(i) + " of the original text, " +
                      std::to_string(random()));
    }
    record(lines, 0, true);
    for (int change = 1; change < kBlameChanges; ++change) {
      for (int e = 0; e < kBlameEditedPerChange; ++e) {
        const auto at = static_cast<std::size_t>(random() % kBlameLines);
        lines[at] = "line " + std::to_string(at) + " as change " + std::to_string(change) +
                    " wrote it, " + std::to_string(random());
      }
      record(lines, change, false);
    }
  }

  void record(const std::vector<std::string>& lines, int change, bool first) {
    const std::string text = blame_text(lines);
    std::ofstream(varn_repo / "f.txt", std::ios::binary) << text;
    std::ofstream(git_repo / "f.txt", std::ios::binary) << text;
    const std::string message = "change-" + std::to_string(change);
    run_or_abort(varn(varn_repo, "new -m " + message));
    if (first) run_or_abort(git_in(git_repo, "add f.txt"));
    run_or_abort(git_in(git_repo, "commit -q -a -m " + message));
  }

  std::string varn(const fs::path& repo, const std::string& args) const {
    return "cd " + shell_quoted(repo) + " && " + varn_env + VARN_BINARY + " " + args +
           " > /dev/null 2>&1";
  }
  std::string git_in(const fs::path& repo, const std::string& args) const {
    return "cd " + shell_quoted(repo) + " && " + git + " " + args + " > /dev/null";
  }
};

BlameArea& blame_area() {
  static BlameArea the_area;
  return the_area;
}

void BM_Blame(benchmark::State& state) {
  BlameArea& a = blame_area();
  const bool porcelain = state.range(0) == 1;
  const std::string ours =
      a.varn(a.varn_repo, porcelain ? "blame f.txt --porcelain" : "blame f.txt");
  const std::string theirs =
      a.git_in(a.git_repo, porcelain ? "blame --porcelain f.txt" : "blame f.txt");
  run_or_abort(ours);
  run_or_abort(theirs);
  bench::GitRace race;
  for (auto _ : state) {
    const double s =
        race.run([&] { return bench::seconds_of([&] { run_or_abort(ours); }); }, theirs);
    state.SetIterationTime(s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kBlameChanges;
}
BENCHMARK(BM_Blame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
