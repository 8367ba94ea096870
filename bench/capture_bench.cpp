// Capturing a working tree against git reading the same files: a generated tree of N files of
// 4 KiB in nested directories (N = 10,000 and 100,000), written long ago so that nothing is racy.
//
// - Cold: a capture with no stat cache, which reads and hashes every file, against
//   `git hash-object --stdin-paths` over the same files.
// - Warm: a capture whose stat cache vouches for every file, so no file is opened, against
//   `git status --porcelain` on the same tree committed and unchanged.
//
// Each iteration times the capture and the git command back to back, alternating which runs
// first, so load on the machine slows both alike. `Time` is the capture alone (manual time);
// `vs_git` is capture time over git time; `files_read` is how many files the capture opened. The
// capture keeps digests only, as `git hash-object` and `git status` do. git runs as a child process
// and the capture in this process, so git pays a process start the capture does not: on the warm
// 10,000-file tree that start is a visible part of git's time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/tree/capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;

using bench::file_path;
using bench::file_text;
using bench::kFileBytes;
using bench::kLongAgo;

// One generated tree per size, committed to git, with the list of its files for hash-object.
struct Tree {
  core::testing::TempDir dir;
  core::StoreLayout layout = core::StoreLayout::primary(dir.path() / ".varn");
  std::string quoted_root;

  explicit Tree(int files) {
    fs::create_directories(dir.path() / ".varn");
    std::ofstream list(dir.path() / ".varn" / "paths");
    for (int i = 0; i < files; ++i) {
      const fs::path file = dir.path() / file_path(i);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << file_text(static_cast<std::uint32_t>(i));
      const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      list << file_path(i) << '\n';
    }
    list.close();
    quoted_root = "'" + dir.path().string() + "'";
    run_or_abort("cd " + quoted_root +
                 " && git init -q && git -c user.name=b -c user.email=b@b add -A src && "
                 "git -c user.name=b -c user.email=b@b commit -q -m tree");
  }
};

Tree& tree_of(int files) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& slot = trees[files];
  if (!slot) slot = std::make_unique<Tree>(files);
  return *slot;
}

void compare(benchmark::State& state, bool warm, const std::string& git_command) {
  Tree& tree = tree_of(static_cast<int>(state.range(0)));
  const fs::path cache = tree.dir.path() / ".varn" / "stat-cache";
  if (warm) {
    fs::remove(cache);
    // A first capture that saves the cache; every later one finds each file vouched for.
    if (!work::capture_tree(tree.dir.path(), tree.layout, false,
                            work::CaptureBytes::kDigestsOnly)) {
      state.SkipWithError("capture");
    }
  }
  bench::GitRace race;
  std::size_t files_read = 0;
  for (auto _ : state) {
    if (!warm) fs::remove(cache);
    // Freeing what the capture holds is left out of its time: a verb's process ends instead.
    std::optional<std::expected<work::TreeCapture, work::CliError>> captured;
    auto capture = [&] {
      const double seconds = bench::seconds_of([&] {
        captured.emplace(work::capture_tree(tree.dir.path(), tree.layout, true,
                                            work::CaptureBytes::kDigestsOnly));
      });
      if (!*captured) {
        state.SkipWithError("capture failed");
      } else {
        files_read = (*captured)->contents.size();
      }
      return seconds;
    };
    state.SetIterationTime(race.run(capture, git_command));
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["files_read"] = static_cast<double>(files_read);
  state.counters["files"] = static_cast<double>(state.range(0));
}

void BM_CaptureCold(benchmark::State& state) {
  Tree& tree = tree_of(static_cast<int>(state.range(0)));
  compare(state, false,
          "cd " + tree.quoted_root + " && git hash-object --stdin-paths < .varn/paths > /dev/null");
}

void BM_CaptureWarm(benchmark::State& state) {
  Tree& tree = tree_of(static_cast<int>(state.range(0)));
  compare(state, true, "cd " + tree.quoted_root + " && git status --porcelain > /dev/null");
}

BENCHMARK(BM_CaptureCold)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureWarm)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
