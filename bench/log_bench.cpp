// Reading a long history, the built `varn` against `git` on the same generated history of 10,000
// changes over a tree of 1,000 files of 4 KiB: the first change records the whole tree, every
// later one rewrites one file. The same changes (messages, files and contents) are recorded as
// git commits through one fast-import stream, with a commit-graph file as a fetched or collected
// repository holds.
//
// | argument | varn | git |
// |---|---|---|
// | 0 | `varn log -n 100` | `git log -n 100` |
// | 1 | `varn log --porcelain` (every change) | `git log --format=%H%x09%s` |
// | 2 | `varn heads` | `git rev-list --count HEAD` |
// | 3 | `varn shortlog -s` | `git shortlog -s HEAD` |
//
// The varn history is recorded by the real `new` verb, run in this process through the program's
// own entry (`cli_main`) so that 10,000 process starts are spared; each records a signed change
// exactly as the binary does. The timed commands run the built binary as child processes through
// the shell, as git does, after one untimed `varn log -n 1` has refreshed the stat cache, so
// every capture finds the tree unchanged. Each iteration runs the two back to back, alternating
// which goes first; `Time` is varn alone (manual time) and `vs_git` is varn's total over git's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::file_path;
using bench::file_text;
using bench::kLongAgo;
using bench::run_or_abort;
using bench::seconds_of;

constexpr int kFiles = 1000;
constexpr int kChanges = 10000;

std::string log_bench_quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

std::string change_message(int n) {
  return fmt::format("Change {}: adjust module {}", n, n % 37);
}

// The file change n rewrites (every file, for the first change).
int touched_file(int n) {
  return (n * 7919) % kFiles;
}

std::string touched_text(int n) {
  return file_text(static_cast<std::uint32_t>(kFiles + n));
}

// Runs one verb through the program's entry in this process, its output discarded.
void varn_in_process(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string program = "varn";
  argv.push_back(program.data());
  for (std::string& word : words) argv.push_back(word.data());
  if (cli::cli_main(static_cast<int>(argv.size()), argv.data()) != 0) {
    std::fprintf(stderr, "log_bench: `varn %s` failed\n", words.empty() ? "" : words[0].c_str());
    std::abort();
  }
}

struct History {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string varn_prefix;
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";
  double varn_seconds = 0;
  double git_seconds = 0;

  History() {
    fs::create_directories(dir / "home");
    // Both this process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    varn_prefix = "cd " + log_bench_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    varn_seconds = seconds_of([&] { record_varn(); });
    git_seconds = seconds_of([&] { record_git(); });
    std::fprintf(stderr, "log_bench: generated %d changes: varn %.0f s, git %.1f s\n", kChanges,
                 varn_seconds, git_seconds);
    // Let the last rewritten files age past any racy cutoff, then let one capture vouch for them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_or_abort(varn("log -n 1"));
    run_or_abort(git + " status --porcelain > /dev/null");
  }

  std::string varn(const std::string& args) const {
    return varn_prefix + args + " > /dev/null 2>&1";
  }

  void write_file(int index, const std::string& text, bool old) const {
    const fs::path file = varn_repo / file_path(index);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    if (old) {
      const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
  }

  void record_varn() {
    for (int i = 0; i < kFiles; ++i) write_file(i, file_text(static_cast<std::uint32_t>(i)), true);
    const fs::path before = fs::current_path();
    fs::current_path(varn_repo);
    // The verbs' own reports would flood the terminal 10,000 times over.
    std::fflush(stdout);
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_err = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    varn_in_process({"init", "--identity", "bench"});
    varn_in_process({"new", "-m", change_message(0)});
    for (int n = 1; n < kChanges; ++n) {
      write_file(touched_file(n), touched_text(n), false);
      varn_in_process({"new", "-m", change_message(n)});
    }
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(null);
    fs::current_path(before);
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (int n = 0; n < kChanges; ++n) {
        const std::string message = change_message(n);
        stream << "commit refs/heads/main\ncommitter bench <bench@example.com> " << 1700000000 + n
               << " +0000\ndata " << message.size() << "\n"
               << message << "\n";
        if (n == 0) {
          for (int i = 0; i < kFiles; ++i) {
            const std::string text = file_text(static_cast<std::uint32_t>(i));
            stream << "M 100644 inline " << file_path(i) << "\ndata " << text.size() << "\n"
                   << text << "\n";
          }
        } else {
          const std::string text = touched_text(n);
          stream << "M 100644 inline " << file_path(touched_file(n)) << "\ndata " << text.size()
                 << "\n"
                 << text << "\n";
        }
      }
    }
    run_or_abort("git init -q --initial-branch=main " + log_bench_quoted(git_repo));
    run_or_abort("MALLOC_TOP_PAD_=268435456 " + git + " fast-import --quiet < " +
                 log_bench_quoted(stream_path));
    run_or_abort(git + " checkout -q main");
    run_or_abort(git + " commit-graph write --reachable --no-progress");
  }
};

History& history() {
  static History the_history;
  return the_history;
}

struct LogQuestion {
  const char* varn;
  const char* git;
};

constexpr LogQuestion kLogQuestions[] = {
    {"log -n 100", "log -n 100"},
    {"log --porcelain", "log --format=%H%x09%s"},
    {"heads", "rev-list --count HEAD"},
    {"shortlog -s", "shortlog -s HEAD"},
};

void BM_LogRead(benchmark::State& state) {
  History& h = history();
  const LogQuestion& question = kLogQuestions[state.range(0)];
  state.SetLabel(question.varn);
  bench::GitRace race;
  const std::string varn_command = h.varn(question.varn);
  const std::string git_command = h.git + " " + question.git + " > /dev/null";
  for (auto _ : state) {
    const double varn_s =
        race.run([&] { return seconds_of([&] { run_or_abort(varn_command); }); }, git_command);
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kChanges;
}

BENCHMARK(BM_LogRead)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
