// The read-only grant verbs over a long history, the built `varn` against `git log -1` naming the
// same path, on one generated history of 10,000 changes over a tree of 1,000 files of 4 KiB (the
// shape of log_bench): the first change records the whole tree, change 1 deletes one file, every
// later change rewrites one of the others. The newest content of one file at the heads carries a
// file grant, so `grant-status` prints a table.
//
// | argument | varn | git |
// |---|---|---|
// | 0 | `varn grant-status <path at the heads>` | `git log -1 --format=%H -- <that path>` |
// | 1 | `varn explain <path at the heads>` | the same |
// | 2 | `varn embargo-status <path at the heads>` | the same |
// | 3 | `varn embargo-status <path only change 0 records>` | `git log -1 --format=%H -- <it>` |
//
// Only the last case walks versions: newest first, stopping at the one version that records the
// path (the oldest). The others answer from the heads. BM_EmbargoLookup times the lookup alone in
// this process over the graph already loaded, for the path at the heads (0) and the old path (1).
//
// The history is recorded as log_bench records it: the real `init` and `new` for change 0, run in
// this process through the program's own entry, then every later change at library level the way
// `new` records it, in memory, signed, and persisted once. The grant row goes in through the
// engine's own `build_grant_bundle` before that one persist. git holds the same changes through
// one fast-import stream, with a commit-graph file. Each iteration runs the two sides back to back
// as child processes through the shell, alternating which goes first; `Time` is varn alone and
// `vs_git` is varn's total over git's. VARN_GRANTS_BENCH_CHANGES sets a shorter history.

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
#include "bench/signed_history.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-cli/verbs/recording.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/grant_bundles.hpp"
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
using bench::fast_import_delete;
using bench::fast_import_file;
using bench::file_path;
using bench::file_text;
using bench::git_fast_import;
using bench::kLongAgo;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

constexpr int kGrantsFiles = 1000;
// Deleted by change 1; no later change writes it again.
constexpr int kGrantsDeleted = 500;
// Carries the grant; rewritten by later changes like any other file.
constexpr int kGrantsGranted = 1;
const int kGrantsChanges = bench::count_from_env("VARN_GRANTS_BENCH_CHANGES", 2, 10000);

std::string grants_message(int n) {
  return fmt::format("Change {}: adjust module {}", n, n % 37);
}

// The file change n (from 2 on) rewrites: never the deleted one.
int grants_touched(int n) {
  const int file = (n * 7919) % kGrantsFiles;
  return file == kGrantsDeleted ? (file + 1) % kGrantsFiles : file;
}

std::string grants_touched_text(int n) {
  return file_text(static_cast<std::uint32_t>(kGrantsFiles + n));
}

void grants_fail(const std::string& what) {
  std::fprintf(stderr, "grants_bench: %s\n", what.c_str());
  std::abort();
}

void grants_in_process(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string program = "varn";
  argv.push_back(program.data());
  for (std::string& word : words) argv.push_back(word.data());
  if (cli::cli_main(static_cast<int>(argv.size()), argv.data()) != 0) {
    grants_fail("`varn " + (words.empty() ? std::string() : words[0]) + "` failed");
  }
}

struct GrantsHistory {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string varn_prefix;
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";

  GrantsHistory() {
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    const double varn_s = seconds_of([&] { record_varn(); });
    const double git_s = seconds_of([&] { record_git(); });
    std::fprintf(stderr, "grants_bench: generated %d changes: varn %.0f s, git %.1f s\n",
                 kGrantsChanges, varn_s, git_s);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_or_abort(varn("log -n 1"));
    // What each side answers, once, on standard error.
    for (const std::string& words :
         {"grant-status " + file_path(kGrantsGranted), "explain " + file_path(kGrantsGranted),
          "embargo-status " + file_path(kGrantsGranted),
          "embargo-status " + file_path(kGrantsDeleted)}) {
      run_or_abort(varn_prefix + words + " >&2");
    }
    run_or_abort(git + " log -1 --format=%H -- " + file_path(kGrantsDeleted) + " >&2");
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
    for (int i = 0; i < kGrantsFiles; ++i) {
      write_file(i, file_text(static_cast<std::uint32_t>(i)), true);
    }
    const fs::path before = fs::current_path();
    fs::current_path(varn_repo);
    {
      std::fflush(stdout);
      const int saved_out = ::dup(STDOUT_FILENO);
      const int saved_err = ::dup(STDERR_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      grants_in_process({"init", "--identity", "bench"});
      grants_in_process({"new", "-m", grants_message(0)});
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
    if (!opened) grants_fail("open: " + opened.error());
    work::Workspace& workspace = *opened;
    if (!workspace.keypair) grants_fail("the identity's key is not open");
    if (workspace.working_slot.kind != work::WorkingSlot::Kind::kNextChange) {
      grants_fail("`new` left no pending working change");
    }
    const auto heads = workspace.engine.graph_heads();
    if (heads.size() != 1) grants_fail("`new` left other than one head");
    std::optional<codec::Oid> base = heads.front();

    auto capture = cli::load_ignore_rules(workspace);
    if (!capture) grants_fail("capture: " + capture.error().message);
    std::vector<core::WorkingFile> files;
    for (const core::CapturedEntry& entry : capture->entries) {
      files.push_back(
          core::WorkingFile{entry.path, entry.content_digest, entry.visibility,
                            codec::path_is_published(capture->attribute_rules, entry.path)});
    }
    std::map<std::string, std::size_t> index_of;
    auto index_files = [&] {
      index_of.clear();
      for (std::size_t i = 0; i < files.size(); ++i) index_of[files[i].path] = i;
    };
    index_files();
    const core::WorkingBytes bytes = [&](std::size_t index) -> codec::CodecResult<codec::Bytes> {
      std::ifstream in(varn_repo / files[index].path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return codec::Bytes(text.begin(), text.end());
    };

    for (int n = 1; n < kGrantsChanges; ++n) {
      if (n == 1) {
        auto gone = index_of.find(file_path(kGrantsDeleted));
        if (gone == index_of.end()) grants_fail("the file to delete was not captured");
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(gone->second));
        fs::remove(varn_repo / file_path(kGrantsDeleted));
        index_files();
      } else {
        const std::string text = grants_touched_text(n);
        write_file(grants_touched(n), text, false);
        auto found = index_of.find(file_path(grants_touched(n)));
        if (found == index_of.end()) grants_fail("a touched file was not captured");
        files[found->second].digest = codec::crypto::blake3(codec::as_bytes(text));
      }

      auto id = bench::record_signed_change(workspace, base, files, bytes, grants_message(n));
      if (!id) grants_fail(id.error());
      base = *id;
    }

    // The granted file's newest content, handed to bob as a file bundle would hand it.
    auto address = core::path_content_address(workspace.engine, file_path(kGrantsGranted));
    if (!address) grants_fail("the granted file is not at the heads");
    auto bundle =
        core::build_grant_bundle(workspace.engine, *address, "bob", workspace.now, std::nullopt);
    if (!bundle) grants_fail("grant: " + work::cli_error_from_codec(bundle.error()).message);

    if (auto shown = work::materialize_tree(workspace, base, work::MaterializeMode::transition({}));
        !shown) {
      grants_fail("materialize: " + shown.error().message);
    }
    if (auto saved = work::save_tip_if_set(workspace, base); !saved) {
      grants_fail("tip: " + saved.error().message);
    }
    (void)core::remove_tree_hash(workspace.layout);
    if (auto persisted = work::persist_position(workspace); !persisted) {
      grants_fail("persist: " + persisted.error().message);
    }
    work::record_workspace_op(workspace, "new",
                              fmt::format("finalize {} changes", kGrantsChanges - 1), false);
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (int n = 0; n < kGrantsChanges; ++n) {
        const std::string message = grants_message(n);
        fast_import_commit(stream, message, 1700000000 + n);
        if (n == 0) {
          for (int i = 0; i < kGrantsFiles; ++i) {
            fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
          }
        } else if (n == 1) {
          fast_import_delete(stream, file_path(kGrantsDeleted));
        } else {
          fast_import_file(stream, file_path(grants_touched(n)), grants_touched_text(n));
        }
      }
    }
    git_fast_import(git, git_repo, stream_path);
    run_or_abort(git + " commit-graph write --reachable --no-progress");
  }
};

GrantsHistory& grants_history() {
  static GrantsHistory the_history;
  return the_history;
}

struct GrantsQuestion {
  const char* verb;
  int file;
};

constexpr GrantsQuestion kGrantsQuestions[] = {
    {"grant-status", kGrantsGranted},
    {"explain", kGrantsGranted},
    {"embargo-status", kGrantsGranted},
    {"embargo-status", kGrantsDeleted},
};

void BM_GrantsRead(benchmark::State& state) {
  GrantsHistory& h = grants_history();
  const GrantsQuestion& question = kGrantsQuestions[state.range(0)];
  const std::string path = file_path(question.file);
  const std::string words = std::string(question.verb) + " " + path;
  state.SetLabel(words);
  bench::GitRace race;
  const std::string varn_command = h.varn(words);
  const std::string git_command = h.git + " log -1 --format=%H -- " + path + " > /dev/null";
  for (auto _ : state) {
    const double varn_s =
        race.run([&] { return seconds_of([&] { run_or_abort(varn_command); }); }, git_command);
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kGrantsChanges;
}

BENCHMARK(BM_GrantsRead)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The embargo lookup alone, in this process, over the graph already loaded: what the walk back
// through the versions costs beside the open every verb process pays. The heads case runs first
// and also pays for the graph's topological order, which the engine then keeps. Argument 0 is the
// path at the heads, 1 the path only change 0 records.
void BM_EmbargoLookup(benchmark::State& state) {
  GrantsHistory& h = grants_history();
  static const work::Workspace* const loaded = [&] {
    auto opened = work::open_workspace_at(h.varn_repo);
    if (!opened) grants_fail("open: " + opened.error());
    return new work::Workspace(std::move(*opened));
  }();
  const std::string path = file_path(state.range(0) == 0 ? kGrantsGranted : kGrantsDeleted);
  state.SetLabel(path);
  for (auto _ : state) {
    auto entry = core::embargo_status_fwd(loaded->engine, path);
    if (!entry) grants_fail("no entry for " + path);
    benchmark::DoNotOptimize(entry);
  }
}

// One call each, as a verb makes: a second call would find the graph's order and every manifest
// it decoded already cached.
BENCHMARK(BM_EmbargoLookup)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
