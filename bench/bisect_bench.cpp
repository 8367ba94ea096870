// Bisecting a long line of history, the built `varn` against `git` on the same generated history:
// 10,000 changes in a straight line, each rewriting the one file `number` with its own number (the
// root holds 0). The test compares that number to 6,543, so change 6,543 is the first bad one.
//
// - BM_BisectRun: `varn bisect start`, `bad HEAD`, `good <root>` and `bisect run` with the test,
//   against `git bisect start HEAD <root>` and `git bisect run` with the same test. Each side's
//   test also appends a line to a file outside the tree, so `steps` (varn) and `git_steps` count
//   the tests each ran; both must be within one of ⌈log2 10,000⌉ = 14, and both must name change
//   6,543. `Time` is varn's whole session; `per_step_vs_git` is varn's time per test over git's.
// - BM_FirstNarrowing: the first narrowing alone (the bad top, the good root), in process over the
//   graph as a verb holds it, against `git rev-list --bisect HEAD ^<root>`, git's midpoint
//   computation on its own (a child process, which pays a process start and reads its
//   commit-graph file). Scoring every candidate by walking its own ancestors would be about 10^8
//   set operations here; the narrowing counts them once in topological order.
//
// varn's side is recorded at library level after a real `varn init` (every content sealed, each
// version signed), the top checked out and pinned; its `.varn/` is kept aside so each iteration
// starts from it again. git holds the same changes through one fast-import stream.
//
// VARN_BISECT_BENCH_CHANGES sets a shorter history (the threshold stays at 65.43% of it).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/bisect/narrow.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::output_of;
using bench::read_file;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;
using bench::trimmed;

const int kBisectChanges = bench::count_from_env("VARN_BISECT_BENCH_CHANGES", 16, 10000);
const int kFirstBad = static_cast<int>(static_cast<long long>(kBisectChanges) * 6543 / 10000);

[[noreturn]] void bisect_bench_fail(const std::string& what) {
  std::fprintf(stderr, "bisect_bench: %s\n", what.c_str());
  std::abort();
}

std::string bisect_message(int n) {
  return fmt::format("change {}", n);
}

struct BisectHistory {
  core::testing::TempDir temp;
  fs::path base = temp.path();
  fs::path varn_repo = base / "varn";
  fs::path pristine = base / "pristine-varn";
  fs::path git_repo = base / "git";
  fs::path varn_count = base / "varn-tests";
  fs::path git_count = base / "git-tests";
  fs::path varn_out = base / "varn.out";
  fs::path git_out = base / "git.out";
  std::string git = "git -c gc.auto=0 -c core.hooksPath=/dev/null -C " + shell_quoted(git_repo);
  std::string varn_prefix = "cd " + shell_quoted(varn_repo) + " && " VARN_BINARY " ";
  std::vector<codec::Oid> versions;  // change n at n
  std::vector<std::string> commits;  // change n at n
  std::string git_top;

  BisectHistory() {
    fs::create_directories(base / "home");
    // This process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (base / "home").c_str(), 1);
    }
    const double varn_s = seconds_of([&] { record_varn(); });
    const double git_s = seconds_of([&] { record_git(); });
    run_or_abort("cp -a " + shell_quoted(varn_repo / ".varn") + " " + shell_quoted(pristine));
    std::fprintf(stderr, "bisect_bench: generated %d changes: varn %.1f s, git %.1f s\n",
                 kBisectChanges, varn_s, git_s);
  }

  void record_varn() {
    fs::create_directories(varn_repo);
    run_or_abort(varn_prefix + "init --identity bench > /dev/null 2>&1");
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) bisect_bench_fail("open: " + opened.error());
    work::Workspace& ws = *opened;
    if (!ws.keypair) bisect_bench_fail("the identity's key is not open");
    for (int n = 0; n < kBisectChanges; ++n) {
      const std::string text = fmt::format("{}\n", n);
      auto address =
          core::seal_and_store(ws.engine, codec::as_bytes(text), codec::Visibility::internal());
      if (!address) bisect_bench_fail("seal failed");
      codec::ManifestMap tree;
      tree.emplace("number", codec::ManifestEntry{*address, codec::Visibility::internal()});
      std::vector<codec::Oid> parents;
      if (n > 0) parents.push_back(versions.back());
      std::optional<codec::ChangeId> change;
      auto id = core::add_version(ws.engine, {std::move(parents), bisect_message(n), tree}, change,
                                  {}, {});
      if (!id) bisect_bench_fail("add_version failed");
      if (auto signed_id = work::sign_change_record(ws, *id); !signed_id) {
        bisect_bench_fail("sign: " + signed_id.error().message);
      }
      versions.push_back(*id);
    }
    if (auto shown =
            work::materialize_tree(ws, versions.back(), work::MaterializeMode::transition({}));
        !shown) {
      bisect_bench_fail("materialize: " + shown.error().message);
    }
    if (auto tipped = work::set_tip(ws, versions.back()); !tipped) bisect_bench_fail("tip");
    if (auto persisted = work::persist_position(ws); !persisted) {
      bisect_bench_fail("persist: " + persisted.error().message);
    }
    work::record_workspace_op(ws, "new", "the generated history", false);
    bench::make_old(varn_repo / "number");
  }

  void record_git() {
    const fs::path stream_path = base / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (int n = 0; n < kBisectChanges; ++n) {
        bench::fast_import_commit(stream, bisect_message(n), 1700000000 + n);
        bench::fast_import_file(stream, "number", fmt::format("{}\n", n));
      }
    }
    bench::git_fast_import(git, git_repo, stream_path);
    fs::remove(stream_path);
    git_top = trimmed(output_of(git + " rev-parse main"));
    const std::string listed = output_of(git + " rev-list --reverse main");
    for (std::size_t at = 0; at < listed.size();) {
      const std::size_t end = listed.find('\n', at);
      commits.push_back(listed.substr(at, end - at));
      at = end + 1;
    }
    if (static_cast<int>(commits.size()) != kBisectChanges) bisect_bench_fail("git's history");
  }

  // Both sides back where they started, untimed.
  void reset() const {
    run_or_abort("rm -rf " + shell_quoted(varn_repo / ".varn") + " && cp -a " +
                 shell_quoted(pristine) + " " + shell_quoted(varn_repo / ".varn"));
    std::ofstream(varn_repo / "number", std::ios::binary | std::ios::trunc)
        << fmt::format("{}\n", kBisectChanges - 1);
    bench::make_old(varn_repo / "number");
    run_or_abort(git + " bisect reset > /dev/null 2>&1 || true");
    run_or_abort(git + " checkout -q main > /dev/null 2>&1 && " + git + " reset -q --hard " +
                 git_top);
    fs::remove(varn_count);
    fs::remove(git_count);
  }

  // The test both sides run in their working tree: good below the threshold.
  static std::string test_words(const fs::path& count) {
    return fmt::format("sh -c 'echo >> {}; test \"$(cat number)\" -lt {}'", count.string(),
                       kFirstBad);
  }
};

BisectHistory& bisect_history() {
  static BisectHistory the_history;
  return the_history;
}

std::size_t bisect_lines_of(const fs::path& file) {
  std::size_t lines = 0;
  for (char c : read_file(file)) lines += c == '\n' ? 1 : 0;
  return lines;
}

void BM_BisectRun(benchmark::State& state) {
  BisectHistory& h = bisect_history();
  const std::string root_hex = codec::hex_encode(h.versions.front().span());
  const std::string varn_command = h.varn_prefix + "bisect start > /dev/null && " + h.varn_prefix +
                                   "bisect bad HEAD > /dev/null && " + h.varn_prefix +
                                   "bisect good " + root_hex + " > /dev/null && " + h.varn_prefix +
                                   "bisect run " + BisectHistory::test_words(h.varn_count) + " > " +
                                   shell_quoted(h.varn_out) + " 2>&1";
  const std::string git_command = "cd " + shell_quoted(h.git_repo) + " && git bisect start HEAD " +
                                  h.commits.front() + " > /dev/null && git bisect run " +
                                  BisectHistory::test_words(h.git_count) + " > " +
                                  shell_quoted(h.git_out) + " 2>&1";
  const std::string found =
      fmt::format("{} is the first bad change", work::bisect_short_id(h.versions[kFirstBad]));
  const std::string git_found = h.commits[kFirstBad] + " is the first bad commit";
  const auto bound = static_cast<std::size_t>(std::ceil(std::log2(kBisectChanges)));
  std::size_t varn_steps = 0;
  std::size_t git_steps = 0;
  double varn_total = 0;
  double git_total = 0;
  bool varn_first = true;
  for (auto _ : state) {
    h.reset();
    bool refused = false;
    double ours = 0;
    double git_s = 0;
    auto run_varn = [&] {
      int status = 0;
      ours = seconds_of([&] { status = std::system(varn_command.c_str()); });
      refused = status != 0;
    };
    auto run_git = [&] { git_s = seconds_of([&] { run_or_abort(git_command); }); };
    // Alternating which goes first, so load on the machine slows both alike.
    if (varn_first) {
      run_varn();
      run_git();
    } else {
      run_git();
      run_varn();
    }
    varn_first = !varn_first;
    if (refused) {
      state.SkipWithError(("varn refused: " + read_file(h.varn_out)).c_str());
      break;
    }
    if (read_file(h.varn_out).find(found) == std::string::npos) {
      bisect_bench_fail("varn did not name change " + std::to_string(kFirstBad) + ": " +
                        read_file(h.varn_out));
    }
    if (read_file(h.git_out).find(git_found) == std::string::npos) {
      bisect_bench_fail("git did not name change " + std::to_string(kFirstBad));
    }
    const std::size_t steps = bisect_lines_of(h.varn_count);
    const std::size_t their_steps = bisect_lines_of(h.git_count);
    for (std::size_t s : {steps, their_steps}) {
      if (s + 1 < bound || s > bound + 1) {
        bisect_bench_fail(fmt::format("{} tests (varn {}, git {}), not within one of {}", s, steps,
                                      their_steps, bound));
      }
    }
    varn_steps += steps;
    git_steps += their_steps;
    varn_total += ours;
    git_total += git_s;
    state.SetIterationTime(ours);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["steps"] = runs > 0 ? static_cast<double>(varn_steps) / runs : 0;
  state.counters["git_steps"] = runs > 0 ? static_cast<double>(git_steps) / runs : 0;
  state.counters["vs_git"] = git_total > 0 ? varn_total / git_total : 0;
  state.counters["per_step_vs_git"] = varn_steps > 0 && git_steps > 0 && git_total > 0
                                          ? (varn_total / static_cast<double>(varn_steps)) /
                                                (git_total / static_cast<double>(git_steps))
                                          : 0;
}
BENCHMARK(BM_BisectRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstNarrowing(benchmark::State& state) {
  BisectHistory& h = bisect_history();
  h.reset();
  auto engine = core::load_engine_state(core::StoreLayout::primary(h.varn_repo / ".varn"),
                                        h.varn_repo, true, false);
  if (!engine) bisect_bench_fail("load");
  work::BisectState session;
  session.terms = work::default_bisect_terms();
  session.bad = h.versions.back();
  session.goods = {h.versions.front()};
  const std::string git_command =
      h.git + " rev-list --bisect HEAD ^" + h.commits.front() + " > " + shell_quoted(h.git_out);
  bench::GitRace race;
  std::optional<work::BisectStep> step;
  for (auto _ : state) {
    const double seconds = race.run(
        [&] {
          return seconds_of([&] {
            auto narrowed = work::narrow_bisect(session, *engine);
            if (!narrowed) bisect_bench_fail(narrowed.error());
            step = std::move(*narrowed);
          });
        },
        git_command);
    state.SetIterationTime(seconds);
  }
  if (!step || step->kind != work::BisectStep::Kind::kTesting) bisect_bench_fail("no midpoint");
  const auto ours = std::find(h.versions.begin(), h.versions.end(), step->midpoint);
  const auto theirs = std::find(h.commits.begin(), h.commits.end(), trimmed(read_file(h.git_out)));
  state.counters["in_range"] = static_cast<double>(step->in_range);
  state.counters["midpoint"] = static_cast<double>(ours - h.versions.begin());
  state.counters["git_midpoint"] = static_cast<double>(theirs - h.commits.begin());
  state.counters["vs_git"] = race.vs_git();
}
BENCHMARK(BM_FirstNarrowing)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
