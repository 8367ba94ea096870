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
// The varn history starts with the real `init` and `new`, run in this process through the
// program's own entry (`cli_main`). Every later change is recorded at library level as `new`
// records it (the captured files, the one rewritten file sealed, the version built on the previous
// one and signed with the identity's key, a fresh change id for the next working change), in
// memory; the graph file and the position are persisted once at the end. A `new` per change would
// rewrite the whole graph file each time, which holds every version's full manifest, so recording
// change by change is quadratic. The history is then reopened from disk and every version's id and
// signature checked, and `varn verify` and `varn log -n 3` run on it once.
//
// The timed commands run the built binary as child processes through the shell, as git does,
// after one untimed `varn log -n 1` has refreshed the stat cache, so every capture finds the tree
// unchanged. Each iteration runs the two back to back, alternating which goes first; `Time` is
// varn alone (manual time) and `vs_git` is varn's total over git's. VARN_LOG_BENCH_CHANGES sets a
// shorter history for a quick run or a profile.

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
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "bench/signed_history.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-cli/verbs/recording.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/change_node.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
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

constexpr int kFiles = bench::kLogHistoryFiles;
using bench::change_message;
using bench::touched_file;
using bench::touched_text;
// VARN_LOG_BENCH_CHANGES sets a shorter history, for profiling the readers on a quick set-up.
const int kChanges = bench::count_from_env("VARN_LOG_BENCH_CHANGES", 1, 10000);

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
  fs::path graph_file;

  History() {
    fs::create_directories(dir / "home");
    // Both this process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    varn_seconds = seconds_of([&] { record_varn(); });
    git_seconds = seconds_of([&] { record_git(); });
    std::fprintf(stderr, "log_bench: generated %d changes: varn %.0f s, git %.1f s\n", kChanges,
                 varn_seconds, git_seconds);
    std::error_code size_error;
    const auto graph_bytes = fs::file_size(graph_file, size_error);
    std::fprintf(stderr, "log_bench: graph file %.1f MB\n",
                 size_error ? -1.0 : static_cast<double>(graph_bytes) / 1e6);
    // Let the last rewritten files age past any racy cutoff, then let one capture vouch for them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_or_abort(varn("log -n 1"));
    // The binary opens the generated history as its own: every signature checks, and the newest
    // rows read as `new` wrote them.
    const double verify_seconds = seconds_of([&] { run_or_abort(varn("verify")); });
    std::fprintf(stderr, "log_bench: `varn verify` passed in %.1f s; `varn log -n 3`:\n",
                 verify_seconds);
    run_or_abort(varn_prefix + "log -n 3 >&2");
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

  // The first change goes through the real `init` and `new`, so the repository, its identity and
  // its first version are exactly what the binary makes. Every later change is recorded at
  // library level the way `new` records it (the working tree's files as captured, one rewritten
  // file sealed, the version built on the previous one, signed with the identity's key, a fresh
  // change id minted for the next working change), but in memory only: the graph file, the
  // position and the disk record are written once at the end, as the last `new` would leave them.
  void record_varn() {
    for (int i = 0; i < kFiles; ++i) write_file(i, file_text(static_cast<std::uint32_t>(i)), true);
    const fs::path before = fs::current_path();
    fs::current_path(varn_repo);
    {
      // The verbs' own reports are not wanted on the terminal.
      std::fflush(stdout);
      const int saved_out = ::dup(STDOUT_FILENO);
      const int saved_err = ::dup(STDERR_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      varn_in_process({"init", "--identity", "bench"});
      varn_in_process({"new", "-m", change_message(0)});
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

  static void log_bench_fail(const std::string& what) {
    std::fprintf(stderr, "log_bench: %s\n", what.c_str());
    std::abort();
  }

  void record_later_changes() {
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) log_bench_fail("open: " + opened.error());
    work::Workspace& workspace = *opened;
    if (!workspace.keypair) log_bench_fail("the identity's key is not open");
    if (workspace.working_slot.kind != work::WorkingSlot::Kind::kNextChange) {
      log_bench_fail("`new` left no pending working change");
    }
    const auto heads = workspace.engine.graph_heads();
    if (heads.size() != 1) log_bench_fail("`new` left other than one head");
    std::optional<codec::Oid> base = heads.front();
    graph_file = core::graph_path(workspace.layout);

    // The working tree as `new` captures it: every file's digest, visibility and publication.
    auto capture = cli::load_ignore_rules(workspace);
    if (!capture) log_bench_fail("capture: " + capture.error().message);
    std::vector<core::WorkingFile> files;
    std::map<std::string, std::size_t> index_of;
    for (const core::CapturedEntry& entry : capture->entries) {
      index_of[entry.path] = files.size();
      files.push_back(
          core::WorkingFile{entry.path, entry.content_digest, entry.visibility,
                            codec::path_is_published(capture->attribute_rules, entry.path)});
    }
    // Asked only for content that must be sealed: the file as it stands on disk.
    const core::WorkingBytes bytes = [&](std::size_t index) -> codec::CodecResult<codec::Bytes> {
      std::ifstream in(varn_repo / files[index].path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return codec::Bytes(text.begin(), text.end());
    };

    for (int n = 1; n < kChanges; ++n) {
      const std::string text = touched_text(n);
      write_file(touched_file(n), text, false);
      auto found = index_of.find(file_path(touched_file(n)));
      if (found == index_of.end()) log_bench_fail("a touched file was not captured");
      files[found->second].digest = codec::crypto::blake3(codec::as_bytes(text));

      auto id = bench::record_signed_change(workspace, base, files, bytes, change_message(n));
      if (!id) log_bench_fail(id.error());
      base = *id;
    }

    // What the last `new` does after signing: show the signed version (every file is on disk
    // already, so this only stores the disk record), drop the cached tree hash, persist.
    if (auto shown = work::materialize_tree(workspace, base, work::MaterializeMode::transition({}));
        !shown) {
      log_bench_fail("materialize: " + shown.error().message);
    }
    if (auto saved = work::save_tip_if_set(workspace, base); !saved) {
      log_bench_fail("tip: " + saved.error().message);
    }
    (void)core::remove_tree_hash(workspace.layout);
    if (auto persisted = work::persist_position(workspace); !persisted) {
      log_bench_fail("persist: " + persisted.error().message);
    }
    work::record_workspace_op(workspace, "new", fmt::format("finalize {} changes", kChanges - 1),
                              false);
    check_signed_history();
  }

  // Reopened from disk as the binary opens it: every version's id recomputes from its content
  // and its signature verifies under the identity's key, as a receiving peer would check.
  void check_signed_history() {
    auto reopened = work::open_workspace_at(varn_repo);
    if (!reopened) log_bench_fail("reopen: " + reopened.error());
    if (!reopened->own_public_key) log_bench_fail("the identity has no key");
    std::size_t verified = 0;
    for (const codec::ChangeNode* node : reopened->engine.graph_topo_order()) {
      if (!node->signature || !node->author_key || *node->author_key != *reopened->own_public_key) {
        log_bench_fail("a version is not signed by the identity");
      }
      if (!codec::verify_received_change(*node)) log_bench_fail("a version does not verify");
      ++verified;
    }
    if (verified != static_cast<std::size_t>(kChanges)) log_bench_fail("versions are missing");
    std::fprintf(stderr, "log_bench: %zu versions reopened, every id and signature verified\n",
                 verified);
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (int n = 0; n < kChanges; ++n) {
        const std::string message = change_message(n);
        fast_import_commit(stream, message, 1700000000 + n);
        if (n == 0) {
          for (int i = 0; i < kFiles; ++i) {
            fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
          }
        } else {
          fast_import_file(stream, file_path(touched_file(n)), touched_text(n));
        }
      }
    }
    git_fast_import(git, git_repo, stream_path);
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
