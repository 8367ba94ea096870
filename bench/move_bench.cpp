// Re-anchoring a long line of history, the built `varn` against `git` on the same generated
// history: a root change recording 10,000 files of 4 KiB, then 1,000 changes, each rewriting 3
// files that no other change touches (so the move cannot clash).
//
// - BM_MoveOntoRoot: `varn move HEAD~100 --onto <root>` (HEAD~100 and its 100 descendants, 101
//   versions, re-anchored on the root) against `git rebase --onto <root> HEAD~101`, which replays
//   the same 101 commits.
//
// The varn history is recorded at library level after a real `varn init`, as rewrite_bench
// records it (every content sealed, each version built over the previous one's tree and signed
// with the identity's key, persisted once); a `varn new` per change would rewrite the whole graph
// file every time. The top is the position's tip and on disk, every file written long ago, and one
// `varn status` run so the stat cache vouches for every file. Its `.varn/` is then kept aside. git
// holds the same changes (messages, files, contents) through one fast-import stream.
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
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-cli/workspace/history_ops.hpp"
#include "varn-cli/workspace/materialize.hpp"
#include "varn-cli/workspace/persist.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/temp_dir.hpp"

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

constexpr int kMoveFiles = 10000;
constexpr int kMovePerChange = 3;
// HEAD~100: the moved change and its 100 descendants.
constexpr int kMoveSteps = 100;
const int kMoveChanges = bench::count_from_env("VARN_MOVE_BENCH_CHANGES", kMoveSteps + 1, 1000);

[[noreturn]] void move_bench_fail(const std::string& what) {
  std::fprintf(stderr, "move_bench: %s\n", what.c_str());
  std::abort();
}

// The files change n (from 1 on) rewrites: 13 is prime to 10,000, so the first 10,000 slots name
// every file once and no two changes share a file.
int move_file(int n, int k) { return (((n - 1) * kMovePerChange + k) * 13) % kMoveFiles; }
std::string move_text(int n, int k) {
  return file_text(static_cast<std::uint32_t>(1000000 + n * kMovePerChange + k));
}
std::string move_message(int n) { return fmt::format("change {}: adjust module {}", n, n % 37); }
// The change `HEAD~100` names, counted from the top (change kMoveChanges).
int moved_change() { return kMoveChanges - kMoveSteps; }

std::string move_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shell command's standard output without its trailing newlines; the command must succeed.
std::string move_output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) move_bench_fail("cannot run `" + command + "`");
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  if (::pclose(pipe) != 0) move_bench_fail("`" + command + "` failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void move_make_old(const fs::path& file) {
  const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Where the repositories are generated: a temporary directory, or the directory
// VARN_MOVE_BENCH_KEEP names (emptied first and left behind, to profile one command by hand at
// the path the store was recorded at).
fs::path move_bench_base(const fs::path& temp) {
  const char* keep = std::getenv("VARN_MOVE_BENCH_KEEP");
  if (keep == nullptr || *keep == 0) return temp;
  const fs::path base = fs::absolute(keep);
  fs::remove_all(base);
  fs::create_directories(base);
  return base;
}

struct MoveHistory {
  core::testing::TempDir temp;
  fs::path base = move_bench_base(temp.path());
  fs::path varn_repo = base / "varn";
  fs::path pristine = base / "pristine-varn";
  fs::path git_repo = base / "git";
  fs::path varn_out = base / "varn.out";
  fs::path varn_err = base / "varn.err";
  std::string git = "git -c gc.auto=0 -c core.hooksPath=/dev/null -C " + shell_quoted(git_repo);
  std::string varn_prefix;
  // The change whose text each file holds at the top (0: the root).
  std::vector<int> last_change = std::vector<int>(kMoveFiles, 0);
  std::string varn_root;
  std::string git_root;
  std::string git_top;

  MoveHistory() {
    if (kMoveChanges * kMovePerChange > kMoveFiles) {
      move_bench_fail("more changes than files to give them");
    }
    fs::create_directories(base / "home");
    // This process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (base / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    for (int n = 1; n <= kMoveChanges; ++n) {
      for (int k = 0; k < kMovePerChange; ++k) last_change[move_file(n, k)] = n;
    }
    const double varn_s = seconds_of([&] { record_varn(); });
    const double git_s = seconds_of([&] { record_git(); });
    // Let the files age past any racy cutoff, then let one capture and one git status vouch for
    // every file.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_or_abort(varn_prefix + "status > /dev/null");
    run_or_abort("rm -rf " + shell_quoted(pristine) + " && cp -a " +
                 shell_quoted(varn_repo / ".varn") + " " + shell_quoted(pristine));
    run_or_abort(git + " status --porcelain > /dev/null");
    if (base != temp.path()) {
      // The repository as generated, to put back by hand (same path) before each profiled run.
      run_or_abort("cp -a " + shell_quoted(varn_repo) + " " + shell_quoted(base / "varn-generated"));
    }
    std::fprintf(stderr,
                 "move_bench: generated %d changes over %d files: varn %.1f s, git %.1f s; "
                 "graph file %.1f MB\n",
                 kMoveChanges, kMoveFiles, varn_s, git_s,
                 static_cast<double>(fs::file_size(pristine / "graph")) / 1e6);
  }

  std::string text_at(int file, int change) const {
    if (change == 0) return file_text(static_cast<std::uint32_t>(file));
    for (int k = 0; k < kMovePerChange; ++k) {
      if (move_file(change, k) == file) return move_text(change, k);
    }
    move_bench_fail("a file's last change does not write it");
  }
  std::string top_text(int file) const { return text_at(file, last_change[file]); }
  // What a file holds once the line from `moved_change()` sits on the root.
  std::string moved_text(int file) const {
    const int n = last_change[file];
    return text_at(file, n >= moved_change() ? n : 0);
  }
  // The files the move gives back their root bytes.
  std::vector<int> rewritten_files() const {
    std::vector<int> files;
    for (int i = 0; i < kMoveFiles; ++i) {
      if (last_change[i] != 0 && last_change[i] < moved_change()) files.push_back(i);
    }
    return files;
  }

  void write_old_file(const fs::path& root, int index, const std::string& text) const {
    const fs::path file = root / file_path(index);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    move_make_old(file);
  }

  codec::Oid record(cli::Workspace& ws, codec::ManifestMap& tree, std::vector<codec::Oid> parents,
                    const std::vector<std::pair<int, std::string>>& files, std::string message) {
    for (const auto& [index, text] : files) {
      auto address =
          core::seal_and_store(ws.engine, codec::as_bytes(text), codec::Visibility::internal());
      if (!address) move_bench_fail("seal failed");
      tree.insert_or_assign(file_path(index),
                            codec::ManifestEntry{*address, codec::Visibility::internal()});
    }
    std::optional<codec::ChangeId> change;
    auto id = core::add_version(ws.engine, {std::move(parents), std::move(message), tree}, change,
                                {}, {});
    if (!id) move_bench_fail("add_version failed");
    if (auto signed_id = cli::sign_change_record(ws, *id); !signed_id) {
      move_bench_fail("sign: " + signed_id.error().message);
    }
    return *id;
  }

  void record_varn() {
    fs::create_directories(varn_repo);
    run_or_abort(varn_prefix + "init --identity bench > /dev/null 2>&1");
    auto opened = cli::open_workspace_at(varn_repo);
    if (!opened) move_bench_fail("open: " + opened.error());
    cli::Workspace& ws = *opened;
    if (!ws.keypair) move_bench_fail("the identity's key is not open");

    codec::ManifestMap tree;
    std::vector<std::pair<int, std::string>> files;
    for (int i = 0; i < kMoveFiles; ++i) {
      files.emplace_back(i, file_text(static_cast<std::uint32_t>(i)));
    }
    const codec::Oid root = record(ws, tree, {}, files, move_message(0));
    varn_root = codec::hex_encode(root.span());
    codec::Oid top = root;
    for (int n = 1; n <= kMoveChanges; ++n) {
      files.clear();
      for (int k = 0; k < kMovePerChange; ++k) files.emplace_back(move_file(n, k), move_text(n, k));
      top = record(ws, tree, {top}, files, move_message(n));
    }

    // The working tree shows the top, the position's tip; every file is on disk already, so
    // materializing only stores the disk record.
    for (int i = 0; i < kMoveFiles; ++i) write_old_file(varn_repo, i, top_text(i));
    if (auto shown = cli::materialize_tree(ws, top, cli::MaterializeMode::transition({}));
        !shown) {
      move_bench_fail("materialize: " + shown.error().message);
    }
    for (int i = 0; i < kMoveFiles; ++i) move_make_old(varn_repo / file_path(i));
    if (auto tipped = cli::set_tip(ws, top); !tipped) move_bench_fail("tip");
    if (auto persisted = cli::persist_position(ws); !persisted) {
      move_bench_fail("persist: " + persisted.error().message);
    }
    cli::record_workspace_op(ws, "new", "the generated history", false);
  }

  void record_git() {
    const fs::path stream_path = base / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      fast_import_commit(stream, move_message(0), 1700000000);
      for (int i = 0; i < kMoveFiles; ++i) {
        fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
      }
      for (int n = 1; n <= kMoveChanges; ++n) {
        fast_import_commit(stream, move_message(n), 1700000000 + n);
        for (int k = 0; k < kMovePerChange; ++k) {
          fast_import_file(stream, file_path(move_file(n, k)), move_text(n, k));
        }
      }
    }
    git_fast_import(git, git_repo, stream_path);
    fs::remove(stream_path);
    run_or_abort(git + " config user.name bench && " + git +
                 " config user.email bench@example.com");
    git_top = move_output_of(git + " rev-parse main");
    git_root = move_output_of(git + " rev-list --max-parents=0 main");
  }

  // Both sides back where they started, untimed.
  void reset(const std::vector<int>& written) const {
    run_or_abort("rm -rf " + shell_quoted(varn_repo / ".varn") + " && cp -a " +
                 shell_quoted(pristine) + " " + shell_quoted(varn_repo / ".varn"));
    for (const int index : written) write_old_file(varn_repo, index, top_text(index));
    for (int i = 0; i < kMoveFiles; ++i) move_make_old(varn_repo / file_path(i));
    run_or_abort(git + " reset -q --hard " + git_top);
  }

  std::string varn_command(const std::string& args) const {
    return varn_prefix + args + " > " + shell_quoted(varn_out) + " 2> " + shell_quoted(varn_err);
  }

  std::string refusal() const {
    std::string text = move_read_file(varn_err);
    if (text.empty()) text = move_read_file(varn_out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

MoveHistory& move_history() {
  static MoveHistory the_history;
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

MoveTrace move_traced_run(const MoveHistory& h, const std::string& args) {
  MoveTrace counts;
  if (std::system("command -v strace > /dev/null 2>&1") != 0) return counts;
  const fs::path trace = h.base / "trace.txt";
  const std::string command = "cd " + shell_quoted(h.varn_repo) + " && strace -f -qq -e " +
                              "trace=open,openat,openat2,read,write,pread64,pwrite64,close " +
                              "-e abbrev=all -e signal=none -s 0 -o " + shell_quoted(trace) + " " +
                              VARN_BINARY + " " + args + " > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return counts;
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
  std::ifstream in(trace);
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
  MoveHistory& h = move_history();
  const std::string selector = "HEAD~" + std::to_string(kMoveSteps);
  const std::string args = "move " + selector + " --onto " + h.varn_root;
  state.SetLabel("varn move " + selector + " --onto <root>");
  const std::string varn_command = h.varn_command(args);
  // HEAD~101 is the old base: git replays HEAD~100 and everything above it, 101 commits.
  const std::string git_command = h.git + " rebase -q --onto " + h.git_root + " HEAD~" +
                                  std::to_string(kMoveSteps + 1) + " > /dev/null 2>&1";
  const std::vector<int> written = h.rewritten_files();
  const std::string moved_line =
      fmt::format("onto {}\n  re-anchored {} descendant(s) onto it\n", h.varn_root.substr(0, 8),
                  kMoveSteps);
  bench::GitRace race;
  bool refused = false;
  for (auto _ : state) {
    h.reset(written);
    const double ours = race.run(
        [&] {
          int status = 0;
          const double seconds = seconds_of([&] { status = std::system(varn_command.c_str()); });
          refused = status != 0;
          return seconds;
        },
        git_command);
    // git replayed the 101 commits on the root.
    if (move_output_of(h.git + " rev-list --count HEAD") != std::to_string(kMoveSteps + 2)) {
      move_bench_fail("git's rebase did not leave the root and 101 commits");
    }
    if (move_output_of(h.git + " log -1 --format=%s HEAD~" + std::to_string(kMoveSteps)) !=
        move_message(moved_change())) {
      move_bench_fail("git's HEAD~100 is not the moved change");
    }
    if (refused) {
      state.SkipWithError(("varn move refused: " + h.refusal()).c_str());
      break;
    }
    state.SetIterationTime(ours);
    const std::string report = move_read_file(h.varn_out);
    if (!report.starts_with("moved ") || !report.ends_with(moved_line)) {
      move_bench_fail("varn's report is not a move of 101 versions onto the root: " + report);
    }
    for (int i = 0; i < kMoveFiles; ++i) {
      const std::string expected = h.moved_text(i);
      if (move_read_file(h.varn_repo / file_path(i)) != expected) {
        move_bench_fail("varn's " + file_path(i) + " does not hold the moved line's bytes");
      }
      if (move_read_file(h.git_repo / file_path(i)) != expected) {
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
