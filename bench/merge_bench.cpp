// The text merge against git's own: `merge_text` on generated files of N lines (N = 10,000 and
// 100,000) with scattered, non-overlapping edits on both sides, against `git merge-file -p` on
// the same three files written to a temporary directory.
//
// Our side rewrites one line in a hundred and deletes one in a thousand; their side rewrites
// another line in a hundred and inserts one in a thousand, never next to one of ours, so both
// merges are clean. Before timing, the two answers are compared byte for byte.
//
// Each iteration times the merge and the git command back to back, alternating which runs first,
// so load on the machine slows both alike. `Time` is `merge_text` alone (manual time); `vs_git`
// is its time over git's. git runs as a child process through the shell and pays a process start
// (and reading and writing files) that the in-process merge does not; `git_floor_ms` is what the
// same command costs on three one-line files, measured once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/git_race.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/merge/text_merge.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;

// Source-like lines: mostly distinct statements, with the blank lines and closing braces that
// real files repeat.
std::string merge_bench_line(std::size_t i) {
  if (i % 9 == 8) return "\n";
  if (i % 9 == 7) return "}\n";
  const auto mixed = static_cast<std::uint32_t>(i * 2654435761u);
  return "    value_" + std::to_string(mixed % 997) + " = compute(" + std::to_string(i) + ", " +
         std::to_string(mixed % 31) + ");\n";
}

struct MergeInputs {
  std::string base, ours, theirs;
};

MergeInputs merge_bench_inputs(std::size_t lines) {
  MergeInputs in;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string line = merge_bench_line(i);
    in.base += line;
    // Ours: a rewrite at 10 of every hundred lines, a deletion at 500 of every thousand.
    if (i % 100 == 10) {
      in.ours += "    ours_rewrote(" + std::to_string(i) + ");\n";
    } else if (i % 1000 != 500) {
      in.ours += line;
    }
    // Theirs: a rewrite at 60 of every hundred lines, an insertion after 800 of every thousand.
    if (i % 100 == 60) {
      in.theirs += "    theirs_rewrote(" + std::to_string(i) + ");\n";
    } else {
      in.theirs += line;
    }
    if (i % 1000 == 800) in.theirs += "    theirs_inserted(" + std::to_string(i) + ");\n";
  }
  return in;
}

void merge_bench_write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string merge_bench_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One set of files per size, with git's answer checked against ours once.
struct MergeFiles {
  core::testing::TempDir dir;
  MergeInputs in;
  std::string git_command;
  std::optional<std::string> mismatch;

  explicit MergeFiles(std::size_t lines) : in(merge_bench_inputs(lines)) {
    merge_bench_write(dir / "base", in.base);
    merge_bench_write(dir / "ours", in.ours);
    merge_bench_write(dir / "theirs", in.theirs);
    const std::string root = "'" + dir.path().string() + "'";
    git_command = "cd " + root + " && git merge-file -p ours base theirs > merged";
    run_or_abort(git_command);
    auto merged = core::merge_text(codec::as_bytes(in.base), codec::as_bytes(in.ours),
                                   codec::as_bytes(in.theirs));
    if (!merged) {
      mismatch = "merge_text answered conflict";
    } else if (codec::as_text(*merged) != merge_bench_read(dir / "merged")) {
      mismatch = "merge_text and git merge-file disagree";
    }
  }
};

MergeFiles& files_of(std::size_t lines) {
  static std::map<std::size_t, std::unique_ptr<MergeFiles>> files;
  auto& slot = files[lines];
  if (!slot) slot = std::make_unique<MergeFiles>(lines);
  return *slot;
}

// What `git merge-file -p` costs with next to nothing to merge: the process start and the files.
double merge_bench_git_floor() {
  core::testing::TempDir dir;
  merge_bench_write(dir / "base", "a\n");
  merge_bench_write(dir / "ours", "a\n");
  merge_bench_write(dir / "theirs", "b\n");
  const std::string command =
      "cd '" + dir.path().string() + "' && git merge-file -p ours base theirs > merged";
  run_or_abort(command);
  double total = 0;
  for (int i = 0; i < 20; ++i) total += bench::seconds_of([&] { run_or_abort(command); });
  return total / 20;
}

void BM_MergeText(benchmark::State& state) {
  MergeFiles& files = files_of(static_cast<std::size_t>(state.range(0)));
  if (files.mismatch) {
    state.SkipWithError(files.mismatch->c_str());
    return;
  }
  bench::GitRace race;
  std::size_t merged_bytes = 0;
  for (auto _ : state) {
    auto merge = [&] {
      std::optional<codec::Bytes> merged;
      const double seconds = bench::seconds_of([&] {
        merged = core::merge_text(codec::as_bytes(files.in.base), codec::as_bytes(files.in.ours),
                                  codec::as_bytes(files.in.theirs));
      });
      merged_bytes = merged ? merged->size() : 0;
      return seconds;
    };
    state.SetIterationTime(race.run(merge, files.git_command));
  }
  static const double floor = merge_bench_git_floor();
  state.counters["vs_git"] = race.vs_git();
  state.counters["git_floor_ms"] = floor * 1000;
  state.counters["lines"] = static_cast<double>(state.range(0));
  state.counters["merged_bytes"] = static_cast<double>(merged_bytes);
}

BENCHMARK(BM_MergeText)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
