// The pipeline's landing checks and its scratch tree, the built `varn pipeline run` against git
// doing the nearest work: a tree of 10,000 generated markdown files of 4 KiB under `docs/` (one
// in a hundred with CRLF line ends), recorded with `varn new` and committed in git.
//
// - argument 0 = 0, the checks: `pipeline run` with the three landing checks (`line-ending`,
//   `runbook-portability`, `doc-link`) over the working tree, one walk and one read per file,
//   against `git grep -l -I '\r$'` over git's working tree;
// - argument 0 = 1, the scratch tree: `pipeline run --version HEAD --on main`, which writes the
//   version's readable tree into a private scratch directory, finds no `main` step there and
//   removes the tree, against `git archive HEAD | tar -x -C` into a fresh directory, removed
//   after.
//
// Both run warm (one untimed run of each first) as child processes through the shell, output to
// /dev/null, back to back, alternating which goes first. `Time` is varn alone and `vs_git` is
// varn's total over git's. VARN_PIPELINE_BENCH_FILES sets a smaller tree.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/paired_repos.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::shell_quoted;

const int kPipelineFiles = bench::count_from_env("VARN_PIPELINE_BENCH_FILES", 1, 10000);

constexpr std::string_view kPipelineChecks =
    "endings change check line-ending\n"
    "runbooks change check runbook-portability\n"
    "links change check doc-link\n";

std::string markdown_path(int i) {
  return "docs/d" + std::to_string(i % 10) + "/s" + std::to_string(i / 1000) + "/f" +
         std::to_string(i) + ".md";
}

// The generated text, with CRLF line ends in one file of a hundred.
std::string markdown_text(int i) {
  std::string text = bench::file_text(static_cast<std::uint32_t>(i));
  if (i % 100 != 0) return text;
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

struct PipelineArea : bench::PairedRepos {
  PipelineArea() {
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < kPipelineFiles; ++i) {
        const fs::path file = root / markdown_path(i);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << markdown_text(i);
      }
      std::ofstream(root / ".varnpipeline", std::ios::binary) << kPipelineChecks;
    }
    record_base();
  }

  // The checks find the CRLF files and exit 2; anything else is a failure.
  std::string varn_checks() const {
    return "{ " + varn_command("pipeline run --porcelain") + " > /dev/null 2>&1; [ $? -eq 2 ]; }";
  }
  std::string git_checks() const {
    return "cd " + shell_quoted(git_repo) + " && git grep -l -I \"$(printf '\\r')\\$\" > /dev/null";
  }
  std::string varn_scratch() const {
    return varn_command("pipeline run --version HEAD --on main") + " > /dev/null 2>&1";
  }
  std::string git_scratch() const {
    const std::string out = shell_quoted(dir / "archive");
    return "rm -rf " + out + " && mkdir " + out + " && cd " + shell_quoted(git_repo) +
           " && git archive HEAD | tar -x -C " + out + " && rm -rf " + out;
  }
};

PipelineArea& pipeline_area() {
  static PipelineArea the_area;
  return the_area;
}

void BM_Pipeline(benchmark::State& state) {
  PipelineArea& a = pipeline_area();
  const bool scratch = state.range(0) == 1;
  const std::string ours = scratch ? a.varn_scratch() : a.varn_checks();
  const std::string theirs = scratch ? a.git_scratch() : a.git_checks();
  run_or_abort(ours);
  run_or_abort(theirs);
  // Untimed: both find the same CRLF files, or the race compares two different answers.
  if (!scratch) {
    const std::string git_files = bench::output_of(
        "cd " + shell_quoted(a.git_repo) + " && git grep -l -I \"$(printf '\\r')\\$\" | wc -l");
    if (std::stoi(git_files) != (kPipelineFiles + 99) / 100) {
      state.SkipWithError("git grep found another set of CRLF files");
      return;
    }
  }
  bench::GitRace race;
  for (auto _ : state) state.SetIterationTime(race.run_commands(ours, theirs));
  state.SetLabel(scratch ? "scratch tree vs git archive | tar -x"
                         : "three checks vs git grep -l -I '\\r$'");
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kPipelineFiles;
}
BENCHMARK(BM_Pipeline)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
