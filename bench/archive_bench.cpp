// `varn archive` from the built binary against `git archive` on the same generated tree of
// 10,000 files of 4 KiB in nested directories, recorded by `varn new` and by `git commit`:
//
// - Ustar: `varn archive <file> HEAD` against `git archive --format=tar HEAD > <file>`.
// - TarZst: `varn archive <file> HEAD --format tar.zst` against
//   `git archive --format=tar HEAD | zstd -6 -q > <file>` (the same level, one frame).
//
// Both run as child processes through the shell, so both pay process starts and write their file
// outside the trees. Each iteration runs the two back to back, alternating which goes first;
// `Time` is varn alone (manual time) and `vs_git` is varn's total time over git's.

#include <benchmark/benchmark.h>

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

constexpr int kArchiveFiles = 10000;

struct ArchiveRepos {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string varn_env;
  std::string git = "git -c user.name=bench -c user.email=bench@example.com -c gc.auto=0";

  ArchiveRepos() {
    for (const fs::path& root : {varn_repo, git_repo}) {
      for (int i = 0; i < kArchiveFiles; ++i) {
        const fs::path file = root / file_path(i);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << file_text(static_cast<std::uint32_t>(i));
      }
    }
    fs::create_directories(dir / "home");
    varn_env = "HOME=" + shell_quoted(dir / "home") +
               " XDG_CONFIG_HOME=" + shell_quoted(dir / "home") +
               " XDG_CACHE_HOME=" + shell_quoted(dir / "home") + " ";
    run_or_abort(varn("init --identity bench") + " && " + varn("new -m first"));
    run_or_abort(git_in("init -q") + " && " + git_in("add -A") + " && " +
                 git_in("commit -q -m first"));
  }

  std::string varn(const std::string& args) const {
    return "cd " + shell_quoted(varn_repo) + " && " + varn_env + VARN_BINARY + " " + args +
           " > /dev/null 2>&1";
  }
  std::string git_in(const std::string& args) const {
    return "cd " + shell_quoted(git_repo) + " && " + git + " " + args + " > /dev/null";
  }
  std::string out(const std::string& name) const { return shell_quoted(dir / name); }
};

ArchiveRepos& archive_repos() {
  static std::unique_ptr<ArchiveRepos> made = std::make_unique<ArchiveRepos>();
  return *made;
}

void archive_race(benchmark::State& state, const std::string& varn_command,
                  const std::string& git_command) {
  bench::GitRace race;
  for (auto _ : state) {
    state.SetIterationTime(race.run_commands(varn_command, git_command));
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kArchiveFiles;
}

void BM_ArchiveUstar(benchmark::State& state) {
  ArchiveRepos& repos = archive_repos();
  archive_race(state, repos.varn("archive " + repos.out("varn.tar") + " HEAD"),
               "cd " + shell_quoted(repos.git_repo) + " && " + repos.git +
                   " archive --format=tar HEAD > " + repos.out("git.tar"));
}

void BM_ArchiveTarZst(benchmark::State& state) {
  ArchiveRepos& repos = archive_repos();
  archive_race(state, repos.varn("archive " + repos.out("varn.tar.zst") + " HEAD --format tar.zst"),
               "cd " + shell_quoted(repos.git_repo) + " && " + repos.git +
                   " archive --format=tar HEAD | zstd -6 -q > " + repos.out("git.tar.zst"));
}

BENCHMARK(BM_ArchiveUstar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ArchiveTarZst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
