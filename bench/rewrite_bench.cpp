// Rewriting recorded history, the built `varn` against `git` on the same generated history: a
// base change recording 10,000 files of 4 KiB, then 200 changes, each rewriting 3 files that no
// other change touches (so neither a revert nor a fold can clash).
//
// - BM_RewriteRevert: `varn revert HEAD~100` against `git revert --no-edit HEAD~100`;
// - BM_RewriteSquash: one file of HEAD~50 edited in the working tree, then
//   `varn squash --into HEAD~50` against `git commit -a --fixup=<HEAD~50>` followed by
//   `GIT_SEQUENCE_EDITOR=: git rebase -i --autosquash <HEAD~50>~1` (the edit folded into the
//   change that wrote the file, the 50 changes above it replayed).
//
// The history is generated as move_bench's is (bench/line_history.hpp): recorded at library
// level on the varn side, its `.varn/` kept aside; one fast-import stream on the git side.
//
// Each iteration first puts both sides back, untimed: `.varn/` copied back from the kept copy,
// the files the last run wrote given back their bytes and every file its old time (so the stat
// cache vouches again); `git reset --hard` to the old top. Then the two commands run back to back
// as child processes through the shell, alternating which goes first. `Time` is varn alone and
// `vs_git` is varn's total over git's. The results are checked after every run: the reverted
// files hold their earlier bytes on both sides, the folded edit is on disk and git's HEAD~50
// holds it, and each side reports what it did.
//
// After the timed runs, one more run of each varn command under `strace` counts what it opened:
// `tree_reads` (working files opened for reading), `tree_writes` (working files opened for
// writing) and `objects_opened` (sealed objects). A pick should read only its own paths and the
// snapshot should find the rest in the stat cache, so the counts should stay near the 3 (revert)
// or 1 (squash) files involved, not near 10,000. They are -1 when `strace` is not installed.
//
// VARN_REWRITE_BENCH_CHANGES sets a shorter history (at least 101 changes).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/line_history.hpp"

namespace {

using namespace varn;
using bench::file_path;
using bench::file_text;
using bench::kLineHistoryFiles;
using bench::kLineHistoryPerChange;
using bench::line_history_file;
using bench::line_history_message;
using bench::LineHistory;
using bench::output_of;
using bench::read_file;
using bench::trimmed;

constexpr int kRevertSteps = 100;
constexpr int kSquashSteps = 50;
const int kRewriteChanges =
    bench::count_from_env("VARN_REWRITE_BENCH_CHANGES", kRevertSteps, 200);

[[noreturn]] void rewrite_bench_fail(const std::string& what) {
  std::fprintf(stderr, "rewrite_bench: %s\n", what.c_str());
  std::abort();
}

// The change each benchmark names, counted from the top (change kRewriteChanges).
int revert_change() { return kRewriteChanges - kRevertSteps; }
int squash_change() { return kRewriteChanges - kSquashSteps; }
// The working edit the squash folds: new bytes for the first file its target wrote.
int squash_file() {
  return line_history_file(squash_change(), 0);
}
std::string squash_text() { return file_text(2000000); }
std::string base_text(int file) { return file_text(static_cast<std::uint32_t>(file)); }

LineHistory& rewrite_history() {
  static LineHistory the_history("rewrite_bench", kRewriteChanges, VARN_BINARY);
  return the_history;
}

// What one run of a varn command opened, from an `strace` of it.
struct RewriteOpens {
  double tree_reads = -1;
  double tree_writes = -1;
  double objects_opened = -1;
};

RewriteOpens rewrite_traced_opens(const LineHistory& h, const std::string& args) {
  RewriteOpens opens;
  const auto trace = h.traced_varn("trace=open,openat,openat2", args);
  if (!trace) return opens;
  // Working files are the only names of the form f<n>.txt, written through a temporary name
  // that starts with it; objects are named by 64 hex digits.
  static const std::regex tree_file(R"re(f[0-9]+\.txt[^"/]*")re");
  static const std::regex object_file(R"re(objects/[0-9a-f]{64}")re");
  static const std::regex for_writing(R"re(O_WRONLY|O_RDWR|O_CREAT)re");
  opens = RewriteOpens{0, 0, 0};
  std::ifstream in(*trace);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" = -1 ") != std::string::npos || line.find("O_DIRECTORY") != std::string::npos) {
      continue;
    }
    if (std::regex_search(line, tree_file)) {
      (std::regex_search(line, for_writing) ? opens.tree_writes : opens.tree_reads) += 1;
    } else if (std::regex_search(line, object_file) && !std::regex_search(line, for_writing)) {
      opens.objects_opened += 1;
    }
  }
  return opens;
}

void rewrite_report_opens(benchmark::State& state, const RewriteOpens& opens) {
  state.counters["tree_reads"] = opens.tree_reads;
  state.counters["tree_writes"] = opens.tree_writes;
  state.counters["objects_opened"] = opens.objects_opened;
}

void BM_RewriteRevert(benchmark::State& state) {
  LineHistory& h = rewrite_history();
  const std::string selector = "HEAD~" + std::to_string(kRevertSteps);
  state.SetLabel("varn revert " + selector);
  const std::string varn_command = h.varn_command("revert " + selector);
  const std::string git_command = h.git + " revert --no-edit " + selector + " > /dev/null";
  std::vector<int> written;
  for (int k = 0; k < kLineHistoryPerChange; ++k) {
    written.push_back(line_history_file(revert_change(), k));
  }
  const std::string git_subject = "Revert \"" + line_history_message(revert_change()) + "\"";
  bench::GitRace race;
  bool refused = false;
  for (auto _ : state) {
    h.reset(written);
    const double ours = race.run_command(varn_command, git_command, refused);
    // Both sides hold the reverted files' earlier bytes (the base's: no other change wrote them).
    for (const int index : written) {
      if (read_file(h.git_repo / file_path(index)) != base_text(index)) {
        rewrite_bench_fail("git did not give " + file_path(index) + " its earlier bytes");
      }
    }
    if (trimmed(output_of(h.git + " log -1 --format=%s")) != git_subject) {
      rewrite_bench_fail("git's top is not the revert");
    }
    if (refused) {
      state.SkipWithError(("varn revert refused: " + h.refusal()).c_str());
      break;
    }
    state.SetIterationTime(ours);
    for (const int index : written) {
      if (read_file(h.varn_repo / file_path(index)) != base_text(index)) {
        rewrite_bench_fail("varn did not give " + file_path(index) + " its earlier bytes");
      }
    }
    if (read_file(h.varn_out).find("revert: " + line_history_message(revert_change())) ==
        std::string::npos) {
      rewrite_bench_fail("varn's report does not name the revert: " + read_file(h.varn_out));
    }
  }
  if (refused) return;
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kRewriteChanges;
  h.reset(written);
  rewrite_report_opens(state, rewrite_traced_opens(h, "revert " + selector));
}

BENCHMARK(BM_RewriteRevert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RewriteSquash(benchmark::State& state) {
  LineHistory& h = rewrite_history();
  const std::string selector = "HEAD~" + std::to_string(kSquashSteps);
  state.SetLabel("varn squash --into " + selector);
  const std::string varn_command = h.varn_command("squash --into " + selector);
  const std::string git_squash_target =
      trimmed(output_of(h.git + " rev-parse " + h.git_top + "~" + std::to_string(kSquashSteps)));
  const std::string git_command = h.git + " commit -q -a --fixup=" + git_squash_target +
                                  " > /dev/null && " + "GIT_SEQUENCE_EDITOR=: " + h.git +
                                  " rebase -q -i --autosquash " + git_squash_target +
                                  "~1 > /dev/null 2>&1";
  const std::vector<int> written = {squash_file()};
  const std::string edited_path = file_path(squash_file());
  const std::string edit = squash_text();
  const std::string reanchored =
      fmt::format("re-anchored {} intervening change(s) onto it", kSquashSteps);
  // The edit goes in with a time of its own, as an editor leaves it.
  auto make_edit = [&] {
    std::ofstream(h.varn_repo / edited_path, std::ios::binary | std::ios::trunc) << edit;
    std::ofstream(h.git_repo / edited_path, std::ios::binary | std::ios::trunc) << edit;
  };
  bench::GitRace race;
  bool refused = false;
  for (auto _ : state) {
    h.reset(written);
    make_edit();
    const double ours = race.run_command(varn_command, git_command, refused);
    // git folded the fixup: as many commits as before, HEAD~50 holding the edit.
    if (trimmed(output_of(h.git + " rev-list --count HEAD")) !=
        std::to_string(kRewriteChanges + 1)) {
      rewrite_bench_fail("git's fixup was not folded");
    }
    if (output_of(h.git + " show " + selector + ":" + edited_path) != edit) {
      rewrite_bench_fail("git's " + selector + " does not hold the edit");
    }
    if (refused) {
      state.SkipWithError(("varn squash refused: " + h.refusal()).c_str());
      break;
    }
    state.SetIterationTime(ours);
    const std::string report = read_file(h.varn_out);
    if (!report.starts_with("squashed the working change into ") ||
        report.find(reanchored) == std::string::npos) {
      rewrite_bench_fail("varn's report is not a fold over " + std::to_string(kSquashSteps) +
                         " changes: " + report);
    }
    if (read_file(h.varn_repo / edited_path) != edit) {
      rewrite_bench_fail("varn's working tree lost the folded edit");
    }
  }
  if (refused) return;
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kRewriteChanges;
  h.reset(written);
  make_edit();
  rewrite_report_opens(state, rewrite_traced_opens(h, "squash --into " + selector));
}

BENCHMARK(BM_RewriteSquash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
