#pragma once
// The straight line of history the rewriting benchmarks race git on, generated alike for both: a
// root change recording 10,000 files of 4 KiB, then changes each rewriting 3 files that no other
// change touches (so replaying, reverting or folding any of them cannot clash).
//
// varn's side is recorded at library level after a real `varn init` (every content sealed, each
// version built over the previous one's tree and signed with the identity's key, persisted once):
// a `varn new` per change would rewrite the whole graph file every time. The top is the
// position's tip and on disk, every file written long ago, and one `varn status` run so the stat
// cache vouches for every file; its `.varn/` is then kept aside for `reset`. git holds the same
// changes (messages, files, contents) through one fast-import stream.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/signed_history.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::bench {

inline constexpr int kLineHistoryFiles = 10000;
inline constexpr int kLineHistoryPerChange = 3;

// The files change n (from 1 on) rewrites: 13 is prime to 10,000, so the first 10,000 slots name
// every file once and no two changes share a file.
inline int line_history_file(int n, int k) {
  return (((n - 1) * kLineHistoryPerChange + k) * 13) % kLineHistoryFiles;
}
inline std::string line_history_text(int n, int k) {
  return file_text(static_cast<std::uint32_t>(1000000 + n * kLineHistoryPerChange + k));
}
inline std::string line_history_message(int n) {
  return fmt::format("change {}: adjust module {}", n, n % 37);
}

class LineHistory {
 public:
  // `bench` names the benchmark in what it reports; `changes` counts the changes above the root;
  // `varn_binary` is the built program; `keep_variable`, when given, is the environment variable
  // that may name a directory to generate in and leave behind (emptied first), with a copy of the
  // varn repository as generated in `varn-generated`, for a profile by hand.
  LineHistory(std::string bench, int changes, std::string varn_binary,
              const char* keep_variable = nullptr)
      : changes(changes),
        bench_(std::move(bench)),
        base(base_in(temp_.path(), keep_variable)),
        varn_repo(base / "varn"),
        pristine(base / "pristine-varn"),
        git_repo(base / "git"),
        varn_out(base / "varn.out"),
        varn_err(base / "varn.err"),
        git("git -c gc.auto=0 -c core.hooksPath=/dev/null -C " + shell_quoted(git_repo)),
        varn_binary(std::move(varn_binary)),
        varn_prefix("cd " + shell_quoted(varn_repo) + " && " + this->varn_binary + " "),
        last_change(kLineHistoryFiles, 0) {
    if (changes * kLineHistoryPerChange > kLineHistoryFiles) {
      fail("more changes than files to give them");
    }
    std::filesystem::create_directories(base / "home");
    // This process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (base / "home").c_str(), 1);
    }
    for (int n = 1; n <= changes; ++n) {
      for (int k = 0; k < kLineHistoryPerChange; ++k) last_change[line_history_file(n, k)] = n;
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
    if (base != temp_.path()) {
      // The repository as generated, to put back by hand (same path) before each profiled run.
      run_or_abort("cp -a " + shell_quoted(varn_repo) + " " +
                   shell_quoted(base / "varn-generated"));
    }
    std::fprintf(stderr,
                 "%s: generated %d changes over %d files: varn %.1f s, git %.1f s; "
                 "graph file %.1f MB\n",
                 bench_.c_str(), changes, kLineHistoryFiles, varn_s, git_s,
                 static_cast<double>(std::filesystem::file_size(pristine / "graph")) / 1e6);
  }

  LineHistory(const LineHistory&) = delete;
  LineHistory& operator=(const LineHistory&) = delete;

  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n", bench_.c_str(), what.c_str());
    std::abort();
  }

  // What `file` holds after `change` (0: the root); the change must write it.
  std::string text_at(int file, int change) const {
    if (change == 0) return file_text(static_cast<std::uint32_t>(file));
    for (int k = 0; k < kLineHistoryPerChange; ++k) {
      if (line_history_file(change, k) == file) return line_history_text(change, k);
    }
    fail("a file's last change does not write it");
  }
  std::string top_text(int file) const { return text_at(file, last_change[file]); }

  // Both sides back where they started, untimed: the kept `.varn/`, the files a run wrote given
  // back their bytes, and every file its old time (a run may rewrite files with the bytes they
  // already held; the old time lets the kept stat cache vouch for them again); git reset to the
  // old top.
  void reset(const std::vector<int>& written) const {
    run_or_abort("rm -rf " + shell_quoted(varn_repo / ".varn") + " && cp -a " +
                 shell_quoted(pristine) + " " + shell_quoted(varn_repo / ".varn"));
    for (const int index : written) write_old_file(varn_repo, index, top_text(index));
    for (int i = 0; i < kLineHistoryFiles; ++i) make_old(varn_repo / file_path(i));
    run_or_abort(git + " reset -q --hard " + git_top);
  }

  // A varn command run in the repository, its output kept for `refusal` and the checks.
  std::string varn_command(const std::string& args) const {
    return varn_prefix + args + " > " + shell_quoted(varn_out) + " 2> " + shell_quoted(varn_err);
  }

  // What the last `varn_command` said when it refused.
  std::string refusal() const {
    std::string text = read_file(varn_err);
    if (text.empty()) text = read_file(varn_out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Runs varn with `args` under `strace` with `strace_options` (what it traces and how), its
  // output discarded: the trace's path, or none when `strace` is not installed or the run failed.
  std::optional<std::filesystem::path> traced_varn(const std::string& strace_options,
                                                   const std::string& args) const {
    if (std::system("command -v strace > /dev/null 2>&1") != 0) return std::nullopt;
    const std::filesystem::path trace = base / "trace.txt";
    const std::string command = "cd " + shell_quoted(varn_repo) + " && strace -f -qq -e " +
                                strace_options + " -o " + shell_quoted(trace) + " " + varn_binary +
                                " " + args + " > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return trace;
  }

  const int changes;

 private:
  std::string bench_;
  core::testing::TempDir temp_;

 public:
  // Where the repositories are generated: a temporary directory, or the kept one.
  const std::filesystem::path base;
  const std::filesystem::path varn_repo;
  const std::filesystem::path pristine;
  const std::filesystem::path git_repo;
  const std::filesystem::path varn_out;
  const std::filesystem::path varn_err;
  // The command that runs git in its repository.
  const std::string git;
  const std::string varn_binary;
  const std::string varn_prefix;
  // The change whose text each file holds at the top (0: the root).
  std::vector<int> last_change;
  std::string varn_root;
  std::string git_top;

 private:
  static std::filesystem::path base_in(const std::filesystem::path& temp,
                                       const char* keep_variable) {
    const char* keep = keep_variable != nullptr ? std::getenv(keep_variable) : nullptr;
    if (keep == nullptr || *keep == 0) return temp;
    const std::filesystem::path kept = std::filesystem::absolute(keep);
    std::filesystem::remove_all(kept);
    std::filesystem::create_directories(kept);
    return kept;
  }

  codec::Oid record(work::Workspace& ws, codec::ManifestMap& tree, std::vector<codec::Oid> parents,
                    const std::vector<std::pair<int, std::string>>& files, std::string message) {
    auto id = record_sealed_version(ws, tree, std::move(parents), files, std::move(message));
    if (!id) fail(id.error());
    return *id;
  }

  void record_varn() {
    std::filesystem::create_directories(varn_repo);
    run_or_abort(varn_prefix + "init --identity bench > /dev/null 2>&1");
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) fail("open: " + opened.error());
    work::Workspace& ws = *opened;
    if (!ws.keypair) fail("the identity's key is not open");

    codec::ManifestMap tree;
    std::vector<std::pair<int, std::string>> files;
    for (int i = 0; i < kLineHistoryFiles; ++i) {
      files.emplace_back(i, file_text(static_cast<std::uint32_t>(i)));
    }
    const codec::Oid root = record(ws, tree, {}, files, line_history_message(0));
    varn_root = codec::hex_encode(root.span());
    codec::Oid top = root;
    for (int n = 1; n <= changes; ++n) {
      files.clear();
      for (int k = 0; k < kLineHistoryPerChange; ++k) {
        files.emplace_back(line_history_file(n, k), line_history_text(n, k));
      }
      top = record(ws, tree, {top}, files, line_history_message(n));
    }

    // The working tree shows the top, the position's tip; every file is on disk already, so
    // materializing only stores the disk record.
    for (int i = 0; i < kLineHistoryFiles; ++i) write_old_file(varn_repo, i, top_text(i));
    if (auto shown = work::materialize_tree(ws, top, work::MaterializeMode::transition({}));
        !shown) {
      fail("materialize: " + shown.error().message);
    }
    // Materializing may write the files again; the old time goes back on every one, the time the
    // stat cache then records and every reset gives back.
    for (int i = 0; i < kLineHistoryFiles; ++i) make_old(varn_repo / file_path(i));
    if (auto tipped = work::set_tip(ws, top); !tipped) fail("tip");
    if (auto persisted = work::persist_position(ws); !persisted) {
      fail("persist: " + persisted.error().message);
    }
    work::record_workspace_op(ws, "new", "the generated history", false);
  }

  void record_git() {
    const std::filesystem::path stream_path = base / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      fast_import_commit(stream, line_history_message(0), 1700000000);
      for (int i = 0; i < kLineHistoryFiles; ++i) {
        fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
      }
      for (int n = 1; n <= changes; ++n) {
        fast_import_commit(stream, line_history_message(n), 1700000000 + n);
        for (int k = 0; k < kLineHistoryPerChange; ++k) {
          fast_import_file(stream, file_path(line_history_file(n, k)), line_history_text(n, k));
        }
      }
    }
    git_fast_import(git, git_repo, stream_path);
    std::filesystem::remove(stream_path);
    run_or_abort(git + " config user.name bench && " + git +
                 " config user.email bench@example.com");
    git_top = trimmed(output_of(git + " rev-parse main"));
  }
};

}  // namespace varn::bench
