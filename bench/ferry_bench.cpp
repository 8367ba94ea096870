// `varn ferry` projecting a long signed history into a git mirror, against git moving the same
// history from one repository into another:
//
// - Fresh: a root change recording 1,000 files of 4 KiB, then 10,000 changes each rewriting one
//   file. varn projects every one into a fresh bare mirror with one `varn ferry --git-dir`; git
//   runs `git fast-export --all | git fast-import` of the same history (messages, paths, contents)
//   into a fresh bare repository, both ends keeping marks.
// - Incremental: 100 more changes on top. varn runs `varn ferry`; git runs the same pipe with the
//   marks of the first run, so it exports and imports only the new commits.
// - Nothing to do: `varn ferry` again against `git log -1`, each a median of several runs.
// - Ingest: as many commits as the history has changes, written by git (`fast-import`, another
//   author) onto the mirror's `main`, one file each; one `varn ferry` takes them in and catches
//   the position up. git runs `git fast-export --all | git fast-import` of the same commits, over a
//   root holding the tree they start from, into a fresh bare repository.
//
// varn's history is recorded at library level after a real `varn init` (every content sealed,
// each version built over the previous one's tree and signed with the identity's key, persisted
// once); git's source repository holds the same changes through one fast-import stream. Only the
// projection, the ingest and the git pipes are timed.
//
//     ferry_bench   (FERRY_BENCH_CHANGES=<n> for a shorter history and as many commits to
//                    ingest; FERRY_BENCH_KEEP=<dir> to keep a copy of the varn repository and
//                    its mirror as they end)
//
// The report goes to standard output, progress to standard error.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

namespace {

using namespace varn::bench;
namespace fs = std::filesystem;
namespace work = varn::work;
namespace codec = varn::codec;

constexpr int kFerryFiles = 1000;
constexpr int kFerryMore = 100;
constexpr int kIdleRuns = 5;

[[noreturn]] void ferry_fail(const std::string& what) {
  std::fprintf(stderr, "ferry_bench: %s\n", what.c_str());
  std::abort();
}

// Change n (from 1 on) rewrites one file; 7 is prime to 1,000, so neighbours touch files far
// apart in the tree.
int ferry_file(int n) {
  return (n * 7) % kFerryFiles;
}
std::string ferry_text(int n) {
  return file_text(static_cast<std::uint32_t>(2000000 + n));
}
std::string ferry_message(int n) {
  return fmt::format("change {}: adjust module {}", n, n % 37);
}

class FerryHistory {
 public:
  explicit FerryHistory(int changes)
      : changes_(changes),
        base_(temp_.path()),
        varn_repo_(base_ / "varn"),
        source_(base_ / "git-source"),
        mirror_(base_ / "mirror.git"),
        target_(base_ / "git-target.git"),
        landed_source_(base_ / "git-landed"),
        landed_target_(base_ / "git-landed-target.git"),
        git_source_("git -c gc.auto=0 -c core.hooksPath=/dev/null -C " + shell_quoted(source_)),
        git_target_("git -c gc.auto=0 -c core.hooksPath=/dev/null -C " + shell_quoted(target_)),
        varn_prefix_("cd " + shell_quoted(varn_repo_) + " && " + VARN_BINARY + " ") {
    fs::create_directories(base_ / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (base_ / "home").c_str(), 1);
    }
  }

  // The root and the first `changes` changes, on both sides.
  void generate() {
    fs::create_directories(varn_repo_);
    run_or_abort(varn_prefix_ + "init --identity bench > /dev/null 2>&1");
    std::vector<std::pair<int, std::string>> files;
    for (int i = 0; i < kFerryFiles; ++i) {
      files.emplace_back(i, file_text(static_cast<std::uint32_t>(i)));
    }
    const double varn_s = seconds_of([&] {
      auto opened = work::open_workspace_at(varn_repo_);
      if (!opened) ferry_fail("open: " + opened.error());
      record(*opened, {}, files, ferry_message(0));
      extend(*opened, 1, changes_);
    });
    const double git_s = seconds_of([&] {
      const fs::path stream_path = base_ / "history.fi";
      {
        std::ofstream stream(stream_path, std::ios::binary);
        fast_import_commit(stream, ferry_message(0), 1700000000);
        for (const auto& [index, text] : files) fast_import_file(stream, file_path(index), text);
        write_changes(stream, 1, changes_, false);
      }
      run_or_abort("git init -q --initial-branch=main " + shell_quoted(source_));
      run_or_abort(git_source_ + " fast-import --quiet < " + shell_quoted(stream_path));
      fs::remove(stream_path);
    });
    std::fprintf(stderr,
                 "ferry_bench: generated %d changes over %d files: varn %.1f s, git %.1f s\n",
                 changes_, kFerryFiles, varn_s, git_s);
  }

  // `more` changes after the last, on both sides.
  void grow(int more) {
    auto opened = work::open_workspace_at(varn_repo_);
    if (!opened) ferry_fail("open: " + opened.error());
    extend(*opened, changes_ + 1, changes_ + more);
    const fs::path stream_path = base_ / "more.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      write_changes(stream, changes_ + 1, changes_ + more, true);
    }
    run_or_abort(git_source_ + " fast-import --quiet < " + shell_quoted(stream_path));
    fs::remove(stream_path);
    changes_ += more;
  }

  // The tip's files on disk, as a checkout leaves them: the fold after an ingest captures the
  // working tree before it catches the position up.
  void show_tip() {
    auto opened = work::open_workspace_at(varn_repo_);
    if (!opened) ferry_fail("open: " + opened.error());
    if (auto shown = work::materialize_tree(*opened, top_, work::MaterializeMode::transition({}));
        !shown) {
      ferry_fail("materialize: " + shown.error().message);
    }
  }

  // `count` commits by another author onto the mirror's `main`, one file each. git's side holds
  // the same commits over a root recording `main`'s tree as they found it, in a repository of
  // their own.
  void land_in_git(int count) {
    const int first = changes_ + 1;
    const int last = changes_ + count;
    const fs::path stream_path = base_ / "landed.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      write_landed(stream, first, last, true);
    }
    run_or_abort("git -c gc.auto=0 -C " + shell_quoted(mirror_) + " fast-import --quiet < " +
                 shell_quoted(stream_path));
    std::vector<std::string> tree;
    for (int i = 0; i < kFerryFiles; ++i) tree.push_back(file_text(static_cast<std::uint32_t>(i)));
    for (int n = 1; n <= changes_; ++n) tree[ferry_file(n)] = ferry_text(n);
    {
      std::ofstream stream(stream_path, std::ios::binary);
      fast_import_commit(stream, ferry_message(0), 1700000000);
      for (int i = 0; i < kFerryFiles; ++i) fast_import_file(stream, file_path(i), tree[i]);
      write_landed(stream, first, last, false);
    }
    run_or_abort("git init -q --initial-branch=main " + shell_quoted(landed_source_));
    run_or_abort("git -c gc.auto=0 -C " + shell_quoted(landed_source_) + " fast-import --quiet < " +
                 shell_quoted(stream_path));
    fs::remove(stream_path);
    run_or_abort("git init -q --bare " + shell_quoted(landed_target_));
    landed_ = count;
  }

  std::string landed_pipe() const {
    return "git -c gc.auto=0 -c core.hooksPath=/dev/null -C " + shell_quoted(landed_source_) +
           " fast-export --all | git -c gc.auto=0 -c core.hooksPath=/dev/null -C " +
           shell_quoted(landed_target_) + " fast-import --quiet";
  }

  // Whether the working tree shows the last landed commit's file.
  bool shows_last_landed() const {
    const int last = changes_ + landed_;
    return read_file(varn_repo_ / file_path(ferry_file(last))) == ferry_text(last);
  }

  std::string varn_ferry(const std::string& args) const {
    return varn_prefix_ + "ferry " + args + " > " + shell_quoted(base_ / "ferry.out") + " 2>&1";
  }
  std::string ferry_said() const { return trimmed(read_file(base_ / "ferry.out")); }

  // git moving the source's history into the target through marks on both ends, so a second
  // run moves only what the first did not.
  std::string git_pipe() const {
    return git_source_ +
           " fast-export --all --export-marks=" + shell_quoted(base_ / "export.marks") +
           import_marks("export.marks") + " | " + git_target_ +
           " fast-import --quiet --export-marks=" + shell_quoted(base_ / "import.marks") +
           import_marks("import.marks");
  }
  std::string git_log_one() const {
    return "git -c core.hooksPath=/dev/null -C " + shell_quoted(mirror_) +
           " log -1 --format=%H main > /dev/null";
  }

  void init_target() const { run_or_abort("git init -q --bare " + shell_quoted(target_)); }

  int commits_in(const fs::path& repo) const {
    return std::atoi(
        trimmed(output_of("git -C " + shell_quoted(repo) + " rev-list --count main")).c_str());
  }

  void keep_in(const fs::path& dir) const {
    fs::remove_all(dir);
    fs::create_directories(dir);
    run_or_abort("cp -a " + shell_quoted(varn_repo_) + " " + shell_quoted(mirror_) + " " +
                 shell_quoted(dir));
  }

  int changes() const { return changes_; }
  int landed() const { return landed_; }
  const fs::path& mirror() const { return mirror_; }
  const fs::path& target() const { return target_; }
  const fs::path& landed_target() const { return landed_target_; }

 private:
  std::string import_marks(const char* name) const {
    const fs::path marks = base_ / name;
    return fs::exists(marks) ? " --import-marks=" + shell_quoted(marks) : std::string();
  }

  void record(work::Workspace& ws, std::vector<codec::Oid> parents,
              const std::vector<std::pair<int, std::string>>& files, std::string message) {
    auto id = record_sealed_version(ws, tree_, std::move(parents), files, std::move(message));
    if (!id) ferry_fail(id.error());
    top_ = *id;
  }

  // Changes `first` to `last` over the top, then the top made the position's tip and persisted.
  void extend(work::Workspace& ws, int first, int last) {
    for (int n = first; n <= last; ++n) {
      record(ws, {top_}, {{ferry_file(n), ferry_text(n)}}, ferry_message(n));
    }
    if (auto tipped = work::set_tip(ws, top_); !tipped) ferry_fail("tip");
    if (auto persisted = work::persist_position(ws); !persisted) {
      ferry_fail("persist: " + persisted.error().message);
    }
  }

  void write_changes(std::ostream& stream, int first, int last, bool continuing) const {
    for (int n = first; n <= last; ++n) {
      fast_import_commit(stream, ferry_message(n), 1700000000 + n);
      if (continuing && n == first) stream << "from refs/heads/main^0\n";
      fast_import_file(stream, file_path(ferry_file(n)), ferry_text(n));
    }
  }

  // Landed commits are Bob's, so none of them is taken as this identity's own work to sign.
  void write_landed(std::ostream& stream, int first, int last, bool continuing) const {
    for (int n = first; n <= last; ++n) {
      const std::string message = ferry_message(n);
      stream << "commit refs/heads/main\nauthor Bob <bob@example.invalid> " << 1700000000 + n
             << " +0000\ncommitter Bob <bob@example.invalid> " << 1700000000 + n << " +0000\ndata "
             << message.size() << "\n"
             << message << "\n";
      if (continuing && n == first) stream << "from refs/heads/main^0\n";
      fast_import_file(stream, file_path(ferry_file(n)), ferry_text(n));
    }
  }

  int changes_;
  int landed_ = 0;
  varn::core::testing::TempDir temp_;
  fs::path base_;
  fs::path varn_repo_;
  fs::path source_;
  fs::path mirror_;
  fs::path target_;
  fs::path landed_source_;
  fs::path landed_target_;
  std::string git_source_;
  std::string git_target_;
  std::string varn_prefix_;
  codec::ManifestMap tree_;
  codec::Oid top_{};
};

double median_of(std::vector<double> runs) {
  std::ranges::sort(runs);
  return runs[runs.size() / 2];
}

void report_row(const char* what, double varn_s, double git_s, const char* git_side) {
  std::printf("| %s | %.3f | %.3f | %.2f | %s |\n", what, varn_s, git_s,
              git_s > 0 ? varn_s / git_s : 0.0, git_side);
}

}  // namespace

int main() {
  const int changes = count_from_env("FERRY_BENCH_CHANGES", 0, 10000);
  FerryHistory history(changes);
  history.generate();

  history.init_target();
  const double fresh_varn = seconds_of(
      [&] { run_or_abort(history.varn_ferry("--git-dir " + shell_quoted(history.mirror()))); });
  const std::string fresh_said = history.ferry_said();
  const double fresh_git = seconds_of([&] { run_or_abort(history.git_pipe()); });
  if (history.commits_in(history.mirror()) != changes + 1 ||
      history.commits_in(history.target()) != changes + 1) {
    ferry_fail("the fresh runs did not carry every change: " + fresh_said);
  }
  std::fprintf(stderr, "ferry_bench: fresh: %s\n", fresh_said.c_str());

  history.grow(kFerryMore);
  // The incremental pair runs git first, so neither side profits from the other's warm cache.
  const double more_git = seconds_of([&] { run_or_abort(history.git_pipe()); });
  const double more_varn = seconds_of([&] { run_or_abort(history.varn_ferry("")); });
  const std::string more_said = history.ferry_said();
  if (history.commits_in(history.mirror()) != history.changes() + 1 ||
      history.commits_in(history.target()) != history.changes() + 1) {
    ferry_fail("the incremental runs did not carry every change: " + more_said);
  }
  std::fprintf(stderr, "ferry_bench: incremental: %s\n", more_said.c_str());

  std::vector<double> idle_varn;
  std::vector<double> idle_git;
  GitRace race;
  for (int run = 0; run < kIdleRuns; ++run) {
    race.run_sides(
        [&] {
          idle_varn.push_back(seconds_of([&] { run_or_abort(history.varn_ferry("")); }));
          return idle_varn.back();
        },
        [&] {
          idle_git.push_back(seconds_of([&] { run_or_abort(history.git_log_one()); }));
          return idle_git.back();
        });
  }
  if (history.ferry_said() != "ferry: up to date (nothing to ingest or project)") {
    ferry_fail("a run with nothing to do found work: " + history.ferry_said());
  }

  history.show_tip();
  history.land_in_git(changes);
  const std::string ingested =
      fmt::format("ferry: ingested {} git commit(s), projected 0 varn change(s)", history.landed());
  const double ingest_varn = seconds_of([&] { run_or_abort(history.varn_ferry("")); });
  const std::string ingest_said = history.ferry_said();
  const double ingest_git = seconds_of([&] { run_or_abort(history.landed_pipe()); });
  if (!ingest_said.starts_with(ingested) || !history.shows_last_landed() ||
      history.commits_in(history.landed_target()) != history.landed() + 1) {
    ferry_fail("the ingest runs did not take in every commit: " + ingest_said);
  }
  std::fprintf(stderr, "ferry_bench: ingest: %s\n", ingest_said.c_str());

  // A copy of both repositories as they end, for a profile by hand.
  if (const char* keep = std::getenv("FERRY_BENCH_KEEP"); keep != nullptr && *keep != 0) {
    history.keep_in(keep);
  }

  std::printf(
      "ferry_bench: %d signed changes over %d files, then %d more, then %d git commits "
      "ingested\n\n",
      changes, kFerryFiles, kFerryMore, history.landed());
  std::printf("| run | varn s | git s | vs_git | git side |\n|---|---|---|---|---|\n");
  report_row("fresh mirror", fresh_varn, fresh_git, "fast-export --all | fast-import");
  report_row("100 more", more_varn, more_git, "the same with marks");
  report_row("nothing to do (median)", median_of(idle_varn), median_of(idle_git), "log -1");
  report_row("ingest", ingest_varn, ingest_git, "fast-export --all | fast-import, fresh");
  return 0;
}
