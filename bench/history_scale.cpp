// How the cost of each verb grows with history and with the tree, the built `varn` against `git`
// on the same repositories, every command a child process of its own:
//
// - History: a tree of 1,000 files of 4 KiB, then changes each rewriting 3 of them. At each
//   checkpoint (100, 1,000 and 5,000 changes by default) every verb below runs on a copy of the
//   repository, and the report gives its median time, its peak memory, `vs_git` (varn's median
//   over git's) and, at the end, the growth of each from the first checkpoint to the last.
// - Trees: on 10,000 and 100,000 files of 4 KiB, the first record, the second record after
//   editing 1% of the files, and `status` unchanged, with 1% touched (times only) and with 1%
//   edited.
//
// Time is the wall clock from the spawn to the end of `wait4`; peak memory is the child's
// `ru_maxrss` from that `wait4` (a command git runs as two processes counts the sum of their
// times and the larger of their peaks). Each figure is the median of `--runs` runs; a read verb
// gets one untimed run first, a verb that writes runs on a fresh copy of the checkpoint each time.
//
// varn's history is recorded at library level after a real `varn init` (every content sealed,
// each version built over the previous one's tree and signed with the identity's key) and
// persisted at each checkpoint: a `varn new` per change would take hours at 5,000 changes while
// recording stays quadratic. git holds the same changes (messages, paths, contents) through one
// fast-import stream per checkpoint and a commit-graph file, as a collected repository holds.
//
//     history_scale [--changes 100,1000,5000] [--files 10000,100000] [--runs 5]
//                   [--tree-runs 3] [--varn <binary>] [--work <dir>] [--no-history] [--no-trees]
//
// The report (Markdown tables) goes to standard output, progress to standard error.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/signed_history.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/store/graph_index.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::file_path;
using bench::file_text;
using bench::kLongAgo;
using bench::make_old;
using bench::read_file;
using bench::run_or_abort;
using bench::shell_quoted;
using bench::trimmed;
using bench::write_old_file;

constexpr int kHistoryFiles = 1000;
constexpr int kPerChange = 3;
// The change `diff` compares the top with, counted back from it.
constexpr int kDiffBack = 100;
// `grep`'s fixed string: a few hundred rows over the 1,000 files.
constexpr const char* kGrepPattern = "seal manifest seal";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "history_scale: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::vector<int> changes{100, 1000, 5000};
  std::vector<int> files{10000, 100000};
  int runs = 5;
  int tree_runs = 3;
  std::string varn = VARN_BINARY;
  std::string work;
  bool history = true;
  bool trees = true;
  // Build the histories and leave them under --work, measuring nothing: a repository to profile.
  bool keep = false;
};

std::vector<int> numbers_of(const std::string& list) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const int value = std::atoi(list.substr(start, comma - start).c_str());
    if (value <= 0) fail("not a list of positive numbers: " + list);
    out.push_back(value);
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

Options options_of(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--changes") {
      o.changes = numbers_of(value());
    } else if (flag == "--files") {
      o.files = numbers_of(value());
    } else if (flag == "--runs") {
      o.runs = std::max(1, std::atoi(value().c_str()));
    } else if (flag == "--tree-runs") {
      o.tree_runs = std::max(1, std::atoi(value().c_str()));
    } else if (flag == "--varn") {
      o.varn = fs::absolute(value()).string();
    } else if (flag == "--work") {
      o.work = fs::absolute(value()).string();
    } else if (flag == "--no-history") {
      o.history = false;
    } else if (flag == "--no-trees") {
      o.trees = false;
    } else if (flag == "--keep") {
      o.keep = true;
    } else {
      fail("unknown flag " + flag +
           " (--changes, --files, --runs, --tree-runs, --varn, --work, --no-history, "
           "--no-trees, --keep)");
    }
  }
  return o;
}

// One child's cost.
struct Sample {
  double seconds = 0;
  double peak_mb = 0;
};

// Runs `argv` in `cwd` with its output sent to `out` and its errors to `err`, through the probe
// (which forks it from a small process and reports its wall time and peak memory); a failure (any
// exit status but 0, or `allowed`) ends the run.
Sample spawn_and_wait(const std::vector<std::string>& command, const fs::path& cwd,
                      const fs::path& out, const fs::path& err, int allowed = 0) {
  const fs::path result = out.parent_path() / "probe.txt";
  std::vector<std::string> argv{HISTORY_SCALE_PROBE, result.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fs::remove(result);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot run the probe: " + std::string(std::strerror(spawned)));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the probe failed for " + command[0]);
  }
  double seconds = 0;
  long peak_kb = 0;
  int code = -1;
  if (std::sscanf(read_file(result).c_str(), "%lf %ld %d", &seconds, &peak_kb, &code) != 3) {
    fail("the probe wrote no result for " + command[0]);
  }
  if (code != 0 && code != allowed) {
    std::string line;
    for (const std::string& word : command) line += word + " ";
    fail(fmt::format("`{}` in {} exited {}: {}", line, cwd.string(), code,
                     trimmed(read_file(err).substr(0, 2000) + read_file(out).substr(0, 500))));
  }
  return {seconds, static_cast<double>(peak_kb) / 1024.0};
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians of several runs of one side.
struct Figure {
  double ms = 0;
  double mb = 0;
};

Figure figure_of(const std::vector<Sample>& samples) {
  std::vector<double> seconds;
  std::vector<double> peaks;
  for (const Sample& s : samples) {
    seconds.push_back(s.seconds);
    peaks.push_back(s.peak_mb);
  }
  return {median_of(seconds) * 1000, median_of(peaks)};
}

struct Row {
  std::string what;
  int size = 0;
  Figure varn;
  Figure git;
};

std::string ratio(double ours, double theirs) {
  return theirs > 0 ? fmt::format("{:.2f}", ours / theirs) : "-";
}

// The scratch area and how commands run in it.
class Area {
 public:
  explicit Area(const Options& options)
      : options_(options), base_(options.work.empty() ? temp_.path() : fs::path(options.work)) {
    if (!options.work.empty()) {
      fs::remove_all(base_);
      fs::create_directories(base_);
    }
    fs::create_directories(base_ / "home");
    // This process and every child read this configuration home, never the user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (base_ / "home").c_str(), 1);
    }
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::ofstream(base_ / "home" / ".gitconfig")
        << "[user]\n\tname = bench\n\temail = bench@example.com\n"
        << "[gc]\n\tauto = 0\n[core]\n\thooksPath = /dev/null\n"
        << "[advice]\n\tdetachedHead = false\n";
  }

  const fs::path& base() const { return base_; }

  Sample varn(const fs::path& repo, std::vector<std::string> args, int allowed = 0) const {
    args.insert(args.begin(), options_.varn);
    return spawn_and_wait(args, repo, base_ / "out.txt", base_ / "err.txt", allowed);
  }
  Sample git(const fs::path& repo, std::vector<std::string> args, int allowed = 0) const {
    args.insert(args.begin(), "git");
    return spawn_and_wait(args, repo, base_ / "out.txt", base_ / "err.txt", allowed);
  }
  // What the last command wrote to standard output.
  std::string last_output() const { return read_file(base_ / "out.txt"); }

  // `from` copied whole to `to` (times kept, so a stat cache that vouched for a file still does).
  void copy(const fs::path& from, const fs::path& to) const {
    run_or_abort("rm -rf " + shell_quoted(to) + " && cp -a " + shell_quoted(from) + " " +
                 shell_quoted(to));
  }
  void remove(const fs::path& path) const { run_or_abort("rm -rf " + shell_quoted(path)); }

 private:
  const Options& options_;
  core::testing::TempDir temp_;
  fs::path base_;
};

// One run of each side, the order alternating with the run so load on the machine slows both
// alike. varn's side records its own sample; git's side may take several commands, whose times add
// up and whose largest peak stands.
void race_sides(const Area& area, int run, const std::function<void()>& run_ours,
                const fs::path& git_repo, const std::vector<std::vector<std::string>>& git_commands,
                std::vector<Sample>& theirs) {
  auto run_theirs = [&] {
    Sample total;
    for (const auto& command : git_commands) {
      const Sample one = area.git(git_repo, command);
      total.seconds += one.seconds;
      total.peak_mb = std::max(total.peak_mb, one.peak_mb);
    }
    theirs.push_back(total);
  };
  if (run % 2 == 0) {
    run_ours();
    run_theirs();
  } else {
    run_theirs();
    run_ours();
  }
}

// ---- history ------------------------------------------------------------------------------------

// The files change n (from 1 on) rewrites: 13 is prime to 1,000, so no file comes back within
// 333 changes.
int history_file(int n, int k) {
  return (((n - 1) * kPerChange + k) * 13) % kHistoryFiles;
}
std::string history_text(int n, int k) {
  return file_text(static_cast<std::uint32_t>(1000000 + n * kPerChange + k));
}
std::string history_message(int n) {
  return fmt::format("change {}: adjust module {}", n, n % 37);
}
// Text no change of the history holds, for the edits a timed run makes.
std::string edit_text(int run, int k) {
  return file_text(static_cast<std::uint32_t>(900000000 + run * kPerChange + k));
}

class History {
 public:
  explicit History(const Area& area)
      : area_(area), repo_(area.base() / "varn-history"), last_change_(kHistoryFiles, 0) {}

  const fs::path& repo() const { return repo_; }
  int changes() const { return changes_; }
  const std::vector<int>& last_change() const { return last_change_; }

  // Records changes up to `target` into the varn repository and persists them, the working tree
  // at the top and vouched for by the stat cache.
  void extend_to(int target) {
    if (changes_ < 0) {
      fs::create_directories(repo_);
      area_.varn(repo_, {"init", "--identity", "bench"});
    }
    auto opened = work::open_workspace_at(repo_);
    if (!opened) fail("open: " + opened.error());
    work::Workspace& ws = *opened;
    if (!ws.keypair) fail("the identity's key is not open");
    std::vector<std::pair<int, std::string>> files;
    if (changes_ < 0) {
      for (int i = 0; i < kHistoryFiles; ++i) {
        files.emplace_back(i, file_text(static_cast<std::uint32_t>(i)));
      }
      top_ = record(ws, {}, files, history_message(0));
      changes_ = 0;
    }
    while (changes_ < target) {
      const int n = ++changes_;
      files.clear();
      for (int k = 0; k < kPerChange; ++k) {
        files.emplace_back(history_file(n, k), history_text(n, k));
        last_change_[history_file(n, k)] = n;
      }
      top_ = record(ws, {*top_}, files, history_message(n));
    }
    // Every file is on disk already, so materializing only stores the disk record.
    for (int i = 0; i < kHistoryFiles; ++i) write_old_file(repo_, i, top_text(i));
    if (auto shown = work::materialize_tree(ws, *top_, work::MaterializeMode::transition({}));
        !shown) {
      fail("materialize: " + shown.error().message);
    }
    // Each file's time is the old time plus the change that last wrote it: a file rewritten at the
    // same size after an earlier checkpoint's `status` must not look like the one its stat cache
    // vouched for then, or the next capture takes the old bytes.
    for (int i = 0; i < kHistoryFiles; ++i) {
      const std::time_t when = bench::kLongAgo + last_change_[i];
      const struct timespec times[2] = {{when, 0}, {when, 0}};
      ::utimensat(AT_FDCWD, (repo_ / file_path(i)).c_str(), times, 0);
    }
    if (auto tipped = work::set_tip(ws, *top_); !tipped) fail("tip");
    if (auto persisted = work::persist_position(ws); !persisted) {
      fail("persist: " + persisted.error().message);
    }
    work::record_workspace_op(ws, "new", "the generated history", false);
    // Each verb runs on a copy (another inode), which the graph index vouches for only when it
    // was written after the clock tick the graph file last changed in; the persist writes it in
    // that tick. Written again a little later, it holds for the copies as it holds for the
    // repository itself, which every verb would find it current in.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove(ws.layout.store_dir / core::kGraphIndexName);
    core::refresh_graph_index(ws.layout);
  }

  // A git repository at `at` holding the same history up to the current top.
  void write_git(const fs::path& at) const {
    area_.remove(at);
    const fs::path stream_path = area_.base() / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      bench::fast_import_commit(stream, history_message(0), 1700000000);
      for (int i = 0; i < kHistoryFiles; ++i) {
        bench::fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
      }
      for (int n = 1; n <= changes_; ++n) {
        bench::fast_import_commit(stream, history_message(n), 1700000000 + n);
        for (int k = 0; k < kPerChange; ++k) {
          bench::fast_import_file(stream, file_path(history_file(n, k)), history_text(n, k));
        }
      }
    }
    const std::string git = "git -C " + shell_quoted(at);
    bench::git_fast_import(git, at, stream_path);
    fs::remove(stream_path);
    run_or_abort(git + " commit-graph write --reachable --no-progress");
    for (int i = 0; i < kHistoryFiles; ++i) make_old(at / file_path(i));
  }

  std::string top_text(int file) const {
    const int n = last_change_[file];
    if (n == 0) return file_text(static_cast<std::uint32_t>(file));
    for (int k = 0; k < kPerChange; ++k) {
      if (history_file(n, k) == file) return history_text(n, k);
    }
    fail("a file's last change does not write it");
  }

 private:
  codec::Oid record(work::Workspace& ws, std::vector<codec::Oid> parents,
                    const std::vector<std::pair<int, std::string>>& files, std::string message) {
    auto id =
        bench::record_sealed_version(ws, tree_, std::move(parents), files, std::move(message));
    if (!id) fail(id.error());
    return *id;
  }

  const Area& area_;
  fs::path repo_;
  int changes_ = -1;
  codec::ManifestMap tree_;
  std::optional<codec::Oid> top_;
  std::vector<int> last_change_;
};

// One verb of the history table: the commands on each side, what a run needs first (untimed) and
// whether it writes (so each run starts from a fresh copy).
struct Verb {
  std::string name;
  std::vector<std::string> varn;
  std::vector<std::vector<std::string>> git;
  bool writes = false;
  // Untimed, before each run: edits both trees or records on both sides (run number given).
  std::function<void(int)> prepare;
  // Checks varn's output of a timed run.
  std::function<void(const std::string&)> check;
};

// A verb that only reads, the same on every run.
Verb reading(std::string name, std::vector<std::string> varn, std::vector<std::string> git) {
  return {std::move(name), std::move(varn), {std::move(git)}, false, nullptr, nullptr};
}

class HistoryRun {
 public:
  HistoryRun(const Area& area, const Options& options, History& history)
      : area_(area), options_(options), history_(history) {}

  std::vector<Row> measure() {
    const int n = history_.changes();
    const fs::path varn_repo = area_.base() / "varn-work";
    const fs::path git_repo = area_.base() / "git-history";
    history_.write_git(git_repo);
    git_top_ = trimmed(bench::output_of("git -C " + shell_quoted(git_repo) + " rev-parse HEAD"));
    // Let the files age past any racy cutoff; then one status on each side vouches for every file.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    area_.varn(history_.repo(), {"status"});
    area_.git(git_repo, {"status"});

    const std::string cat_path = file_path(history_file(n, 0));
    const std::string blame_path = file_path(history_file(std::max(1, n - 99), 0));
    const std::string back = fmt::format("HEAD~{}", std::min(kDiffBack, n));
    auto edit = [&, n](int run) {
      for (int k = 0; k < kPerChange; ++k) {
        const int index = history_file(n + 1, k);
        for (const fs::path& root : {varn_repo, git_repo}) {
          std::ofstream(root / file_path(index), std::ios::binary | std::ios::trunc)
              << edit_text(run, k);
        }
      }
    };
    auto expect = [](std::string verb, std::string said) {
      return [verb, said](const std::string& out) {
        if (out.find(said) == std::string::npos) {
          fail(verb + " did not say \"" + said + "\": " + out.substr(0, 500));
        }
      };
    };

    std::vector<Verb> verbs;
    verbs.push_back({"new",
                     {"new", "-m", "edit"},
                     {{"commit", "-q", "-a", "-m", "edit"}},
                     true,
                     edit,
                     nullptr});
    verbs.push_back(reading("log -n 20", {"log", "-n", "20"}, {"log", "-n", "20"}));
    verbs.push_back(reading("log", {"log"}, {"log"}));
    verbs.push_back(reading("show", {"show", "HEAD"}, {"show", "HEAD"}));
    verbs.push_back(reading("cat", {"cat", cat_path, "HEAD"}, {"show", "HEAD:" + cat_path}));
    verbs.push_back(reading("status", {"status"}, {"status"}));
    verbs.push_back(reading("diff " + back + " HEAD --stat", {"diff", back, "HEAD", "--stat"},
                            {"diff", back, "HEAD", "--stat"}));
    verbs.push_back(reading("blame", {"blame", blame_path}, {"blame", blame_path}));
    verbs.push_back(
        reading("grep", {"grep", kGrepPattern, "HEAD"}, {"grep", "-F", kGrepPattern, "HEAD"}));
    verbs.push_back({"squash",
                     {"squash"},
                     {{"commit", "-q", "-a", "--amend", "--no-edit"}},
                     true,
                     edit,
                     expect("squash", "squashed")});
    // git swaps the two top commits with the rebase that reorders its list of commits.
    verbs.push_back(
        {"move",
         {"move", "HEAD", "--before", "HEAD~1"},
         {{"-c", "sequence.editor=sed -i '1{h;d};2{G}'", "rebase", "-q", "-i", "HEAD~2"}},
         true,
         nullptr,
         expect("move", "reordered")});
    verbs.push_back({"undo",
                     {"undo"},
                     {{"reset", "-q", "--hard", "HEAD@{1}"}},
                     true,
                     [&, edit](int run) {
                       edit(run);
                       area_.varn(varn_repo, {"new", "-m", "edit"});
                       area_.git(git_repo, {"commit", "-q", "-a", "-m", "edit"});
                     },
                     expect("undo", "undid")});

    std::vector<Row> rows;
    area_.copy(history_.repo(), varn_repo);
    for (const Verb& verb : verbs) {
      std::vector<Sample> ours;
      std::vector<Sample> theirs;
      if (!verb.writes) {
        area_.varn(varn_repo, verb.varn);
        for (const auto& command : verb.git) area_.git(git_repo, command);
      }
      for (int run = 0; run < options_.runs; ++run) {
        if (verb.writes) reset(varn_repo, git_repo);
        if (verb.prepare) verb.prepare(run);
        race_sides(
            area_, run,
            [&] {
              ours.push_back(area_.varn(varn_repo, verb.varn));
              if (verb.check) verb.check(area_.last_output());
            },
            git_repo, verb.git, theirs);
      }
      if (verb.writes) reset(varn_repo, git_repo);
      rows.push_back({verb.name, n, figure_of(ours), figure_of(theirs)});
      const Row& row = rows.back();
      std::fprintf(stderr,
                   "history_scale: %5d changes  %-26s varn %9.1f ms %7.1f MB  git %8.1f ms %6.1f "
                   "MB  vs_git %s\n",
                   n, verb.name.c_str(), row.varn.ms, row.varn.mb, row.git.ms, row.git.mb,
                   ratio(row.varn.ms, row.git.ms).c_str());
    }
    area_.remove(varn_repo);
    area_.remove(git_repo);
    return rows;
  }

 private:
  // Both sides back at the checkpoint: the varn repository copied afresh, git reset to its top.
  void reset(const fs::path& varn_repo, const fs::path& git_repo) const {
    area_.copy(history_.repo(), varn_repo);
    area_.git(git_repo, {"reset", "-q", "--hard", git_top_});
  }

  const Area& area_;
  const Options& options_;
  History& history_;
  std::string git_top_;
};

// ---- trees --------------------------------------------------------------------------------------

void write_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) write_old_file(root, i, file_text(static_cast<std::uint32_t>(i)));
}

// The 1% of the files round `round` changes, spread over the tree.
std::vector<int> percent_of(int files, int round) {
  std::vector<int> out;
  const int count = std::max(1, files / 100);
  for (int i = 0; i < count; ++i) out.push_back((i * 97 + round * 7) % files);
  return out;
}

// A time long ago but distinct for each round, so a stat cache sees every touch.
void set_time(const fs::path& file, std::time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

class TreeRun {
 public:
  TreeRun(const Area& area, const Options& options, int files)
      : area_(area), options_(options), files_(files) {}

  std::vector<Row> measure() {
    const fs::path pristine = area_.base() / fmt::format("tree-{}", files_);
    const fs::path varn_repo = area_.base() / "tree-varn";
    const fs::path git_repo = area_.base() / "tree-git";
    area_.remove(pristine);
    write_tree(pristine, files_);
    std::vector<Row> rows;

    // The first record, each run on fresh copies of the tree; the last pair is kept.
    std::vector<Sample> ours;
    std::vector<Sample> theirs;
    for (int run = 0; run < options_.tree_runs; ++run) {
      area_.copy(pristine, varn_repo);
      area_.copy(pristine, git_repo);
      area_.varn(varn_repo, {"init", "--identity", "bench"});
      area_.git(git_repo, {"init", "-q", "--initial-branch=main"});
      race(run, ours, theirs, {"new", "-m", "first"},
           {{"add", "-A"}, {"commit", "-q", "-m", "first"}}, varn_repo, git_repo);
    }
    push(rows, "first record", ours, theirs);
    warm(varn_repo, git_repo);

    status_rows(rows, "status unchanged", varn_repo, git_repo, [](int) {});

    // The second record (then the third...): 1% of the files rewritten before each run.
    ours.clear();
    theirs.clear();
    for (int run = 0; run < options_.tree_runs; ++run) {
      for (const int index : percent_of(files_, run)) {
        const std::string text =
            file_text(static_cast<std::uint32_t>(50000000 + run * files_ + index));
        for (const fs::path& root : {varn_repo, git_repo}) {
          write_old_file(root, index, text);
          set_time(root / file_path(index), kLongAgo + 3000 + run);
        }
      }
      race(run, ours, theirs, {"new", "-m", "second"}, {{"commit", "-q", "-a", "-m", "second"}},
           varn_repo, git_repo);
    }
    push(rows, "second record (1% edited)", ours, theirs);
    warm(varn_repo, git_repo);

    status_rows(rows, "status, 1% touched", varn_repo, git_repo, [&](int run) {
      for (const int index : percent_of(files_, 100 + run)) {
        for (const fs::path& root : {varn_repo, git_repo}) {
          set_time(root / file_path(index), kLongAgo + 1000 + run);
        }
      }
    });
    status_rows(rows, "status, 1% edited", varn_repo, git_repo, [&](int run) {
      for (const int index : percent_of(files_, 200 + run)) {
        const std::string text =
            file_text(static_cast<std::uint32_t>(70000000 + run * files_ + index));
        for (const fs::path& root : {varn_repo, git_repo}) {
          write_old_file(root, index, text);
          set_time(root / file_path(index), kLongAgo + 2000 + run);
        }
      }
    });
    area_.remove(varn_repo);
    area_.remove(git_repo);
    area_.remove(pristine);
    return rows;
  }

 private:
  void race(int run, std::vector<Sample>& ours, std::vector<Sample>& theirs,
            const std::vector<std::string>& varn_args,
            const std::vector<std::vector<std::string>>& git_commands, const fs::path& varn_repo,
            const fs::path& git_repo) {
    race_sides(
        area_, run, [&] { ours.push_back(area_.varn(varn_repo, varn_args)); }, git_repo,
        git_commands, theirs);
  }

  // Untimed: one status on each side, so the caches vouch for what the last step left.
  void warm(const fs::path& varn_repo, const fs::path& git_repo) const {
    area_.varn(varn_repo, {"status"});
    area_.git(git_repo, {"status"});
  }

  void status_rows(std::vector<Row>& rows, const std::string& what, const fs::path& varn_repo,
                   const fs::path& git_repo, const std::function<void(int)>& before_each) {
    std::vector<Sample> ours;
    std::vector<Sample> theirs;
    for (int run = 0; run < options_.tree_runs; ++run) {
      before_each(run);
      race(run, ours, theirs, {"status"}, {{"status"}}, varn_repo, git_repo);
    }
    push(rows, what, ours, theirs);
  }

  void push(std::vector<Row>& rows, const std::string& what, const std::vector<Sample>& ours,
            const std::vector<Sample>& theirs) const {
    rows.push_back({what, files_, figure_of(ours), figure_of(theirs)});
    const Row& row = rows.back();
    std::fprintf(stderr,
                 "history_scale: %6d files  %-26s varn %9.1f ms %7.1f MB  git %8.1f ms %6.1f MB  "
                 "vs_git %s\n",
                 files_, what.c_str(), row.varn.ms, row.varn.mb, row.git.ms, row.git.mb,
                 ratio(row.varn.ms, row.git.ms).c_str());
  }

  const Area& area_;
  const Options& options_;
  int files_;
};

// ---- report -------------------------------------------------------------------------------------

void print_rows(const std::string& size_name, const std::vector<Row>& rows) {
  std::printf("| verb | %s | varn ms | git ms | vs_git | varn MB | git MB | memory vs_git |\n",
              size_name.c_str());
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    std::printf("| `%s` | %d | %.1f | %.1f | %s | %.1f | %.1f | %s |\n", r.what.c_str(), r.size,
                r.varn.ms, r.git.ms, ratio(r.varn.ms, r.git.ms).c_str(), r.varn.mb, r.git.mb,
                ratio(r.varn.mb, r.git.mb).c_str());
  }
  std::printf("\n");
}

// `first` and `last` hold the same verbs in the same order.
void print_growth(const std::vector<Row>& first, const std::vector<Row>& last) {
  const int from = first.front().size;
  const int to = last.front().size;
  std::printf("Growth from %d to %d changes (the figure at %d over the one at %d):\n\n", from, to,
              to, from);
  std::printf("| verb | varn time | git time | varn memory | git memory |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (std::size_t i = 0; i < first.size() && i < last.size(); ++i) {
    const Row& a = first[i];
    const Row& b = last[i];
    std::printf("| `%s` | %s | %s | %s | %s |\n", b.what.c_str(),
                ratio(b.varn.ms, a.varn.ms).c_str(), ratio(b.git.ms, a.git.ms).c_str(),
                ratio(b.varn.mb, a.varn.mb).c_str(), ratio(b.git.mb, a.git.mb).c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = options_of(argc, argv);
  Area area(options);
  std::fprintf(stderr, "history_scale: varn %s, working in %s\n", options.varn.c_str(),
               area.base().c_str());

  if (options.history) {
    History history(area);
    std::vector<std::vector<Row>> checkpoints;
    for (const int target : options.changes) {
      const double seconds = bench::seconds_of([&] { history.extend_to(target); });
      std::error_code error;
      const auto graph = fs::file_size(history.repo() / ".varn" / "graph", error);
      std::fprintf(stderr, "history_scale: recorded %d changes in %.1f s (graph file %.1f MB)\n",
                   target, seconds, error ? -1.0 : static_cast<double>(graph) / 1e6);
      if (options.keep) {
        const std::string at = std::to_string(target);
        // cp -a keeps the times the stat cache and the graph index vouch by.
        run_or_abort("cp -a " + shell_quoted(history.repo()) + " " +
                     shell_quoted(area.base() / ("varn-" + at)));
        history.write_git(area.base() / ("git-" + at));
        std::fprintf(stderr, "history_scale: kept varn-%s and git-%s (HOME=%s)\n", at.c_str(),
                     at.c_str(), (area.base() / "home").c_str());
        continue;
      }
      HistoryRun run(area, options, history);
      checkpoints.push_back(run.measure());
    }
    if (options.keep) return 0;
    std::vector<Row> rows;
    for (const auto& measured : checkpoints)
      rows.insert(rows.end(), measured.begin(), measured.end());
    std::printf("### History: %d files, %d rewritten per change\n\n", kHistoryFiles, kPerChange);
    print_rows("changes", rows);
    if (checkpoints.size() > 1) print_growth(checkpoints.front(), checkpoints.back());
    area.remove(history.repo());
  }

  if (options.trees) {
    std::vector<Row> rows;
    for (const int files : options.files) {
      TreeRun run(area, options, files);
      auto measured = run.measure();
      rows.insert(rows.end(), measured.begin(), measured.end());
    }
    std::printf("### Trees: files of 4 KiB, 1%% touched or edited\n\n");
    print_rows("files", rows);
  }
  std::fflush(stdout);
  return 0;
}
