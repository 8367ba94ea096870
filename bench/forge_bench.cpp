// Pushing a long history to a forge: the built `varn push` into the forge double (`forge-double`,
// the forge the end-to-end tests push to) and into a relay (`varn serve`), beside `git push` over
// smart HTTP (`git http-backend` behind python3's CGI handler), every server on 127.0.0.1. A plain
// program with its own report (Markdown tables on standard output, progress on standard error),
// not a Google Benchmark.
//
// The history is log_bench's (bench/log_history.hpp, recorded through bench/signed_history.hpp):
// 10,000 changes, the first writing every file of a generated tree of 1,000 files of 4 KiB, every
// later one rewriting one file. git holds the same commits through one fast-import stream,
// repacked. Each run pushes the whole history once into each of three empty servers started for
// it (a fresh forge double, a fresh relay, a fresh bare repository), rotating which goes first,
// as often as VARN_FORGE_BENCH_RUNS says (3 unless set); the best time of each is reported.
//
// The forge road asks the forge's tip (`/ref`) before and after its bundles and moves the heads
// with one `/ingest`; the relay road has neither. Each varn push runs with VARN_NET_TIMING=1, so
// its calls are counted from its own timing lines, by route, with the time spent in each (sending,
// the server's work, the answer); what is left of the push's time is its own local work (the
// payload and its bundles, the position's reads). git's requests are the CGI handler's request
// lines. VARN_FORGE_BENCH_CHANGES and VARN_FORGE_BENCH_FILES set a smaller history;
// VARN_FORGE_BENCH_PROFILE keeps a `perf record` profile of each varn push.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "bench/loopback_servers.hpp"
#include "tests/support/forge_double_process.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::read_file;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

const int kChanges = bench::count_from_env("VARN_FORGE_BENCH_CHANGES", 1, 10000);
const int kFiles = bench::count_from_env("VARN_FORGE_BENCH_FILES", 0, bench::kLogHistoryFiles);
const int kRuns = bench::count_from_env("VARN_FORGE_BENCH_RUNS", 0, 3);

void progress(const std::string& line) {
  std::fprintf(stderr, "forge_bench: %s\n", line.c_str());
}

// One route's calls in a push, from its timing lines ("varn-net: #{n} {METHOD} {path} -> {status}
// headers in {a}ms, then body in {b}ms; sent {s}B, …").
struct RouteCalls {
  std::size_t calls = 0;
  double ms = 0;
  std::uint64_t sent = 0;
};

double number_after(const std::string& line, const std::string& label) {
  const auto at = line.find(label);
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + label.size());
}

std::map<std::string, RouteCalls> calls_by_route(const fs::path& log) {
  std::map<std::string, RouteCalls> routes;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("varn-net: #")) continue;
    std::istringstream words(line);
    std::string tag, number, method, path;
    words >> tag >> number >> method >> path;
    RouteCalls& route = routes[method + " " + path];
    ++route.calls;
    route.ms += number_after(line, "headers in ") + number_after(line, "then body in ");
    route.sent += static_cast<std::uint64_t>(number_after(line, "; sent "));
  }
  return routes;
}

// The first line of `text` that begins with `prefix`, without it; empty when there is none.
std::string line_after(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(prefix);
    if (at != std::string::npos) return line.substr(at + prefix.size());
  }
  return {};
}

struct Side {
  double best_s = std::numeric_limits<double>::infinity();
  std::vector<double> times;
  // Of the best run: its calls by route, and the seconds spent in them.
  std::map<std::string, RouteCalls> routes;
  double in_calls_s = 0;
  std::size_t requests = 0;
  std::string pushed;  // varn: the report's "pushed …" line, from "pushed " on
  std::string bytes;   // varn: what the receiver counted
};

// `forge-double` on 127.0.0.1 and a port the system picks, over `dir`; ended by its id when
// dropped.
class ForgeDoubleServer {
 public:
  ForgeDoubleServer(const std::string& binary, const fs::path& dir)
      : server_({binary, "--dir", dir.string(), "--addr", "127.0.0.1:0"},
                "forge double listening on 127.0.0.1:") {
    port_ = std::stoi(server_.rest());
  }
  // The repo-scoped URL a push names: "{base}/k/{owner hex}/{repo}".
  std::string repo_url(const std::string& owner_hex, const std::string& repo) const {
    return fmt::format("http://127.0.0.1:{}/k/{}/{}", port_, owner_hex, repo);
  }

 private:
  bench::ChildServer server_;
  int port_ = 0;
};

class ForgeRun {
 public:
  ForgeRun() {
    bench::open_to_cgi_child(dir_.path());
    generate();
    owner_hex_ = test::identity_key_hex(varn_src_);
    if (owner_hex_.size() != 64) bench::server_failed("the history's identity key does not read");
    git_http_ = std::make_unique<bench::GitServer>(dir_ / "served", http_log_);
  }

  void run() {
    for (int run = 0; run < kRuns; ++run) {
      const fs::path forge_dir = dir_ / fmt::format("forge-{}", run);
      const fs::path relay_dir = dir_ / fmt::format("relay-{}", run);
      const std::string repo = fmt::format("history-{}.git", run);
      ForgeDoubleServer forge(FORGE_DOUBLE_BINARY, forge_dir);
      bench::ServeProcess relay(VARN_BINARY, relay_dir);
      git_http_->fresh_bare(repo);
      const auto forge_side = [&] {
        varn_push(forge_, forge.repo_url(owner_hex_, "history"), fmt::format("forge-{}", run));
      };
      const auto relay_side = [&] { varn_push(relay_, relay.url(), fmt::format("relay-{}", run)); };
      const auto git_side = [&] { git_push(git_http_->url(repo)); };
      // Each side goes first once in three runs.
      switch (run % 3) {
        case 0:
          forge_side();
          relay_side();
          git_side();
          break;
        case 1:
          relay_side();
          git_side();
          forge_side();
          break;
        default:
          git_side();
          forge_side();
          relay_side();
          break;
      }
      progress(fmt::format("run {}: forge {:.2f} s, relay {:.2f} s, git {:.2f} s", run + 1,
                           forge_.times.back(), relay_.times.back(), git_.times.back()));
      fs::remove_all(forge_dir);
      fs::remove_all(relay_dir);
      fs::remove_all(git_http_->repos() / repo);
    }
  }

  void report() const {
    std::printf("## forge_bench: %d changes of %d files, best of %d\n\n", kChanges, kFiles, kRuns);
    std::printf("Generated in %.1f s (varn) and %.1f s (git); git pack %.1f MB.\n\n",
                varn_generate_s_, git_generate_s_, static_cast<double>(pack_bytes_) / 1e6);
    std::printf(
        "| push of the whole history | best | runs | vs git | vs relay | requests | in calls | "
        "outside calls |\n|---|---:|---|---:|---:|---:|---:|---:|\n");
    const auto row = [&](const char* name, const Side& side) {
      std::string runs;
      for (const double s : side.times) runs += fmt::format("{}{:.2f}", runs.empty() ? "" : " ", s);
      const std::string in_calls = &side == &git_ ? "—" : fmt::format("{:.2f} s", side.in_calls_s);
      const std::string outside =
          &side == &git_ ? "—" : fmt::format("{:.2f} s", side.best_s - side.in_calls_s);
      std::printf("| %s | %.2f s | %s | %.2f | %.3f | %zu | %s | %s |\n", name, side.best_s,
                  runs.c_str(), side.best_s / git_.best_s, side.best_s / relay_.best_s,
                  side.requests, in_calls.c_str(), outside.c_str());
    };
    row("varn → forge double", forge_);
    row("varn → relay (`varn serve`)", relay_);
    row("git → `git http-backend`", git_);
    std::printf("\nforge road over relay road: %+.1f %%\n",
                (forge_.best_s / relay_.best_s - 1) * 100);
    std::printf("\nforge: %s; %s\nrelay: %s; %s\n", forge_.pushed.c_str(), forge_.bytes.c_str(),
                relay_.pushed.c_str(), relay_.bytes.c_str());
    std::printf(
        "\n| route (best run) | forge calls | forge ms | forge sent | relay calls | relay ms | "
        "relay "
        "sent |\n|---|---:|---:|---:|---:|---:|---:|\n");
    std::map<std::string, bool> names;
    for (const auto& [name, calls] : forge_.routes) names[name] = true;
    for (const auto& [name, calls] : relay_.routes) names[name] = true;
    const auto cells = [](const Side& side, const std::string& name) {
      const auto found = side.routes.find(name);
      if (found == side.routes.end()) return std::string("— | — | —");
      return fmt::format("{} | {:.0f} | {:.1f} MB", found->second.calls, found->second.ms,
                         static_cast<double>(found->second.sent) / 1e6);
    };
    for (const auto& [name, unused] : names) {
      std::printf("| %s | %s | %s |\n", name.c_str(), cells(forge_, name).c_str(),
                  cells(relay_, name).c_str());
    }
    std::fflush(stdout);
  }

 private:
  std::string varn(const std::string& args) const { return std::string(VARN_BINARY) + " " + args; }

  void generate() {
    const bench::LogHistoryShape shape{.changes = kChanges, .files = kFiles, .check = false};
    fs::create_directories(varn_src_);
    varn_generate_s_ = seconds_of([&] { bench::record_log_history(varn_src_, shape); });
    git_generate_s_ = seconds_of([&] {
      const fs::path stream = dir_ / "history.fi";
      bench::write_log_history_stream(stream, shape);
      bench::git_fast_import(git_src_, git_src_dir_, stream);
      run_or_abort(git_src_ + " repack -adq");
      fs::remove(stream);
    });
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(git_src_dir_ / ".git/objects/pack", error)) {
      if (entry.path().extension() == ".pack") pack_bytes_ += entry.file_size();
    }
    progress(fmt::format("{} changes of {} files generated: varn {:.1f} s, git {:.1f} s", kChanges,
                         kFiles, varn_generate_s_, git_generate_s_));
  }

  // The whole history into the empty server at `url`, its timing lines kept apart.
  // VARN_FORGE_BENCH_PROFILE names a directory: each push then runs under `perf record`, its
  // profile kept there as `{name}.data` (the times then carry perf's own cost).
  void varn_push(Side& side, const std::string& url, const std::string& name) {
    const fs::path out = dir_ / (name + ".out");
    const fs::path err = dir_ / (name + ".err");
    std::string command = varn("push " + url);
    if (const char* profile = std::getenv("VARN_FORGE_BENCH_PROFILE")) {
      command = fmt::format("perf record -q -F 499 -g -o {}/{}.data {}", profile, name, command);
    }
    const double s = seconds_of([&] {
      run_or_abort(fmt::format("cd {} && VARN_NET_TIMING=1 {} > {} 2> {}", shell_quoted(varn_src_),
                               command, shell_quoted(out), shell_quoted(err)));
    });
    side.times.push_back(s);
    if (s < side.best_s) {
      side.best_s = s;
      side.routes = calls_by_route(err);
      side.requests = 0;
      side.in_calls_s = 0;
      for (const auto& [name, calls] : side.routes) {
        side.requests += calls.calls;
        side.in_calls_s += calls.ms / 1000;
      }
    }
    const std::string said = read_file(out);
    side.pushed = "pushed " + line_after(said, "pushed ");
    side.bytes = bench::trimmed(line_after(said, "  "));
    fs::remove(out);
    fs::remove(err);
  }

  void git_push(const std::string& url) {
    const std::size_t from = read_file(http_log_).size();
    const double s = seconds_of([&] {
      run_or_abort(
          fmt::format("{} -c http.postBuffer={} push -q {} main", git_src_, 1ull << 31, url));
    });
    git_.best_s = std::min(git_.best_s, s);
    git_.times.push_back(s);
    const std::string text = read_file(http_log_);
    std::istringstream in(from < text.size() ? text.substr(from) : std::string());
    git_.requests = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"POST ") != std::string::npos || line.find("\"GET ") != std::string::npos) {
        ++git_.requests;
      }
    }
  }

  core::testing::TempDir dir_;
  fs::path varn_src_ = dir_ / "varn-src";
  fs::path git_src_dir_ = dir_ / "git-src";
  std::string git_src_ = "git -c gc.auto=0 -C '" + (dir_ / "git-src").string() + "'";
  fs::path http_log_ = dir_ / "http.log";
  std::unique_ptr<bench::GitServer> git_http_;
  std::string owner_hex_;
  double varn_generate_s_ = 0;
  double git_generate_s_ = 0;
  std::uint64_t pack_bytes_ = 0;
  Side forge_, relay_, git_;
};

}  // namespace

int main() {
  // One configuration home for the whole run, this process and every child: the machine this
  // process records the history on must be the one the built binary sees.
  core::testing::TempDir home;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, home.path().c_str(), 1);
  }
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  std::ofstream(home / ".gitconfig")
      << "[init]\n\tdefaultBranch = main\n[user]\n\tname = bench\n\temail = bench@example.com\n";
  ForgeRun run;
  run.run();
  run.report();
  return 0;
}
