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
// The varn history is recorded at library level after a real `varn init` (every content sealed,
// each version built over the previous one's tree and signed with the identity's key, persisted
// once), with the top as the position's tip and on disk, every file written long ago, and one
// `varn status` run so the stat cache vouches for every file. Its `.varn/` is then kept aside.
// git holds the same changes (messages, files, contents) through one fast-import stream.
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

constexpr int kRewriteFiles = 10000;
constexpr int kRewritePerChange = 3;
constexpr int kRevertSteps = 100;
constexpr int kSquashSteps = 50;
const int kRewriteChanges =
    bench::count_from_env("VARN_REWRITE_BENCH_CHANGES", kRevertSteps, 200);

[[noreturn]] void rewrite_bench_fail(const std::string& what) {
  std::fprintf(stderr, "rewrite_bench: %s\n", what.c_str());
  std::abort();
}

// The files change n (from 1 on) rewrites: 13 is prime to 10,000, so the first 10,000 slots
// name every file once and no two changes share a file.
int rewrite_file(int n, int k) {
  return (((n - 1) * kRewritePerChange + k) * 13) % kRewriteFiles;
}
std::string rewrite_text(int n, int k) {
  return file_text(static_cast<std::uint32_t>(1000000 + n * kRewritePerChange + k));
}
std::string rewrite_message(int n) {
  return fmt::format("change {}: adjust module {}", n, n % 37);
}

// The change each benchmark names, counted from the top (change kRewriteChanges).
int revert_change() { return kRewriteChanges - kRevertSteps; }
int squash_change() { return kRewriteChanges - kSquashSteps; }
// The working edit the squash folds: new bytes for the first file its target wrote.
int squash_file() { return rewrite_file(squash_change(), 0); }
std::string squash_text() { return file_text(2000000); }
std::string base_text(int file) { return file_text(static_cast<std::uint32_t>(file)); }

std::string rewrite_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shell command's standard output; the command must succeed.
std::string rewrite_output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) rewrite_bench_fail("cannot run `" + command + "`");
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  if (::pclose(pipe) != 0) rewrite_bench_fail("`" + command + "` failed");
  return out;
}

struct RewriteHistory {
  core::testing::TempDir dir;
  fs::path varn_repo = dir.path() / "varn";
  fs::path pristine = dir.path() / "pristine-varn";
  fs::path git_repo = dir.path() / "git";
  fs::path varn_out = dir.path() / "varn.out";
  fs::path varn_err = dir.path() / "varn.err";
  std::string git = "git -c gc.auto=0 -c core.hooksPath=/dev/null -C " +
                    shell_quoted(dir.path() / "git");
  std::string varn_prefix;
  // The change whose text each file holds at the top (0: the base).
  std::vector<int> last_change = std::vector<int>(kRewriteFiles, 0);
  std::string git_top;
  std::string git_squash_target;

  RewriteHistory() {
    if (kRewriteChanges * kRewritePerChange > kRewriteFiles) {
      rewrite_bench_fail("more changes than files to give them");
    }
    fs::create_directories(dir.path() / "home");
    // This process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir.path() / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    for (int n = 1; n <= kRewriteChanges; ++n) {
      for (int k = 0; k < kRewritePerChange; ++k) last_change[rewrite_file(n, k)] = n;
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
    std::fprintf(stderr, "rewrite_bench: generated %d changes over %d files: varn %.0f s, git %.0f s\n",
                 kRewriteChanges, kRewriteFiles, varn_s, git_s);
  }

  std::string top_text(int file) const {
    const int n = last_change[file];
    if (n == 0) return file_text(static_cast<std::uint32_t>(file));
    for (int k = 0; k < kRewritePerChange; ++k) {
      if (rewrite_file(n, k) == file) return rewrite_text(n, k);
    }
    rewrite_bench_fail("a file's last change does not write it");
  }

  void write_old_file(const fs::path& root, int index, const std::string& text) const {
    const fs::path file = root / file_path(index);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    make_old(file);
  }

  static void make_old(const fs::path& file) {
    const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }

  codec::Oid record(cli::Workspace& ws, codec::ManifestMap& tree, std::vector<codec::Oid> parents,
                    const std::vector<std::pair<int, std::string>>& files, std::string message) {
    for (const auto& [index, text] : files) {
      auto address =
          core::seal_and_store(ws.engine, codec::as_bytes(text), codec::Visibility::internal());
      if (!address) rewrite_bench_fail("seal failed");
      tree.insert_or_assign(file_path(index),
                            codec::ManifestEntry{*address, codec::Visibility::internal()});
    }
    std::optional<codec::ChangeId> change;
    auto id = core::add_version(ws.engine, {std::move(parents), std::move(message), tree}, change,
                                {}, {});
    if (!id) rewrite_bench_fail("add_version failed");
    if (auto signed_id = cli::sign_change_record(ws, *id); !signed_id) {
      rewrite_bench_fail("sign: " + signed_id.error().message);
    }
    return *id;
  }

  void record_varn() {
    fs::create_directories(varn_repo);
    run_or_abort(varn_prefix + "init --identity bench > /dev/null 2>&1");
    auto opened = cli::open_workspace_at(varn_repo);
    if (!opened) rewrite_bench_fail("open: " + opened.error());
    cli::Workspace& ws = *opened;
    if (!ws.keypair) rewrite_bench_fail("the identity's key is not open");

    codec::ManifestMap tree;
    std::vector<std::pair<int, std::string>> files;
    for (int i = 0; i < kRewriteFiles; ++i) {
      files.emplace_back(i, file_text(static_cast<std::uint32_t>(i)));
    }
    codec::Oid top = record(ws, tree, {}, files, rewrite_message(0));
    for (int n = 1; n <= kRewriteChanges; ++n) {
      files.clear();
      for (int k = 0; k < kRewritePerChange; ++k) {
        files.emplace_back(rewrite_file(n, k), rewrite_text(n, k));
      }
      top = record(ws, tree, {top}, files, rewrite_message(n));
    }

    // The working tree shows the top, the position's tip; every file is on disk already, so
    // materializing only stores the disk record.
    for (int i = 0; i < kRewriteFiles; ++i) write_old_file(varn_repo, i, top_text(i));
    if (auto shown = cli::materialize_tree(ws, top, cli::MaterializeMode::transition({}));
        !shown) {
      rewrite_bench_fail("materialize: " + shown.error().message);
    }
    // Materializing may write the files again; the old time goes back on every one, the time the
    // stat cache then records and every reset gives back.
    for (int i = 0; i < kRewriteFiles; ++i) make_old(varn_repo / file_path(i));
    if (auto tipped = cli::set_tip(ws, top); !tipped) rewrite_bench_fail("tip");
    if (auto persisted = cli::persist_position(ws); !persisted) {
      rewrite_bench_fail("persist: " + persisted.error().message);
    }
    cli::record_workspace_op(ws, "new", "the generated history", false);
  }

  void record_git() {
    const fs::path stream_path = dir.path() / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      fast_import_commit(stream, rewrite_message(0), 1700000000);
      for (int i = 0; i < kRewriteFiles; ++i) {
        fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
      }
      for (int n = 1; n <= kRewriteChanges; ++n) {
        fast_import_commit(stream, rewrite_message(n), 1700000000 + n);
        for (int k = 0; k < kRewritePerChange; ++k) {
          fast_import_file(stream, file_path(rewrite_file(n, k)), rewrite_text(n, k));
        }
      }
    }
    git_fast_import(git, git_repo, stream_path);
    fs::remove(stream_path);
    run_or_abort(git + " config user.name bench && " + git +
                 " config user.email bench@example.com");
    git_top = trimmed(rewrite_output_of(git + " rev-parse main"));
    git_squash_target =
        trimmed(rewrite_output_of(git + " rev-parse main~" + std::to_string(kSquashSteps)));
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Both sides back where they started, untimed. A run may rewrite files with the bytes they
  // already held; their old time is given back so the kept stat cache vouches for them again.
  void reset(const std::vector<int>& written) const {
    run_or_abort("rm -rf " + shell_quoted(varn_repo / ".varn") + " && cp -a " +
                 shell_quoted(pristine) + " " + shell_quoted(varn_repo / ".varn"));
    for (const int index : written) write_old_file(varn_repo, index, top_text(index));
    for (int i = 0; i < kRewriteFiles; ++i) make_old(varn_repo / file_path(i));
    run_or_abort(git + " reset -q --hard " + git_top);
  }

  std::string varn_command(const std::string& args) const {
    return varn_prefix + args + " > " + shell_quoted(varn_out) + " 2> " + shell_quoted(varn_err);
  }

  std::string refusal() const {
    std::string text = rewrite_read_file(varn_err);
    if (text.empty()) text = rewrite_read_file(varn_out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

RewriteHistory& rewrite_history() {
  static RewriteHistory the_history;
  return the_history;
}

// What one run of a varn command opened, from an `strace` of it.
struct RewriteOpens {
  double tree_reads = -1;
  double tree_writes = -1;
  double objects_opened = -1;
};

RewriteOpens rewrite_traced_opens(const RewriteHistory& h, const std::string& args) {
  RewriteOpens opens;
  if (std::system("command -v strace > /dev/null 2>&1") != 0) return opens;
  const fs::path trace = h.dir.path() / "trace.txt";
  const std::string command = "cd " + shell_quoted(h.varn_repo) + " && strace -f -qq -e " +
                              "trace=open,openat,openat2 -o " + shell_quoted(trace) + " " +
                              VARN_BINARY + " " + args + " > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return opens;
  // Working files are the only names of the form f<n>.txt, written through a temporary name
  // that starts with it; objects are named by 64 hex digits.
  static const std::regex tree_file(R"re(f[0-9]+\.txt[^"/]*")re");
  static const std::regex object_file(R"re(objects/[0-9a-f]{64}")re");
  static const std::regex for_writing(R"re(O_WRONLY|O_RDWR|O_CREAT)re");
  opens = RewriteOpens{0, 0, 0};
  std::ifstream in(trace);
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

// The varn side of one iteration: its seconds, or none when the command refused.
std::optional<double> rewrite_run_varn(const std::string& command) {
  int status = 0;
  const double seconds = seconds_of([&] { status = std::system(command.c_str()); });
  if (status != 0) return std::nullopt;
  return seconds;
}

// One timed round of the varn command against git's; `refused` tells whether varn said no.
double rewrite_race(bench::GitRace& race, const std::string& varn_command,
                    const std::string& git_command, bool& refused) {
  return race.run(
      [&] {
        const auto seconds = rewrite_run_varn(varn_command);
        refused = !seconds;
        return seconds.value_or(0);
      },
      git_command);
}

void BM_RewriteRevert(benchmark::State& state) {
  RewriteHistory& h = rewrite_history();
  const std::string selector = "HEAD~" + std::to_string(kRevertSteps);
  state.SetLabel("varn revert " + selector);
  const std::string varn_command = h.varn_command("revert " + selector);
  const std::string git_command = h.git + " revert --no-edit " + selector + " > /dev/null";
  std::vector<int> written;
  for (int k = 0; k < kRewritePerChange; ++k) written.push_back(rewrite_file(revert_change(), k));
  const std::string git_subject = "Revert \"" + rewrite_message(revert_change()) + "\"";
  bench::GitRace race;
  bool refused = false;
  for (auto _ : state) {
    h.reset(written);
    const double ours = rewrite_race(race, varn_command, git_command, refused);
    // Both sides hold the reverted files' earlier bytes (the base's: no other change wrote them).
    for (const int index : written) {
      if (rewrite_read_file(h.git_repo / file_path(index)) != base_text(index)) {
        rewrite_bench_fail("git did not give " + file_path(index) + " its earlier bytes");
      }
    }
    if (RewriteHistory::trimmed(rewrite_output_of(h.git + " log -1 --format=%s")) != git_subject) {
      rewrite_bench_fail("git's top is not the revert");
    }
    if (refused) {
      state.SkipWithError(("varn revert refused: " + h.refusal()).c_str());
      break;
    }
    state.SetIterationTime(ours);
    for (const int index : written) {
      if (rewrite_read_file(h.varn_repo / file_path(index)) != base_text(index)) {
        rewrite_bench_fail("varn did not give " + file_path(index) + " its earlier bytes");
      }
    }
    if (rewrite_read_file(h.varn_out).find("revert: " + rewrite_message(revert_change())) ==
        std::string::npos) {
      rewrite_bench_fail("varn's report does not name the revert: " +
                         rewrite_read_file(h.varn_out));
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
  RewriteHistory& h = rewrite_history();
  const std::string selector = "HEAD~" + std::to_string(kSquashSteps);
  state.SetLabel("varn squash --into " + selector);
  const std::string varn_command = h.varn_command("squash --into " + selector);
  const std::string git_command =
      h.git + " commit -q -a --fixup=" + h.git_squash_target + " > /dev/null && " +
      "GIT_SEQUENCE_EDITOR=: " + h.git + " rebase -q -i --autosquash " + h.git_squash_target +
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
    const double ours = rewrite_race(race, varn_command, git_command, refused);
    // git folded the fixup: as many commits as before, HEAD~50 holding the edit.
    if (RewriteHistory::trimmed(rewrite_output_of(h.git + " rev-list --count HEAD")) !=
        std::to_string(kRewriteChanges + 1)) {
      rewrite_bench_fail("git's fixup was not folded");
    }
    if (rewrite_output_of(h.git + " show " + selector + ":" + edited_path) != edit) {
      rewrite_bench_fail("git's " + selector + " does not hold the edit");
    }
    if (refused) {
      state.SkipWithError(("varn squash refused: " + h.refusal()).c_str());
      break;
    }
    state.SetIterationTime(ours);
    const std::string report = rewrite_read_file(h.varn_out);
    if (!report.starts_with("squashed the working change into ") ||
        report.find(reanchored) == std::string::npos) {
      rewrite_bench_fail("varn's report is not a fold over " + std::to_string(kSquashSteps) +
                         " changes: " + report);
    }
    if (rewrite_read_file(h.varn_repo / edited_path) != edit) {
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
