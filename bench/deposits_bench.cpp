// The deposits a push plans, over a long history, against `git rev-list --objects --all` on the
// same-shaped history: both walk every commit (version) from the heads and every tree entry
// (manifest entry) once per distinct object. One generated history of 10,000 changes over a tree
// of 1,000 files of 4 KiB (the shape of log_bench and grants_bench): 10% of the files restricted
// and 1% embargoed by `.varnattributes`; the first change records the whole tree, every later one
// rewrites one file.
//
// | argument | varn | git |
// |---|---|---|
// | 0 | open the repository, then `plan_push_deposits` to a forge, the record full | `git rev-list --objects --all` |
// | 1 | `plan_push_deposits` alone, over the repository already open | the same |
//
// The record is full, as on a second push: every deposit the first plan found was recorded
// (without a host) and persisted, so the plan walks the whole history and seals nothing. The
// history is recorded as grants_bench records it: `init` and `new` in this process through the
// program's own entry, then every later change at library level, signed, persisted once; git
// holds the same changes through one fast-import stream, with a commit-graph file. `Time` is
// varn alone, `vs_git` varn's total over git's (git runs as a child process and pays a process
// start). VARN_DEPOSITS_BENCH_CHANGES sets a shorter history.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/signed_history.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-cli/verbs/recording.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/sync/push_deposits.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::fast_import_commit;
using bench::fast_import_file;
using bench::file_path;
using bench::file_text;
using bench::git_fast_import;
using bench::kLongAgo;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

constexpr int kDepositFiles = 1000;
const int kDepositChanges = bench::count_from_env("VARN_DEPOSITS_BENCH_CHANGES", 2, 10000);
constexpr std::string_view kForgeUrl = "http://127.0.0.1:9/k/owner/repo";

void deposits_fail(const std::string& what) {
  std::fprintf(stderr, "deposits_bench: %s\n", what.c_str());
  std::abort();
}

std::string deposits_message(int n) {
  return fmt::format("Change {}: adjust module {}", n, n % 37);
}

// The file change n (from 1 on) rewrites.
int deposits_touched(int n) {
  return (n * 7919) % kDepositFiles;
}

std::string deposits_text(int n) {
  return file_text(static_cast<std::uint32_t>(kDepositFiles + n));
}

// One file in ten restricted, one in a hundred embargoed.
std::string deposits_attributes() {
  std::string text;
  for (int i = 0; i < kDepositFiles; ++i) {
    if (i % 100 == 5) {
      text += file_path(i) + " embargoed=1900000000\n";
    } else if (i % 10 == 0) {
      text += file_path(i) + " restricted=bench\n";
    }
  }
  return text;
}

void deposits_in_process(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string program = "varn";
  argv.push_back(program.data());
  for (std::string& word : words) argv.push_back(word.data());
  if (cli::cli_main(static_cast<int>(argv.size()), argv.data()) != 0)
    deposits_fail("`varn " + words.front() + "` failed");
}

struct DepositsHistory {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";
  std::size_t rows_recorded = 0;

  DepositsHistory() {
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      ::setenv(name, (dir / "home").c_str(), 1);
    const double varn_s = seconds_of([&] { record_varn(); });
    const double git_s = seconds_of([&] { record_git(); });
    std::fprintf(stderr,
                 "deposits_bench: generated %d changes: varn %.0f s, git %.1f s; %zu deposits "
                 "recorded\n",
                 kDepositChanges, varn_s, git_s, rows_recorded);
  }

  void write_file(const std::string& path, const std::string& text) const {
    const fs::path file = varn_repo / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }

  void record_varn() {
    write_file(".varnattributes", deposits_attributes());
    for (int i = 0; i < kDepositFiles; ++i)
      write_file(file_path(i), file_text(static_cast<std::uint32_t>(i)));
    const fs::path before = fs::current_path();
    fs::current_path(varn_repo);
    {
      std::fflush(stdout);
      const int saved_out = ::dup(STDOUT_FILENO);
      const int saved_err = ::dup(STDERR_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      deposits_in_process({"init", "--identity", "bench"});
      deposits_in_process({"new", "-m", deposits_message(0)});
      std::fflush(stdout);
      ::dup2(saved_out, STDOUT_FILENO);
      ::dup2(saved_err, STDERR_FILENO);
      ::close(saved_out);
      ::close(saved_err);
      ::close(null);
    }
    record_later_changes();
    fs::current_path(before);
  }

  void record_later_changes() {
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) deposits_fail("open: " + opened.error());
    work::Workspace& workspace = *opened;
    const auto heads = workspace.engine.graph_heads();
    if (heads.size() != 1) deposits_fail("`new` left other than one head");
    std::optional<codec::Oid> base = heads.front();
    auto capture = cli::load_ignore_rules(workspace);
    if (!capture) deposits_fail("capture: " + capture.error().message);
    std::vector<core::WorkingFile> files;
    std::map<std::string, std::size_t> index_of;
    for (const core::CapturedEntry& entry : capture->entries) {
      index_of[entry.path] = files.size();
      files.push_back(
          core::WorkingFile{entry.path, entry.content_digest, entry.visibility,
                            codec::path_is_published(capture->attribute_rules, entry.path)});
    }
    const core::WorkingBytes bytes = [&](std::size_t index) -> codec::CodecResult<codec::Bytes> {
      std::ifstream in(varn_repo / files[index].path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return codec::Bytes(text.begin(), text.end());
    };
    for (int n = 1; n < kDepositChanges; ++n) {
      const std::string text = deposits_text(n);
      write_file(file_path(deposits_touched(n)), text);
      auto found = index_of.find(file_path(deposits_touched(n)));
      if (found == index_of.end()) deposits_fail("a touched file was not captured");
      files[found->second].digest = codec::crypto::blake3(codec::as_bytes(text));
      auto id = bench::record_signed_change(workspace, base, files, bytes, deposits_message(n));
      if (!id) deposits_fail(id.error());
      base = *id;
    }
    // The first push's deposits, recorded as delivered: the plan the benchmark times is the
    // second push's, which finds them all in the record.
    auto plan = work::plan_push_deposits(workspace, kForgeUrl, true);
    if (!plan) deposits_fail("plan: " + plan.error().message);
    for (const auto* rows : {&plan->timed, &plan->standing}) {
      for (const work::DepositRow& row : *rows)
        core::deposit_record_new(workspace.engine, kForgeUrl, row.address, row.recipient_key);
      rows_recorded += rows->size();
    }
    if (auto persisted = work::persist_position(workspace); !persisted)
      deposits_fail("persist: " + persisted.error().message);
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (int n = 0; n < kDepositChanges; ++n) {
        fast_import_commit(stream, deposits_message(n), 1700000000 + n);
        if (n == 0) {
          fast_import_file(stream, ".varnattributes", deposits_attributes());
          for (int i = 0; i < kDepositFiles; ++i)
            fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
        } else {
          fast_import_file(stream, file_path(deposits_touched(n)), deposits_text(n));
        }
      }
    }
    git_fast_import(git, git_repo, stream_path);
    run_or_abort(git + " commit-graph write --reachable --no-progress");
  }
};

DepositsHistory& deposits_history() {
  static DepositsHistory the_history;
  return the_history;
}

std::size_t planned(const work::PushDepositPlan& plan) {
  return plan.timed.size() + plan.standing.size();
}

void BM_PlanPushDeposits(benchmark::State& state) {
  DepositsHistory& h = deposits_history();
  const bool with_open = state.range(0) == 0;
  state.SetLabel(with_open ? "open + plan" : "plan alone");
  std::optional<work::Workspace> held;
  if (!with_open) {
    auto opened = work::open_workspace_at(h.varn_repo);
    if (!opened) deposits_fail("open: " + opened.error());
    held.emplace(std::move(*opened));
  }
  bench::GitRace race;
  const std::string git_command = h.git + " rev-list --objects --all > /dev/null";
  for (auto _ : state) {
    const double varn_s = race.run(
        [&] {
          return seconds_of([&] {
            std::optional<work::Workspace> opened_now;
            work::Workspace* workspace = held ? &*held : nullptr;
            if (!workspace) {
              auto opened = work::open_workspace_at(h.varn_repo);
              if (!opened) deposits_fail("open: " + opened.error());
              opened_now.emplace(std::move(*opened));
              workspace = &*opened_now;
            }
            auto plan = work::plan_push_deposits(*workspace, kForgeUrl, true);
            if (!plan) deposits_fail("plan: " + plan.error().message);
            if (planned(*plan) != 0) deposits_fail("the record was not full");
          });
        },
        git_command);
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kDepositChanges;
}

BENCHMARK(BM_PlanPushDeposits)
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
