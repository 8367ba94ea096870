// Searching recorded content, the built `varn grep` against `git grep` over the same commit: a
// tree of 10,000 generated source-like files of 4 KiB, one 32 MiB file of the same text and one
// file holding a single line of 32 KiB, recorded in varn with `varn new` and committed in git.
// git reads the commit (`git grep ... HEAD`), so both sides read stored objects: varn's are
// decrypted, git's inflated.
//
// - argument 0, the search: 0 a fixed string, 1 the same with -i, 2 a word with -w, 3 an -E
//   alternation, 4 `(a|aa)*c` with -E on the file of the long line (both sides scoped to it);
// - argument 1, git's threads: 0 git's default, 1 `--threads 1`.
//
// Both run warm (one untimed run of each first) as child processes through the shell, output to
// /dev/null, back to back, alternating which goes first. `Time` is varn alone and `vs_git` is
// varn's total over git's. VARN_GREP_BENCH_FILES sets a smaller tree.

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <fstream>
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

const int kGrepFiles = bench::count_from_env("VARN_GREP_BENCH_FILES", 1, 10000);
constexpr std::size_t kGrepBigBytes = 32u << 20;
// git's matcher takes time quadratic in this line for `(a|aa)*c` (10 KB 0.17 s, 40 KB 2.6 s, and
// 1 MiB was still running after 13 minutes), so the race holds it to 32 KiB.
constexpr std::size_t kGrepLongLine = 32u << 10;

struct GrepSearch {
  const char* name;
  std::string flags;  // the same words for both sides
  std::string scope;  // a pathspec after "--", or nothing
};

const std::array<GrepSearch, 5> kGrepSearches = {{
    {"fixed", "'value engine'", ""},
    {"ignore_case", "-i 'VALUE ENGINE'", ""},
    {"whole_word", "-w seal", ""},
    {"alternation", "-E 'static const|return path'", ""},
    {"pathological", "-E '(a|aa)*c'", "long.txt"},
}};

struct GrepArea : bench::PairedRepos {
  GrepArea() {
    std::string big;
    big.reserve(kGrepBigBytes);
    for (std::uint32_t seed = 1'000'000; big.size() < kGrepBigBytes; ++seed) {
      big += bench::file_text(seed);
    }
    const std::string long_line = std::string(kGrepLongLine, 'a') + "\n";
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < kGrepFiles; ++i) {
        bench::write_old_file(root, i, bench::file_text(static_cast<std::uint32_t>(i)));
      }
      std::ofstream(root / "big.txt", std::ios::binary) << big;
      std::ofstream(root / "long.txt", std::ios::binary) << long_line;
    }
    record_base();
  }

  std::string varn_in(const std::string& args) const {
    return varn_command(args) + " > /dev/null 2>&1";
  }
  // The hits each side reports, as "path:text" lines sorted: varn's rows carry the line number,
  // git's the commit, and both are dropped.
  std::string varn_hits(const GrepSearch& search) const {
    return bench::output_of(varn_command("grep " + search.flags) +
                            (search.scope.empty() ? "" : " -- " + search.scope) +
                            " | sed 's/^\\([^:]*\\):[0-9]*:/\\1:/' | sort");
  }
  std::string git_hits(const GrepSearch& search) const {
    return bench::output_of(
        "cd " + shell_quoted(git_repo) + " && " + git + " grep " + search.flags + " HEAD" +
        (search.scope.empty() ? "" : " -- " + search.scope) + " | sed 's/^HEAD://' | sort");
  }
  std::string varn_grep(const GrepSearch& search) const {
    return varn_in("grep " + search.flags + (search.scope.empty() ? "" : " -- " + search.scope));
  }
  std::string git_grep(const GrepSearch& search, bool one_thread) const {
    // git grep exits 1 when nothing matched; that is an answer, not a failure.
    return "cd " + shell_quoted(git_repo) + " && { " + git + " grep" +
           (one_thread ? " --threads 1" : "") + " " + search.flags + " HEAD" +
           (search.scope.empty() ? "" : " -- " + search.scope) + " > /dev/null; [ $? -le 1 ]; }";
  }
};

GrepArea& grep_area() {
  static GrepArea the_area;
  return the_area;
}

void BM_Grep(benchmark::State& state) {
  GrepArea& a = grep_area();
  const GrepSearch& search = kGrepSearches.at(static_cast<std::size_t>(state.range(0)));
  const std::string ours = a.varn_grep(search);
  const std::string theirs = a.git_grep(search, state.range(1) == 1);
  run_or_abort(ours);
  run_or_abort(theirs);
  // Untimed: both name the same lines, or the race compares two different answers.
  if (state.range(1) == 0) {
    const std::string varn_lines = a.varn_hits(search);
    if (varn_lines != a.git_hits(search) || varn_lines.empty() != (state.range(0) == 4)) {
      state.SkipWithError("varn grep and git grep name different lines");
      return;
    }
  }
  bench::GitRace race;
  for (auto _ : state) state.SetIterationTime(race.run_commands(ours, theirs));
  state.SetLabel(std::string(search.name) + (state.range(1) == 1 ? " vs git --threads 1" : ""));
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kGrepFiles;
}
BENCHMARK(BM_Grep)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
