// Asking a recorded tree a question without materializing it, the built `varn seek` against git
// answering the same question from its commit: 10,000 generated source-like files of 4 KiB,
// recorded in varn with `varn new` and committed in git.
//
// - BM_SeekList: the listing (`varn seek`, every readable path with its label) against
//   `git ls-tree -r --name-only HEAD`; argument 0 the human shape, 1 porcelain, 2 JSON.
// - BM_SeekText: a search (`varn seek --text`) against `git grep ... HEAD`, so both read stored
//   objects (varn's decrypted, git's inflated); argument 0 a fixed string, 1 the same with -i,
//   2 an -E alternation, 3 a fixed string with -l; git runs with its default threads.
//
// Both run warm (one untimed run of each first) as child processes through the shell, output to
// /dev/null, back to back, alternating which goes first. Untimed, before the race, both sides
// must name the same paths (the listing) or the same lines (the search). `Time` is varn alone
// and `vs_git` is varn's total over git's. VARN_SEEK_BENCH_FILES sets a smaller tree.

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/paired_repos.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::shell_quoted;

const int kSeekFiles = bench::count_from_env("VARN_SEEK_BENCH_FILES", 1, 10000);

struct SeekSearch {
  const char* name;
  std::string varn_flags;  // after `varn seek`
  std::string git_flags;   // after `git grep`
};

const std::array<SeekSearch, 4> kSeekSearches = {{
    {"fixed", "--text 'value engine'", "'value engine'"},
    {"ignore_case", "--text 'VALUE ENGINE' -i", "-i 'VALUE ENGINE'"},
    {"alternation", "--text 'static const|return path' -E", "-E 'static const|return path'"},
    {"names_only", "--text 'value engine' -l", "-l 'value engine'"},
}};

const std::array<const char*, 3> kSeekShapes = {"", " --porcelain", " --json"};

struct SeekArea : bench::PairedRepos {
  SeekArea() {
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < kSeekFiles; ++i) {
        bench::write_old_file(root, i, bench::file_text(static_cast<std::uint32_t>(i)));
      }
    }
    record_base();
  }

  std::string varn_in(const std::string& args) const { return varn_command(args); }
  std::string git_in(const std::string& args) const {
    return "cd " + shell_quoted(git_repo) + " && " + git + " " + args;
  }
};

SeekArea& seek_area() {
  static SeekArea the_area;
  return the_area;
}

void BM_SeekList(benchmark::State& state) {
  SeekArea& a = seek_area();
  const std::string shape = kSeekShapes.at(static_cast<std::size_t>(state.range(0)));
  const std::string ours = a.varn_in("seek" + shape) + " > /dev/null";
  const std::string theirs = a.git_in("ls-tree -r --name-only HEAD > /dev/null");
  run_or_abort(ours);
  run_or_abort(theirs);
  // Untimed: both list the same paths (varn's porcelain rows carry the path last).
  const std::string varn_paths =
      bench::output_of(a.varn_in("seek --porcelain") + " | grep '^P' | cut -f4 | sort");
  const std::string git_paths = bench::output_of(a.git_in("ls-tree -r --name-only HEAD | sort"));
  if (varn_paths != git_paths || varn_paths.empty()) {
    state.SkipWithError("varn seek and git ls-tree list different paths");
    return;
  }
  bench::GitRace race;
  for (auto _ : state) state.SetIterationTime(race.run_commands(ours, theirs));
  state.SetLabel(std::string("listing") + shape + " vs git ls-tree");
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kSeekFiles;
}
BENCHMARK(BM_SeekList)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_SeekText(benchmark::State& state) {
  SeekArea& a = seek_area();
  const SeekSearch& search = kSeekSearches.at(static_cast<std::size_t>(state.range(0)));
  const std::string ours = a.varn_in("seek " + search.varn_flags) + " > /dev/null";
  // git grep exits 1 when nothing matched; that is an answer, not a failure.
  const std::string theirs =
      a.git_in("grep " + search.git_flags + " HEAD > /dev/null; [ $? -le 1 ]");
  run_or_abort(ours);
  run_or_abort(theirs);
  // Untimed: both name the same hits, as "path:line" or "path" rows sorted; varn's human rows
  // carry the line number and git's the commit, and both are dropped.
  const std::string varn_hits = bench::output_of(a.varn_in("seek " + search.varn_flags) +
                                                 " | sed 's/^\\([^:]*\\):[0-9]*:/\\1:/' | sort");
  const std::string git_hits =
      bench::output_of(a.git_in("grep " + search.git_flags + " HEAD | sed 's/^HEAD://' | sort"));
  if (varn_hits != git_hits || varn_hits.empty()) {
    state.SkipWithError("varn seek and git grep name different hits");
    return;
  }
  bench::GitRace race;
  for (auto _ : state) state.SetIterationTime(race.run_commands(ours, theirs));
  state.SetLabel(std::string(search.name) + " vs git grep");
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kSeekFiles;
}
BENCHMARK(BM_SeekText)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
