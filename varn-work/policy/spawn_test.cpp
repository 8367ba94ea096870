/*
 * Runs real child processes, mostly short sh scripts, through OsSpawner and compares what comes
 * back with what each script does. One spec type feeds four ways of running: captured, piped
 * (captured and shown as it arrives), inherited, and many at once through run_parallel.
 * Expectations follow one split: a child that started gives a value, whatever its exit code or
 * signal, and one that could not start gives an error text. The parallel tests record callbacks in
 * plain vectors and assert on them once the run has returned. Several tests change state of the
 * whole process (streams, signals, environment, directory), so where they put it back matters.
 */
#include "varn-work/policy/spawn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

using testing::ScratchDir;

// The whole script travels as a single argument, so only the child's sh parses its quotes, pipes
// and `$` signs.
ProcessSpec shell(std::string script) {
  return ProcessSpec("sh").arg("-c").arg(std::move(script));
}

// A file that does not exist reads as an empty string, since a stream that failed to open is at
// its end at once; the pid file loop further down relies on this.
std::string read_shown_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program's own standard output and error sent to files while it lives, so a test can see
// what a run showed. Assertions wait until it is gone: their messages go to standard output too.
class ShownStreams {
 public:
  explicit ShownStreams(const std::filesystem::path& dir) : dir_(dir) {
    // With SIGPIPE ignored, a write to a closed pipe returns an error instead of ending the test
    // program. The setting holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // Text still buffered by stdio would otherwise be flushed into the files later and be taken
    // for output of the run.
    std::fflush(nullptr);
    // The duplicates keep the original targets open after descriptors 1 and 2 are pointed at the
    // files.
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    redirect(dir / "shown-out", STDOUT_FILENO);
    redirect(dir / "shown-err", STDERR_FILENO);
  }
  // Does nothing after finish(); it matters when an exception leaves the scope before that.
  ~ShownStreams() { restore(); }
  // Puts the streams back and returns what was shown on each.
  std::pair<std::string, std::string> finish() {
    restore();
    return {read_shown_file(dir_ / "shown-out"), read_shown_file(dir_ / "shown-err")};
  }

 private:
  static void redirect(const std::filesystem::path& path, int target) {
    // O_TRUNC empties what an earlier case left, as the cases share one directory. O_CLOEXEC stays
    // with this descriptor only: the copy dup2 makes is without it, so children still inherit the
    // redirected stream.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    ::dup2(fd, target);
    ::close(fd);
  }
  void restore() {
    // -1 marks streams already put back, so finish() followed by the destructor closes nothing
    // twice.
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::filesystem::path dir_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// The UTF-8 form of U+FFFD, which collected text holds in place of a byte that is not valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One child and the result expected of it. `code` is empty when a signal ended the child, and the
// expected success flag is derived from it rather than stored.
struct CaptureCase {
  std::string name;
  ProcessSpec spec;
  std::string out;
  std::string err;
  std::optional<std::int32_t> code;
};

// What a child wrote comes back the same from the collecting runs; the piped run also shows the
// bytes unchanged as they came.
TEST(SpawnSeam, CapturedAndPipedRunsCollectWhatTheChildWrote) {
  // Two rows need tracing. `\377` is the byte 0xFF, which cannot occur in UTF-8, so collected text
  // has the replacement there. In the argument row the second `sh` becomes `$0`, leaving `a b`, an
  // empty word and `*` for `"$@"`; printf repeats `%s|` for each, giving `a b||*|`, so nothing was
  // split, dropped or expanded as a file pattern.
  const std::vector<CaptureCase> cases = {
      {"silent success", ProcessSpec("true"), "", "", 0},
      {"exit 3 is a result, not a failure", shell("exit 3"), "", "", 3},
      {"both streams", shell("echo out; echo err >&2"), "out\n", "err\n", 0},
      {"invalid UTF-8 is replaced", shell("printf 'a\\377b'"),
       "a" + std::string(kReplacement) + "b", "", 0},
      {"standard error closed early, output still whole", shell("exec 2>&-; echo one; echo two"),
       "one\ntwo\n", "", 0},
      {"each argument arrives as one word",
       ProcessSpec("sh").arg("-c").arg("printf '%s|' \"$@\"").arg("sh").arg("a b").arg("").arg("*"),
       "a b||*|", "", 0},
      {"killed by a signal has no code", shell("kill -9 $$"), "", "", std::nullopt},
      {"more than one chunk", shell("head -c 20000 /dev/zero | tr '\\0' x"),
       std::string(20000, 'x'), "", 0},
  };
  const OsSpawner spawner;
  const ScratchDir dir;
  for (const CaptureCase& c : cases) {
    // Runs before the streams are redirected, so the files hold only what the piped run showed.
    const CapturedResult captured = spawner.run_captured(c.spec);
    ShownStreams shown(dir.path());
    const CapturedResult piped = spawner.spawn_piped(c.spec);
    const auto [shown_out, shown_err] = shown.finish();
    // Both ways of running must meet the same expectations, so a difference between them fails
    // here.
    for (const CapturedResult* result : {&captured, &piped}) {
      ASSERT_TRUE(result->has_value()) << c.name << ": " << result->error();
      EXPECT_EQ((*result)->stdout, c.out) << c.name;
      EXPECT_EQ((*result)->stderr, c.err) << c.name;
      EXPECT_EQ((*result)->code, c.code) << c.name;
      // An empty code compares unequal to 0, so a child killed by a signal is expected to be no
      // success.
      EXPECT_EQ((*result)->success, c.code == 0) << c.name;
    }
    // Shown output is the raw bytes and collected output is repaired text; they differ only where
    // a replacement was made, and there the raw form is spelled out.
    if (c.out.find(kReplacement) == std::string::npos) {
      EXPECT_EQ(shown_out, c.out) << c.name;
    } else {
      EXPECT_EQ(shown_out, "a\377b") << c.name;
    }
    EXPECT_EQ(shown_err, c.err) << c.name;
  }
}

TEST(SpawnSeam, AProgramThatCannotStartIsAFailureTextAndShowsNothing) {
  const OsSpawner spawner;
  const ScratchDir dir;
  // A missing program and a missing working directory give the same text, so the error alone does
  // not tell them apart.
  const std::vector<std::pair<ProcessSpec, std::string>> cases = {
      {ProcessSpec("varn-no-such-program-anywhere"), "No such file or directory"},
      {ProcessSpec("true").current_dir(dir.path() / "missing"), "No such file or directory"},
  };
  for (const auto& [spec, text] : cases) {
    ShownStreams shown(dir.path());
    const CapturedResult piped = spawner.spawn_piped(spec);
    const auto [shown_out, shown_err] = shown.finish();
    // Checked after finish(), so a failure message reaches the real standard output.
    ASSERT_FALSE(piped.has_value());
    EXPECT_EQ(piped.error(), text);
    EXPECT_EQ(shown_out, "");
    EXPECT_EQ(shown_err, "");
    const CapturedResult captured = spawner.run_captured(spec);
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error(), text);
    const auto inherited = spawner.run_inherited(spec);
    ASSERT_FALSE(inherited.has_value());
    EXPECT_EQ(inherited.error(), text);
  }
}

TEST(SpawnSeam, ACapturedChildReadsEndOfInputAtOnce) {
  const OsSpawner spawner;
  // `cat` would wait if its input were open and idle. Given end of input it copies nothing, and
  // only `end` is printed.
  const auto result = spawner.run_captured(shell("cat; echo end"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout, "end\n");
}

TEST(SpawnSeam, TheChildRunsInTheDirectoryGivenOrTheProgramsOwn) {
  const OsSpawner spawner;
  const ScratchDir dir;
  dir.write("tools/check", "#!/bin/sh\necho checked \"$(pwd)\"\n");
  // The script is started directly, by way of its `#!` line, and that needs the execute
  // permission.
  std::filesystem::permissions(dir.path() / "tools/check", std::filesystem::perms::owner_all);
  // A relative program path names a file below the directory the child runs in.
  const auto in_dir = spawner.run_captured(ProcessSpec("tools/check").current_dir(dir.path()));
  ASSERT_TRUE(in_dir.has_value()) << in_dir.error();
  EXPECT_EQ(in_dir->stdout, "checked " + dir.path().string() + "\n");
  // The next spec names no directory, so its child must take over the program's current one, set
  // here to `tools`.
  const testing::ScopedCwd cwd(dir.path() / "tools");
  const auto here = spawner.run_captured(ProcessSpec("pwd"));
  ASSERT_TRUE(here.has_value()) << here.error();
  EXPECT_EQ(here->stdout, (dir.path() / "tools").string() + "\n");
}

TEST(SpawnSeam, AnInheritedRunReportsTheExitCode) {
  const OsSpawner spawner;
  // A nonzero exit still yields a value; the error side is for a child that could not be started.
  const auto failed = spawner.run_inherited(shell("exit 3"));
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->code, 3);
  EXPECT_FALSE(failed->success);
  const auto passed = spawner.run_inherited(ProcessSpec("true"));
  ASSERT_TRUE(passed.has_value()) << passed.error();
  EXPECT_EQ(passed->code, 0);
  EXPECT_TRUE(passed->success);
}

TEST(SpawnSeam, AnInheritedRunReportsTheSignalThatEndedIt) {
  const OsSpawner spawner;
  // The shell signals itself. Code and signal exclude each other: here the signal is set and the
  // code empty, and after a normal exit it is the other way round.
  const auto killed = spawner.run_inherited(shell("kill -KILL $$"));
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_EQ(killed->code, std::nullopt);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->success);
  const auto exited = spawner.run_inherited(shell("exit 0"));
  EXPECT_EQ(exited->signal, std::nullopt);
}

TEST(SpawnSeam, EnvironmentAdditionsOverlayTheProgramsOwn) {
  const OsSpawner spawner;
  ::setenv("VARN_SPAWN_TEST_KEPT", "kept", 1);
  ::setenv("VARN_SPAWN_TEST_OVER", "old", 1);
  // Prints the three values, each followed by `|`, then the number of environment entries named
  // VARN_SPAWN_TEST_OVER. A count of 1 shows that the old entry was replaced, not left beside the
  // new one.
  ProcessSpec spec = shell(
      "printf '%s|%s|%s|' \"$VARN_SPAWN_TEST_KEPT\" \"$VARN_SPAWN_TEST_OVER\" "
      "\"$VARN_SPAWN_TEST_NEW\"; env | grep -c '^VARN_SPAWN_TEST_OVER='");
  // The name set twice keeps its last value. The value with `$(...)` and quotes must arrive as
  // plain text, evaluated by no shell on the way.
  spec.env_var("VARN_SPAWN_TEST_OVER", "first")
      .env_var("VARN_SPAWN_TEST_NEW", "$(not run) \"q\"")
      .env_var("VARN_SPAWN_TEST_OVER", "new");
  const auto result = spawner.run_captured(spec);
  ::unsetenv("VARN_SPAWN_TEST_KEPT");
  ::unsetenv("VARN_SPAWN_TEST_OVER");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout, "kept|new|$(not run) \"q\"|1\n");
  // The program's own environment is untouched.
  EXPECT_EQ(std::getenv("VARN_SPAWN_TEST_NEW"), nullptr);
}

TEST(SpawnSeam, ASignalTheProgramIgnoresCanBeGivenBackToItsDefault) {
  const OsSpawner spawner;
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, and a non-interactive sh leaves it so. The first
  // child therefore survives its own `kill -INT` and reaches `exit 7`.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGINT, &ignore, &old);
  const auto inherited = spawner.run_inherited(shell("kill -INT $$; exit 7"));
  ProcessSpec reset = shell("kill -INT $$; exit 7");
  // Puts SIGINT back to its default for this child, so the same script dies at the `kill` and
  // never reaches `exit 7`.
  reset.default_signals = {SIGINT};
  const auto defaulted = spawner.run_inherited(reset);
  ::sigaction(SIGINT, &old, nullptr);
  // Asserted only after the old handler is back, because a failed ASSERT returns from the test at
  // once.
  ASSERT_TRUE(inherited.has_value() && defaulted.has_value());
  EXPECT_EQ(inherited->code, 7);
  EXPECT_EQ(defaulted->signal, SIGINT);
}

// What run_parallel reported, in the order it reported it.
struct ParallelLog {
  // One entry per report, holding the indexes of the specs running then.
  std::vector<std::vector<std::size_t>> progress;
  // Spec index and result in order of completion, which need not be the order of the specs.
  std::vector<std::pair<std::size_t, CapturedResult>> done;

  // Both callbacks hold `this`, so the log must stay in place until run_parallel returns. They
  // append without a lock and so count on being called one at a time.
  ProgressCallback on_progress() {
    return [this](std::span<const std::size_t> started) {
      progress.emplace_back(started.begin(), started.end());
    };
  }
  CompletionCallback on_done() {
    return [this](std::size_t index, CapturedResult result) {
      done.emplace_back(index, std::move(result));
    };
  }
};

// Far longer than the runs that use it. Those tests expect nothing of progress reports, except
// that an empty list makes none.
constexpr TickDuration kLongTick{3600, 0};

// A child leading its own group is done once it exits: what it left running in the background
// (holding its output open) is killed, and what it wrote before exiting is kept whole.
TEST(SpawnSeam, AGroupLeadersBackgroundIsKilledOnceItExits) {
  ScratchDir dir;
  const auto pidfile = dir.path() / "bg.pid";
  // The sleep inherits the shell's output and would hold it open for 1000 seconds; `$!` is its
  // process id, saved so the test can look for it afterwards.
  const std::string background = "sleep 1000 & echo $! > '" + pidfile.string() + "'; ";
  const struct {
    std::string script;
    std::string out;
    std::string err;
    std::int32_t code;
  } cases[] = {
      {background + "echo out; echo err >&2; exit 0", "out\n", "err\n", 0},
      {background + "head -c 300000 /dev/zero | tr '\\0' x; exit 3", std::string(300000, 'x'), "",
       3},
  };
  const OsSpawner spawner;
  for (const auto& c : cases) {
    // Without this the second case could read the process id of the first.
    std::filesystem::remove(pidfile);
    ProcessSpec spec = shell(c.script);
    spec.own_process_group = true;
    auto captured = spawner.run_captured(spec);
    ASSERT_TRUE(captured) << c.script;
    EXPECT_EQ(captured->stdout, c.out) << c.script;
    EXPECT_EQ(captured->stderr, c.err) << c.script;
    EXPECT_EQ(captured->code, c.code) << c.script;
    // The background sleep is gone (reaped by whoever adopted it, soon after its kill).
    std::string written;
    // Waits up to 200 times 10 ms, about two seconds, for the process id to appear.
    for (int i = 0; i < 200 && written.empty(); ++i) {
      written = read_shown_file(pidfile);
      if (written.empty()) ::usleep(10'000);
    }
    const pid_t pid = std::stoi(written);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      // Signal 0 delivers nothing and only asks whether the process exists. A killed process that
      // is not yet reaped still exists, hence the repeated tries.
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone) << c.script;
    // Keeps a sleep that survived from outliving a failed test.
    if (!gone) ::kill(pid, SIGKILL);
  }
}

TEST(SpawnSeamParallel, AnEmptyListCallsNothing) {
  const OsSpawner spawner;
  // 0 is included because it is a valid job count that stands for one worker, as the next test
  // shows.
  for (std::size_t jobs : {0u, 1u, 4u}) {
    ParallelLog log;
    spawner.run_parallel({}, jobs, kLongTick, log.on_progress(), log.on_done());
    EXPECT_TRUE(log.progress.empty());
    EXPECT_TRUE(log.done.empty());
  }
}

TEST(SpawnSeamParallel, NoJobsRunsOneAfterAnotherAndAFailedStartIsAResult) {
  const OsSpawner spawner;
  const std::vector<ProcessSpec> specs = {shell("echo zero"), ProcessSpec("varn-no-such-program"),
                                          shell("echo two; exit 4")};
  ParallelLog log;
  spawner.run_parallel(specs, 0, kLongTick, log.on_progress(), log.on_done());
  ASSERT_EQ(log.done.size(), 3u);
  // One worker takes the specs in order, so they finish in order.
  EXPECT_EQ(log.done[0].first, 0u);
  EXPECT_EQ(log.done[0].second->stdout, "zero\n");
  EXPECT_EQ(log.done[1].first, 1u);
  EXPECT_EQ(log.done[1].second.error(), "No such file or directory");
  EXPECT_EQ(log.done[2].first, 2u);
  EXPECT_EQ(log.done[2].second->stdout, "two\n");
  EXPECT_EQ(log.done[2].second->code, 4);
}

// Each child marks that it started and waits (a bounded while) until all three have: it prints
// how many it saw, which is three only when every spec had a worker of its own.
TEST(SpawnSeamParallel, MoreJobsThanSpecsGivesEachSpecAWorker) {
  const OsSpawner spawner;
  const ScratchDir dir;
  std::vector<ProcessSpec> specs;
  for (int i = 0; i < 3; ++i) {
    // The wait ends after 1000 rounds of 0.01 s, so too few workers fail the test rather than hang
    // it: with two, the first two children would give up and print 2.
    specs.push_back(
        shell(fmt::format("touch started-{}; n=0; "
                          "while [ $(ls started-* | wc -l) -lt 3 ] && [ $n -lt 1000 ]; do "
                          "sleep 0.01; n=$((n+1)); done; ls started-* | wc -l",
                          i))
            .current_dir(dir.path()));
  }
  ParallelLog log;
  spawner.run_parallel(specs, 8, kLongTick, log.on_progress(), log.on_done());
  ASSERT_EQ(log.done.size(), 3u);
  for (const auto& [index, result] : log.done) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stdout, "3\n") << index;
  }
}

// The children wait for a file that the first progress report creates, so at least one report
// comes while runs are still going; each lists started runs not yet finished, ascending.
TEST(SpawnSeamParallel, ProgressListsStartedUnfinishedRunsInOrder) {
  const OsSpawner spawner;
  const ScratchDir dir;
  std::vector<ProcessSpec> specs;
  for (int i = 0; i < 4; ++i) {
    // This wait has no limit: unless a progress report creates `go`, the children keep running and
    // run_parallel does not return.
    specs.push_back(shell("while [ ! -e go ]; do sleep 0.01; done; echo " + std::to_string(i))
                        .current_dir(dir.path()));
  }
  std::vector<std::vector<std::size_t>> reports;
  std::vector<std::size_t> finished;
  // Reads `finished`, which the completion callback fills, so a run reported as started after its
  // completion is caught.
  const ProgressCallback progress = [&](std::span<const std::size_t> started) {
    EXPECT_FALSE(started.empty());
    EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
    for (std::size_t index : started) {
      EXPECT_LT(index, specs.size());
      EXPECT_EQ(std::count(finished.begin(), finished.end(), index), 0) << index;
    }
    reports.emplace_back(started.begin(), started.end());
    dir.write("go");
  };
  const CompletionCallback completion = [&](std::size_t index, CapturedResult result) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stdout, std::to_string(index) + "\n");
    finished.push_back(index);
  };
  // Two workers for four specs: the first two children hold both workers until a short tick brings
  // the report that releases them.
  spawner.run_parallel(specs, 2, TickDuration{0, 1'000'000}, progress, completion);
  EXPECT_FALSE(reports.empty());
  // Completion order depends on timing, so only the set of indexes is compared.
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// A spawner whose captured run of one spec faults, the way an internal error inside a worker
// would.
class FaultingSpawner : public OsSpawner {
 public:
  CapturedResult run_captured(const ProcessSpec& spec) const override {
    if (spec.program == "fault") throw std::runtime_error("worker fault");
    return OsSpawner::run_captured(spec);
  }
};

TEST(SpawnSeamParallel, AWorkerFaultIsRaisedAfterEveryRunEnded) {
  const FaultingSpawner spawner;
  const std::vector<ProcessSpec> specs = {shell("echo a"), ProcessSpec("fault"), shell("echo c")};
  ParallelLog log;
  // With a single worker the fault falls between two good runs. That `c` still completes shows the
  // exception is held back until the list is done.
  EXPECT_THROW(spawner.run_parallel(specs, 1, kLongTick, log.on_progress(), log.on_done()),
               std::runtime_error);
  // The faulting spec gets no completion; the worker went on with the next one.
  ASSERT_EQ(log.done.size(), 2u);
  EXPECT_EQ(log.done[0].first, 0u);
  EXPECT_EQ(log.done[1].first, 2u);
}

}  // namespace
}  // namespace varn::work
