// Moving a line of history: the refit executor re-anchoring a 500-version line onto another
// version, against `git rebase --onto` of the same history.
//
// The history, the same in both: a base version B of 10,000 files of 4 KiB; a version O on B that
// rewrites 100 files (1%) the line never touches; and the line L1..L500 on B, each version
// rewriting 100 other files. The varn side is recorded at library level (sealed, built, signed
// with the identity's key, persisted once) after a real `init`, with L500 as the position's tip
// and on disk; the git side is one fast-import stream.
//
// Each iteration first puts both back untimed (the varn position's `.varn/` copied back from a
// pristine copy, the files the move rewrote written back; `git reset --hard` to the old L500),
// then times, back to back and alternating which goes first:
// - varn: opening the repository, building the Move plan from the graph (the 500 nodes with
//   their manifests, the delta from B to O) and `refit_execute`: 500 versions minted and signed,
//   one persist, the tip moved, one operation recorded, the working tree moved;
// - git: `git rebase --onto onto base main` (the merge backend: a checkout, then each commit
//   replayed).
// `Time` is the varn side (manual time); `vs_git` is its total over git's; `open_ms`, `plan_ms`
// and `execute_ms` split the varn side, and the executor's own time splits further at the fault
// seam's step points: `guard_ms` (the working-tree check before anything is minted), `mint_ms`
// (the 500 versions built and signed in memory), `persist_ms` (the one persist, the tip) and
// `tree_ms` (the working directory brought to the moved top). VARN_REFIT_BENCH_VERSIONS sets a
// shorter line.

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
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/signed_history.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::file_path;
using bench::file_text;
using bench::git_fast_import;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

constexpr int kFiles = 10000;
constexpr int kTouched = 100;                  // 1% of the files per version
constexpr int kLineFiles = kFiles - kTouched;  // the line rewrites only these; O the rest

const int kVersions = bench::count_from_env("VARN_REFIT_BENCH_VERSIONS", 0, 500);

[[noreturn]] void refit_bench_fail(const std::string& what) {
  std::fprintf(stderr, "refit_bench: %s\n", what.c_str());
  std::abort();
}

// The files version n of the line rewrites (n from 1), and their new text.
int line_file(int n, int k) {
  return ((n - 1) * kTouched + k) % kLineFiles;
}
std::string line_text(int n, int k) {
  return file_text(static_cast<std::uint32_t>(1000000 + n * kTouched + k));
}
int onto_file(int k) {
  return kLineFiles + k;
}
std::string onto_text(int k) {
  return file_text(static_cast<std::uint32_t>(900000 + k));
}

// Runs one verb through the program's entry in this process, its output discarded.
void refit_bench_varn(std::vector<std::string> words) {
  std::fflush(stdout);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  std::vector<char*> argv;
  std::string program = "varn";
  argv.push_back(program.data());
  for (std::string& word : words) argv.push_back(word.data());
  const int status = cli::cli_main(static_cast<int>(argv.size()), argv.data());
  std::fflush(stdout);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  ::close(null);
  if (status != 0) refit_bench_fail("`varn " + words.front() + "` failed");
}

struct RefitHistory {
  core::testing::TempDir dir;
  fs::path varn_repo = dir.path() / "varn";
  fs::path pristine = dir.path() / "pristine-varn";
  fs::path git_repo = dir.path() / "git";
  std::string git = "git -c gc.auto=0 -C '" + (dir.path() / "git").string() + "'";
  codec::Oid base{};
  codec::Oid onto{};
  std::string git_top;

  RefitHistory() {
    fs::create_directories(dir.path() / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir.path() / "home").c_str(), 1);
    }
    const double varn_s = seconds_of([&] { record_varn(); });
    const double git_s = seconds_of([&] { record_git(); });
    std::fprintf(stderr, "refit_bench: generated a %d-version line: varn %.0f s, git %.0f s\n",
                 kVersions, varn_s, git_s);
  }

  void write_file(int index, const std::string& text) const {
    bench::write_old_file(varn_repo, index, text);
  }

  codec::Oid record(work::Workspace& ws, codec::ManifestMap& tree, const std::vector<int>& files,
                    const std::vector<std::string>& texts, std::vector<codec::Oid> parents,
                    std::string message) {
    std::vector<std::pair<int, std::string>> written;
    written.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) written.emplace_back(files[i], texts[i]);
    auto id =
        bench::record_sealed_version(ws, tree, std::move(parents), written, std::move(message));
    if (!id) refit_bench_fail(id.error());
    return *id;
  }

  void record_varn() {
    fs::create_directories(varn_repo);
    const fs::path before = fs::current_path();
    fs::current_path(varn_repo);
    refit_bench_varn({"init", "--identity", "bench"});
    fs::current_path(before);

    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) refit_bench_fail("open: " + opened.error());
    work::Workspace& ws = *opened;
    if (!ws.keypair) refit_bench_fail("the identity's key is not open");

    std::vector<int> all(kFiles);
    std::vector<std::string> all_texts(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      all[i] = i;
      all_texts[i] = file_text(static_cast<std::uint32_t>(i));
    }
    codec::ManifestMap base_tree;
    base = record(ws, base_tree, all, all_texts, {}, "base");

    std::vector<int> files(kTouched);
    std::vector<std::string> texts(kTouched);
    codec::ManifestMap onto_tree = base_tree;
    for (int k = 0; k < kTouched; ++k) {
      files[k] = onto_file(k);
      texts[k] = onto_text(k);
    }
    onto = record(ws, onto_tree, files, texts, {base}, "onto");

    codec::ManifestMap tree = base_tree;
    codec::Oid top = base;
    for (int n = 1; n <= kVersions; ++n) {
      for (int k = 0; k < kTouched; ++k) {
        files[k] = line_file(n, k);
        texts[k] = line_text(n, k);
        all_texts[files[k]] = texts[k];
      }
      top = record(ws, tree, files, texts, {top}, fmt::format("line change {}", n));
    }

    // The working tree shows the line's top, the position's tip.
    for (int i = 0; i < kFiles; ++i) write_file(i, all_texts[i]);
    if (auto shown = work::materialize_tree(ws, top, work::MaterializeMode::transition({}));
        !shown) {
      refit_bench_fail("materialize: " + shown.error().message);
    }
    if (auto tipped = work::set_tip(ws, top); !tipped) refit_bench_fail("tip");
    if (auto persisted = work::persist_position(ws); !persisted) {
      refit_bench_fail("persist: " + persisted.error().message);
    }
    work::record_workspace_op(ws, "new", "the generated history", false);

    // One capture vouches for every file in the stat cache, then the position is kept aside.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fs::current_path(varn_repo);
    refit_bench_varn({"status"});
    fs::current_path(before);
    run_or_abort("cp -a " + shell_quoted(varn_repo / ".varn") + " " + shell_quoted(pristine));
  }

  void record_git() {
    const fs::path stream_path = dir.path() / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      auto commit = [&](const char* ref, int time, const std::string& message,
                        const std::optional<std::string>& from) {
        stream << "commit " << ref << "\nmark :" << time << "\ncommitter bench <b@example.com> "
               << 1700000000 + time << " +0000\ndata " << message.size() << "\n"
               << message << "\n";
        if (from) stream << "from " << *from << "\n";
      };
      auto file = [&](int index, const std::string& text) {
        stream << "M 100644 inline " << file_path(index) << "\ndata " << text.size() << "\n"
               << text << "\n";
      };
      commit("refs/heads/main", 1, "base", std::nullopt);
      for (int i = 0; i < kFiles; ++i) file(i, file_text(static_cast<std::uint32_t>(i)));
      stream << "reset refs/tags/base\nfrom :1\n\n";
      commit("refs/heads/onto", 2, "onto", ":1");
      for (int k = 0; k < kTouched; ++k) file(onto_file(k), onto_text(k));
      for (int n = 1; n <= kVersions; ++n) {
        commit("refs/heads/main", 2 + n, fmt::format("line change {}", n),
               n == 1 ? std::optional<std::string>(":1") : std::nullopt);
        for (int k = 0; k < kTouched; ++k) file(line_file(n, k), line_text(n, k));
      }
    }
    git_fast_import(git, git_repo, stream_path);
    run_or_abort(git + " config user.name bench && " + git + " config user.email b@example.com");
    fs::remove(stream_path);
    const fs::path top_file = dir.path() / "git-top";
    run_or_abort(git + " rev-parse main > " + shell_quoted(top_file));
    std::ifstream in(top_file);
    std::getline(in, git_top);
  }

  // Both sides back where they started, untimed.
  void reset() const {
    run_or_abort("rm -rf " + shell_quoted(varn_repo / ".varn") + " && cp -a " +
                 shell_quoted(pristine) + " " + shell_quoted(varn_repo / ".varn"));
    for (int k = 0; k < kTouched; ++k) {
      write_file(onto_file(k), file_text(static_cast<std::uint32_t>(onto_file(k))));
    }
    run_or_abort(git + " checkout -q -f main && " + git + " reset -q --hard " + git_top);
  }
};

RefitHistory& refit_history() {
  static RefitHistory the_history;
  return the_history;
}

// The Move plan of the line: its versions from L1 up, read from the graph as a planner would.
work::MovePlan line_move_plan(const work::Workspace& ws, const RefitHistory& h) {
  std::vector<codec::Oid> line;
  codec::Oid at = *ws.tip;
  while (at != h.base) {
    line.push_back(at);
    const auto parents = ws.engine.graph_parents(at);
    if (parents.empty()) refit_bench_fail("the line does not reach the base");
    at = parents.front();
  }
  work::MovePlan plan;
  for (auto it = line.rbegin(); it != line.rend(); ++it) {
    plan.nodes.push_back(work::MoveNode{ws.engine.graph_parents(*it),
                                        ws.engine.graph_description(*it).value_or(""), *it,
                                        ws.engine.graph_manifest_or_empty(*it), false});
  }
  plan.source = line.back();
  plan.onto = h.onto;
  plan.delta = work::manifest_delta(ws.engine.graph_manifest_or_empty(h.base),
                                    ws.engine.graph_manifest_or_empty(h.onto));
  return plan;
}

void BM_RefitMoveLine(benchmark::State& state) {
  RefitHistory& h = refit_history();
  bench::GitRace race;
  const std::string git_command =
      h.git + " -c core.hooksPath=/dev/null rebase -q --onto onto base main > /dev/null 2>&1";
  double open_s = 0;
  double plan_s = 0;
  double execute_s = 0;
  double guard_s = 0;
  double mint_s = 0;
  double persist_s = 0;
  double tree_s = 0;
  for (auto _ : state) {
    h.reset();
    const double varn_s = race.run(
        [&] {
          double this_run = 0;
          {
            std::optional<work::Workspace> ws;
            this_run += seconds_of([&] {
              auto opened = work::open_workspace_at(h.varn_repo);
              if (!opened) refit_bench_fail("open: " + opened.error());
              ws.emplace(std::move(*opened));
            });
            work::MovePlan plan;
            open_s += this_run;
            const double planning = seconds_of([&] { plan = line_move_plan(*ws, h); });
            plan_s += planning;
            this_run += planning;
            const codec::ManifestMap expected_top = [&] {
              codec::ManifestMap top = plan.nodes.back().manifest;
              work::apply_path_delta(top, plan.delta);
              return top;
            }();
            std::optional<std::expected<work::RefitOutcome, work::CliError>> outcome;
            // The seam's step points split the executor's time without changing what it does.
            std::map<work::RefitStep, double> first_at;
            const auto started = std::chrono::steady_clock::now();
            auto since_start = [&] {
              return std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                  .count();
            };
            work::set_refit_fault_hook_for_testing(
                [&](work::RefitStep step, std::size_t) -> std::optional<work::CliError> {
                  first_at.try_emplace(step, since_start());
                  return std::nullopt;
                });
            const double executing =
                seconds_of([&] { outcome = work::refit_execute(*ws, std::move(plan), {}); });
            const double ended = since_start();
            execute_s += executing;
            this_run += executing;
            work::set_refit_fault_hook_for_testing({});
            guard_s += first_at.at(work::RefitStep::kRewriteVersion);
            mint_s += first_at.at(work::RefitStep::kPersist) -
                      first_at.at(work::RefitStep::kRewriteVersion);
            persist_s +=
                first_at.at(work::RefitStep::kOpLogWrite) - first_at.at(work::RefitStep::kPersist);
            tree_s += ended - first_at.at(work::RefitStep::kTreeMove);
            if (!*outcome) refit_bench_fail("refit: " + outcome->error().message);
            const auto& moved = std::get<work::MoveOutcome>(**outcome);
            if (moved.reanchored.size() != static_cast<std::size_t>(kVersions)) {
              refit_bench_fail("not every version was rewritten");
            }
            if (ws->engine.graph_manifest_or_empty(*ws->tip) != expected_top) {
              refit_bench_fail("the moved top does not hold the line's tree on the new base");
            }
          }
          return this_run;
        },
        git_command);
    state.SetIterationTime(varn_s);
  }
  // git replayed the whole line too.
  run_or_abort("test \"$(" + h.git +
               " rev-list --count onto..main)\" = " + std::to_string(kVersions));
  const double runs = static_cast<double>(state.iterations());
  state.counters["vs_git"] = race.vs_git();
  state.counters["open_ms"] = open_s * 1000 / runs;
  state.counters["plan_ms"] = plan_s * 1000 / runs;
  state.counters["execute_ms"] = execute_s * 1000 / runs;
  state.counters["guard_ms"] = guard_s * 1000 / runs;
  state.counters["mint_ms"] = mint_s * 1000 / runs;
  state.counters["persist_ms"] = persist_s * 1000 / runs;
  state.counters["tree_ms"] = tree_s * 1000 / runs;
  state.counters["versions"] = kVersions;
}

BENCHMARK(BM_RefitMoveLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
