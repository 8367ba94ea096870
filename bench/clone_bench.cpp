// Making a repository from a server in one step: the built `varn clone` (whole and `--depth 1`)
// against a relay it serves (`varn serve`), beside `git clone` (whole and `--depth 1`) over smart
// HTTP (`git http-backend` behind python3's CGI handler), every server on 127.0.0.1. A plain
// program with its own report (a Markdown table on standard output, progress on standard error),
// not a Google Benchmark.
//
// The history is log_bench's (bench/log_history.hpp): 10,000 changes, the first writing every
// file of a generated tree of 1,000 files of 4 KiB, every later one rewriting one file. git holds
// the same commits through one fast-import stream, repacked. Each side is pushed to its server
// once; each row then clones into a fresh directory, varn and git back to back, alternating which
// goes first, as often as VARN_CLONE_BENCH_RUNS says (1 unless set), and reports the best time of
// each. The relay's fetch passes (its `/offer` and `/fetch` answers, read from its timing log,
// VARN_NET_TIMING=1) are counted for each varn clone, and the requests the CGI handler logged for
// each git clone. VARN_CLONE_BENCH_CHANGES and VARN_CLONE_BENCH_FILES set a smaller history.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "bench/loopback_servers.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::read_file;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

const int kChanges = bench::count_from_env("VARN_CLONE_BENCH_CHANGES", 1, 10000);
const int kFiles = bench::count_from_env("VARN_CLONE_BENCH_FILES", 0, bench::kLogHistoryFiles);
const int kRuns = bench::count_from_env("VARN_CLONE_BENCH_RUNS", 0, 1);

void progress(const std::string& line) {
  std::fprintf(stderr, "clone_bench: %s\n", line.c_str());
}

// How many lines of `log` past its first `from` bytes hold any of `needles`.
std::size_t lines_since(const fs::path& log, std::size_t from,
                        const std::vector<std::string>& needles) {
  const std::string text = read_file(log);
  std::istringstream in(from < text.size() ? text.substr(from) : std::string());
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (std::ranges::any_of(
            needles, [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
      ++count;
    }
  }
  return count;
}

struct Side {
  double best_s = std::numeric_limits<double>::infinity();
  std::size_t requests = 0;  // of the last run
  std::size_t fetches = 0;   // varn: `/fetch` answers of the last run
};

struct Row {
  std::string name;
  Side varn, git;
};

class CloneRun {
 public:
  CloneRun() {
    bench::open_to_cgi_child(dir_.path());
    generate();
    ::setenv("VARN_NET_TIMING", "1", 1);
    relay_ = std::make_unique<bench::ServeProcess>(VARN_BINARY, dir_ / "relay", relay_log_);
    ::unsetenv("VARN_NET_TIMING");
    git_http_ = std::make_unique<bench::GitServer>(dir_ / "served", http_log_);
    git_http_->fresh_bare("history.git");
    git_url_ = git_http_->url("history.git");
    run_or_abort(fmt::format("cd {} && {} > /dev/null 2>&1", shell_quoted(varn_src_),
                             varn("push " + relay_->url())));
    run_or_abort(
        fmt::format("{} -c http.postBuffer={} push -q {} main", git_src_, 1ull << 31, git_url_));
    run_or_abort("chown -R nobody " + shell_quoted(git_http_->repos() / "history.git"));
    progress("both histories pushed");
  }

  std::vector<Row> run() {
    std::vector<Row> rows;
    rows.push_back(race("clone", ""));
    rows.push_back(race("clone --depth 1", " --depth 1"));
    return rows;
  }

 private:
  std::string varn(const std::string& args) const { return std::string(VARN_BINARY) + " " + args; }

  void generate() {
    const bench::LogHistoryShape shape{.changes = kChanges, .files = kFiles, .check = false};
    fs::create_directories(varn_src_);
    const double varn_s = seconds_of([&] { bench::record_log_history(varn_src_, shape); });
    const double git_s = seconds_of([&] {
      const fs::path stream = dir_ / "history.fi";
      bench::write_log_history_stream(stream, shape);
      bench::git_fast_import(git_src_, git_src_dir_, stream);
      run_or_abort(git_src_ + " repack -adq");
      fs::remove(stream);
    });
    progress(fmt::format("{} changes of {} files generated: varn {:.1f} s, git {:.1f} s", kChanges,
                         kFiles, varn_s, git_s));
  }

  // One clone of each side per run, into directories that do not exist yet.
  Row race(const std::string& name, const std::string& flags) {
    Row row;
    row.name = name;
    for (int run = 0; run < kRuns; ++run) {
      const fs::path varn_dst = dir_ / fmt::format("varn-{}-{}", rows_, run);
      const fs::path git_dst = dir_ / fmt::format("git-{}-{}", rows_, run);
      const auto varn_side = [&] {
        const std::size_t from = read_file(relay_log_).size();
        const double s = seconds_of([&] {
          run_or_abort(
              fmt::format("{} > /dev/null 2>&1",
                          varn(fmt::format("clone {} {} --identity reader{}", relay_->url(),
                                           shell_quoted(varn_dst), flags))));
        });
        row.varn.best_s = std::min(row.varn.best_s, s);
        row.varn.requests = lines_since(relay_log_, from, {" answered "});
        row.varn.fetches = lines_since(relay_log_, from, {" answered POST /fetch "});
      };
      const auto git_side = [&] {
        const std::size_t from = read_file(http_log_).size();
        const double s = seconds_of([&] {
          run_or_abort(fmt::format("git clone -q{} {} {}", flags, git_url_, shell_quoted(git_dst)));
        });
        row.git.best_s = std::min(row.git.best_s, s);
        row.git.requests = lines_since(http_log_, from, {"\"POST ", "\"GET "});
      };
      if (run % 2 == 0) {
        varn_side();
        git_side();
      } else {
        git_side();
        varn_side();
      }
      progress(fmt::format("{}: varn {:.2f} s ({} requests, {} /fetch), git {:.2f} s", name,
                           row.varn.best_s, row.varn.requests, row.varn.fetches, row.git.best_s));
      fs::remove_all(varn_dst);
      fs::remove_all(git_dst);
    }
    ++rows_;
    return row;
  }

  core::testing::TempDir dir_;
  fs::path varn_src_ = dir_ / "varn-src";
  fs::path git_src_dir_ = dir_ / "git-src";
  std::string git_src_ = "git -c gc.auto=0 -C '" + (dir_ / "git-src").string() + "'";
  fs::path relay_log_ = dir_ / "relay.log";
  fs::path http_log_ = dir_ / "http.log";
  std::unique_ptr<bench::ServeProcess> relay_;
  std::unique_ptr<bench::GitServer> git_http_;
  std::string git_url_;
  int rows_ = 0;
};

}  // namespace

int main() {
  // One configuration home for the whole run, this process and every child.
  core::testing::TempDir home;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, home.path().c_str(), 1);
  }
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  std::ofstream(home / ".gitconfig")
      << "[init]\n\tdefaultBranch = main\n[user]\n\tname = bench\n\temail = bench@example.com\n";
  std::vector<Row> rows;
  {
    CloneRun run;
    rows = run.run();
  }
  std::printf("## clone_bench: %d changes of %d files, best of %d\n\n", kChanges, kFiles, kRuns);
  std::printf(
      "| row | varn | git (smart HTTP) | varn / git | varn requests | varn fetch passes | git "
      "requests |\n|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    std::printf("| %s | %.2f s | %.2f s | %.2f | %zu | %zu | %zu |\n", row.name.c_str(),
                row.varn.best_s, row.git.best_s, row.varn.best_s / row.git.best_s,
                row.varn.requests, row.varn.fetches, row.git.requests);
  }
  return 0;
}
