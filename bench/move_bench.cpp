// Re-anchoring a long line of history, the built `varn` against `git` on the same generated
// history: a root change recording 10,000 files of 4 KiB, then 1,000 changes, each rewriting 3
// files that no other change touches (so the move cannot clash).
//
// - BM_MoveOntoRoot: `varn move HEAD~100 --onto <root>` (HEAD~100 and its 100 descendants, 101
//   versions, re-anchored on the root) against `git rebase --onto <root> HEAD~101`, which replays
//   the same 101 commits.
//
// The history is generated as rewrite_bench's is (bench/line_history.hpp): recorded at library
// level on the varn side, its `.varn/` kept aside; one fast-import stream on the git side.
//
// Each iteration first puts both sides back, untimed: `.varn/` copied back from the kept copy, the
// files the move rewrote given back their bytes and every file its old time; `git reset --hard` to
// the old top. Then the two commands run back to back as child processes through the shell,
// alternating which goes first. `Time` is varn alone and `vs_git` is varn's total over git's.
// Every run is checked: varn reports the move with 100 re-anchored descendants, git holds 102
// commits (the root and the 101 replayed), and both working trees hold the same bytes in every
// file, the files of the moved line at their last text and every other file at the root's.
//
// After the timed runs, one more varn run under `strace` counts what it did: `objects_read` and
// `objects_written` (sealed objects opened for reading and created), `tree_writes` (working files
// opened for writing), `graph_reads` (opens of the graph file for reading) and `graph_mb_read`
// and `graph_mb_written` (bytes moved through those opens and through the temporary file that
// replaces it). They are -1 when `strace` is not installed.
//
// VARN_MOVE_BENCH_CHANGES sets a shorter history (at least 102 changes). VARN_MOVE_BENCH_KEEP
// names a directory to generate in and leave behind (emptied first), with a copy of the varn
// repository as generated in `varn-generated`, for a profile by hand.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/line_history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::file_path;
using bench::kLineHistoryFiles;
using bench::line_history_message;
using bench::LineHistory;
using bench::output_of;
using bench::read_file;
using bench::trimmed;

// HEAD~100: the moved change and its 100 descendants.
constexpr int kMoveSteps = 100;
const int kMoveChanges = bench::count_from_env("VARN_MOVE_BENCH_CHANGES", kMoveSteps + 1, 1000);

[[noreturn]] void move_bench_fail(const std::string& what) {
  std::fprintf(stderr, "move_bench: %s\n", what.c_str());
  std::abort();
}

// The change `HEAD~100` names, counted from the top (change kMoveChanges).
int moved_change() { return kMoveChanges - kMoveSteps; }

// What a file holds once the line from `moved_change()` sits on the root.
std::string move_moved_text(const LineHistory& h, int file) {
  const int n = h.last_change[file];
  return h.text_at(file, n >= moved_change() ? n : 0);
}

// The files the move gives back their root bytes.
std::vector<int> move_rewritten_files(const LineHistory& h) {
  std::vector<int> files;
  for (int i = 0; i < kLineHistoryFiles; ++i) {
    if (h.last_change[i] != 0 && h.last_change[i] < moved_change()) files.push_back(i);
  }
  return files;
}

LineHistory& move_history() {
  static LineHistory the_history("move_bench", kMoveChanges, VARN_BINARY, "VARN_MOVE_BENCH_KEEP");
  return the_history;
}

// What one varn run did, from an `strace` of it.
struct MoveTrace {
  double objects_read = -1;
  double objects_written = -1;
  double tree_writes = -1;
  double graph_reads = -1;
  double graph_mb_read = -1;
  double graph_mb_written = -1;
};

MoveTrace move_traced_run(const LineHistory& h, const std::string& args) {
  MoveTrace counts;
  const auto trace = h.traced_varn(
      "trace=open,openat,openat2,read,write,pread64,pwrite64,close -e abbrev=all -e signal=none "
      "-s 0",
      args);
  if (!trace) return counts;
  static const std::regex opened(R"re(^(\d+) +open\w*\(.*"([^"]*)".*\) += (\d+)$)re");
  static const std::regex io(R"re(^(\d+) +(p?read|p?write)\w*\((\d+),.*\) += (\d+)$)re");
  static const std::regex closed(R"re(^(\d+) +close\((\d+)\))re");
  static const std::regex object_file(R"re(objects/(tmp[^/]*/)?[0-9a-f]{64}[^/]*$)re");
  static const std::regex tree_file(R"re(f[0-9]+\.txt[^/]*$)re");
  // What each open descriptor names, for the reads and writes on it (the threads of the one
  // process share descriptors, so the number alone is the key).
  enum class Kind { kOther, kGraph, kGraphTemp };
  std::map<std::string, Kind> open_fds;
  counts = MoveTrace{0, 0, 0, 0, 0, 0};
  std::ifstream in(*trace);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, opened)) {
      const std::string path = m[2];
      const bool writing = line.find("O_WRONLY") != std::string::npos ||
                           line.find("O_RDWR") != std::string::npos ||
                           line.find("O_CREAT") != std::string::npos;
      const std::string name = fs::path(path).filename().string();
      Kind kind = Kind::kOther;
      // The graph file is replaced through a staging file named ".graph.<pid>.<n>.tmp".
      if (name == "graph" && !writing) kind = Kind::kGraph;
      if (writing && (name == "graph" || name.starts_with(".graph."))) kind = Kind::kGraphTemp;
      if (kind == Kind::kGraph) counts.graph_reads += 1;
      open_fds[m[3]] = kind;
      if (std::regex_search(path, object_file)) {
        (writing ? counts.objects_written : counts.objects_read) += 1;
      } else if (writing && std::regex_search(path, tree_file)) {
        counts.tree_writes += 1;
      }
    } else if (std::regex_match(line, m, io)) {
      const auto found = open_fds.find(m[3]);
      if (found == open_fds.end()) continue;
      const double mb = std::stod(m[4]) / 1e6;
      const bool reading = std::string(m[2]).ends_with("read");
      if (found->second == Kind::kGraph && reading) counts.graph_mb_read += mb;
      if (found->second == Kind::kGraphTemp && !reading) counts.graph_mb_written += mb;
    } else if (std::regex_search(line, m, closed)) {
      open_fds.erase(m[2]);
    }
  }
  return counts;
}

void move_report_trace(benchmark::State& state, const MoveTrace& counts) {
  state.counters["objects_read"] = counts.objects_read;
  state.counters["objects_written"] = counts.objects_written;
  state.counters["tree_writes"] = counts.tree_writes;
  state.counters["graph_reads"] = counts.graph_reads;
  state.counters["graph_mb_read"] = counts.graph_mb_read;
  state.counters["graph_mb_written"] = counts.graph_mb_written;
}

void BM_MoveOntoRoot(benchmark::State& state) {
  LineHistory& h = move_history();
  const std::string selector = "HEAD~" + std::to_string(kMoveSteps);
  const std::string args = "move " + selector + " --onto " + h.varn_root;
  state.SetLabel("varn move " + selector + " --onto <root>");
  const std::string varn_command = h.varn_command(args);
  // HEAD~101 is the old base: git replays HEAD~100 and everything above it, 101 commits.
  const std::string git_root = trimmed(output_of(h.git + " rev-list --max-parents=0 main"));
  const std::string git_command = h.git + " rebase -q --onto " + git_root + " HEAD~" +
                                  std::to_string(kMoveSteps + 1) + " > /dev/null 2>&1";
  const std::vector<int> written = move_rewritten_files(h);
  const std::string moved_line =
      fmt::format("onto {}\n  re-anchored {} descendant(s) onto it\n", h.varn_root.substr(0, 8),
                  kMoveSteps);
  bench::GitRace race;
  bool refused = false;
  for (auto _ : state) {
    h.reset(written);
    const double ours = race.run_command(varn_command, git_command, refused);
    // git replayed the 101 commits on the root.
    if (trimmed(output_of(h.git + " rev-list --count HEAD")) != std::to_string(kMoveSteps + 2)) {
      move_bench_fail("git's rebase did not leave the root and 101 commits");
    }
    if (trimmed(output_of(h.git + " log -1 --format=%s HEAD~" + std::to_string(kMoveSteps))) !=
        line_history_message(moved_change())) {
      move_bench_fail("git's HEAD~100 is not the moved change");
    }
    if (refused) {
      state.SkipWithError(("varn move refused: " + h.refusal()).c_str());
      break;
    }
    state.SetIterationTime(ours);
    const std::string report = read_file(h.varn_out);
    if (!report.starts_with("moved ") || !report.ends_with(moved_line)) {
      move_bench_fail("varn's report is not a move of 101 versions onto the root: " + report);
    }
    for (int i = 0; i < kLineHistoryFiles; ++i) {
      const std::string expected = move_moved_text(h, i);
      if (read_file(h.varn_repo / file_path(i)) != expected) {
        move_bench_fail("varn's " + file_path(i) + " does not hold the moved line's bytes");
      }
      if (read_file(h.git_repo / file_path(i)) != expected) {
        move_bench_fail("git's " + file_path(i) + " does not hold the moved line's bytes");
      }
    }
  }
  if (refused) return;
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kMoveChanges;
  state.counters["moved"] = kMoveSteps + 1;
  h.reset(written);
  move_report_trace(state, move_traced_run(h, args));
}

BENCHMARK(BM_MoveOntoRoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
