// `varn seek` over git, the built binary against git answering the same question: the generated
// tree of seek_bench (10,000 source-like files of 4 KiB) committed in a git repository, which is
// also served through a `file://` URL with `uploadpack.allowFilter`.
//
// - BM_SeekGitDisk: a repository on disk. Argument 0: the listing (`seek --in <dir>`) against
//   `git ls-tree -r --name-only HEAD`; 1: a fixed-string search (`--text`) against
//   `git grep -F ... HEAD`.
// - BM_SeekGitUrlCold: the URL with an empty cache, so every run makes its position. Argument 0:
//   the listing against `git clone --bare --depth 1 --filter=blob:none` plus `git ls-tree`;
//   1: a search against the same clone plus `git grep`, which fetches the blobs it reads lazily.
//   Untimed, a cold search must have run git for the clone and one fetch per 500 blobs it reads,
//   never one per file.
//
// Both sides run as child processes through the shell, output to /dev/null, alternating which
// goes first. `Time` is varn alone and `vs_git` is varn's total over git's.
// VARN_SEEK_GIT_BENCH_FILES sets a smaller tree.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::shell_quoted;

const int kSeekGitFiles = bench::count_from_env("VARN_SEEK_GIT_BENCH_FILES", 1, 10000);
constexpr const char* kSeekGitNeedle = "value engine";

struct SeekGitArea {
  core::testing::TempDir dir;
  fs::path repo = dir / "repo";
  fs::path served = dir / "served.git";
  fs::path home = dir / "home";
  std::string git = "git -c user.name=bench -c user.email=bench@example.com -c gc.auto=0";
  std::string url = "file://" + served.string();

  SeekGitArea() {
    fs::create_directories(home);
    run_or_abort("git init -q --initial-branch=main " + shell_quoted(repo));
    for (int i = 0; i < kSeekGitFiles; ++i) {
      bench::write_old_file(repo, i, bench::file_text(static_cast<std::uint32_t>(i)));
    }
    run_or_abort("cd " + shell_quoted(repo) + " && " + git + " add -A && " + git +
                 " commit -q -m base");
    run_or_abort("git clone -q --bare " + shell_quoted(repo) + " " + shell_quoted(served) +
                 " && git --git-dir=" + shell_quoted(served) +
                 " config uploadpack.allowFilter true");
  }

  // `varn seek args` outside any repository, its cache home under the area.
  std::string varn_seek(const std::string& args, const fs::path& cache) const {
    return "cd " + shell_quoted(dir.path()) + " && HOME=" + shell_quoted(home) +
           " VARN_SEEK_CACHE=" + shell_quoted(cache) + " " + VARN_BINARY + " seek " + args;
  }
  std::string in_repo(const std::string& args) const {
    return "cd " + shell_quoted(repo) + " && " + git + " " + args;
  }
};

SeekGitArea& seek_git_area() {
  static SeekGitArea the_area;
  return the_area;
}

std::string seek_git_text_args() {
  return std::string("--text '") + kSeekGitNeedle + "'";
}

void BM_SeekGitDisk(benchmark::State& state) {
  SeekGitArea& a = seek_git_area();
  const bool text = state.range(0) == 1;
  const fs::path cache = a.dir / "disk-cache";
  const std::string in = "--in " + shell_quoted(a.repo);
  const std::string ours =
      a.varn_seek(in + (text ? " " + seek_git_text_args() : ""), cache) + " > /dev/null";
  const std::string theirs = text ? a.in_repo(std::string("grep -F '") + kSeekGitNeedle +
                                              "' HEAD > /dev/null; [ $? -le 1 ]")
                                  : a.in_repo("ls-tree -r --name-only HEAD > /dev/null");
  run_or_abort(ours);
  run_or_abort(theirs);
  // Untimed: both name the same paths.
  const std::string ours_paths = bench::output_of(
      a.varn_seek(in + (text ? " -l " + seek_git_text_args() : ""), cache) + " | cut -f1 | sort");
  const std::string git_paths =
      bench::output_of(text ? a.in_repo(std::string("grep -l -F '") + kSeekGitNeedle +
                                        "' HEAD | sed 's/^HEAD://' | sort")
                            : a.in_repo("ls-tree -r --name-only HEAD | sort"));
  if (ours_paths != git_paths || ours_paths.empty()) {
    state.SkipWithError("varn seek and git name different paths");
    return;
  }
  bench::GitRace race;
  for (auto _ : state) state.SetIterationTime(race.run_commands(ours, theirs));
  state.SetLabel(text ? "on disk, --text vs git grep -F" : "on disk, listing vs git ls-tree");
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kSeekGitFiles;
}
BENCHMARK(BM_SeekGitDisk)
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_SeekGitUrlCold(benchmark::State& state) {
  SeekGitArea& a = seek_git_area();
  const bool text = state.range(0) == 1;
  const fs::path cache = a.dir / "url-cache";
  const fs::path clone = a.dir / "git-clone.git";
  const std::string in = "--in " + shell_quoted(a.url);
  const std::string ours = "rm -rf " + shell_quoted(cache) + " && " +
                           a.varn_seek(in + (text ? " " + seek_git_text_args() : ""), cache) +
                           " > /dev/null";
  const std::string cloned =
      "rm -rf " + shell_quoted(clone) +
      " && git clone -q --bare --depth 1 --filter=blob:none --no-tags " + shell_quoted(a.url) +
      " " + shell_quoted(clone) +
      " && git -c gc.auto=0 -c maintenance.auto=false --git-dir=" + shell_quoted(clone);
  const std::string theirs =
      cloned +
      (text ? std::string(" grep -F '") + kSeekGitNeedle + "' HEAD > /dev/null; [ $? -le 1 ]"
            : std::string(" ls-tree -r --name-only HEAD > /dev/null"));
  // Untimed: a cold search runs git for the clone and then one fetch per batch of 500 blobs it
  // reads, never one per file, as a `git` on PATH that notes each run and hands it to the real
  // one sees.
  const fs::path bin = a.dir / "bin";
  const fs::path log = a.dir / "git-runs";
  const std::string real_git = bench::trimmed(bench::output_of("command -v git"));
  fs::create_directories(bin);
  run_or_abort("printf '#!/bin/sh\\necho \"$*\" >> " + log.string() + "\\nexec " + real_git +
               " \"$@\"\\n' > " + shell_quoted(bin / "git") + " && chmod +x " +
               shell_quoted(bin / "git") + " && rm -rf " + shell_quoted(cache) + " " +
               shell_quoted(log));
  run_or_abort("PATH=" + shell_quoted(bin) + ":$PATH && export PATH && " +
               a.varn_seek(in + " " + seek_git_text_args(), cache) + " > /dev/null");
  const std::string clones = bench::trimmed(
      bench::output_of("grep -c -E '(^| )clone ' " + shell_quoted(log) + " || true"));
  const std::string fetches = bench::trimmed(
      bench::output_of("grep -c -E '(^| )fetch ' " + shell_quoted(log) + " || true"));
  const std::string batches = std::to_string((kSeekGitFiles + 499) / 500);
  if (clones != "1" || fetches != batches) {
    state.SkipWithError(("a cold search ran " + clones + " clone(s) and " + fetches +
                         " fetch(es), not 1 and " + batches)
                            .c_str());
    return;
  }
  run_or_abort(ours);
  run_or_abort(theirs);
  bench::GitRace race;
  for (auto _ : state) state.SetIterationTime(race.run_commands(ours, theirs));
  state.SetLabel(text ? "file:// cold, --text vs clone + git grep"
                      : "file:// cold, listing vs clone + git ls-tree");
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kSeekGitFiles;
}
BENCHMARK(BM_SeekGitUrlCold)
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
