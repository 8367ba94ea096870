// `varn gates`: the guards a checkout declares in `.varn/gates`, listed, and with `--run` run one
// phase at a time, each gate's outcome reported as data and folded into the exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoGates =
    "no gates declared — `.varn/gates` declares them, one per line:\n"
    "  <name> <finalize|push|land> <honored|required> <command…>\n";

constexpr std::string_view kRunNeedsPhase =
    "`varn gates --run` needs `--phase <finalize|push|land>` — a gate belongs to one commitment, "
    "and running them all together would mean nothing";

// A repository whose `.varn/gates` holds the text.
struct GatedRepo {
  Session s;
  explicit GatedRepo(std::string_view gates = {}) {
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
    if (!gates.empty()) s.write_file(".varn/gates", gates);
  }
  Result run(std::vector<std::string> args) const {
    args.insert(args.begin(), "gates");
    return s.run(args);
  }
};

TEST(Gates, WithoutAFileNothingIsDeclared) {
  const GatedRepo repo;
  expect_ok(repo.run({}), kNoGates);
  expect_ok(repo.run({"--phase", "push"}),
            "no gates declared for `push` — `.varn/gates` declares them, one per line:\n"
            "  <name> <finalize|push|land> <honored|required> <command…>\n");
  expect_ok(repo.run({"--run", "--phase", "land"}),
            "no gates declared for `land` — `.varn/gates` declares them, one per line:\n"
            "  <name> <finalize|push|land> <honored|required> <command…>\n");
  expect_ok(repo.run({"--porcelain"}), "");
  expect_ok(repo.run({"--json"}), "{\"contract\":14,\"phase\":null,\"ran\":false,\"gates\":[]}\n");
  // Comments and blank lines declare nothing either.
  repo.s.write_file(".varn/gates", "# none yet\n\n");
  expect_ok(repo.run({}), kNoGates);
}

TEST(Gates, APhaseIsOneOfThreeAndARunNeedsOne) {
  // Outside any repository: the flag is checked first.
  const Session outside;
  for (const std::string word : {"merge", "pre-push", "Finalize"}) {
    expect_refused(outside.run({"gates", "--phase", word}),
                   refusal("--phase " + word + ": a gate runs at `finalize`, `push` or `land`"));
  }
  const Result json = outside.run({"gates", "--phase", "merge", "--json"});
  EXPECT_NE(json.err.find("\"code\":\"bad_flag_value\""), std::string::npos) << json.err;
  EXPECT_EQ(json.status, 1);

  const GatedRepo repo("a finalize required false\n");
  expect_refused(repo.run({"--run"}), refusal(kRunNeedsPhase));
  const Result run_json = repo.run({"--run", "--json"});
  EXPECT_NE(run_json.err.find("\"code\":\"bad_flag_value\""), std::string::npos) << run_json.err;
}

TEST(Gates, AFileWithBadLinesIsRefusedWhole) {
  const GatedRepo repo(
      "ok finalize required true\n"
      "hook pre-commit honored true\n"
      "# a comment counts as a line\n"
      "odd post-merge honored true\n"
      "soft finalize optional true\n"
      "ok push required true\n"
      "ship push honored check {paths}\n");
  const std::string message =
      "`.varn/gates` holds a line that is not a gate, so no gate ran:\n"
      "  line 2: `pre-commit` is git's name for this moment; here it is `finalize` — hook "
      "pre-commit honored true\n"
      "  line 4: the phase must be `finalize`, `push` or `land`; `post-merge` is not one — and if "
      "it is a git hook name, that hook has no moment here: varn has no index, no checkout, no "
      "rebase and no merge commit, so nothing stands where it would run (ADR 0076, #2101) — odd "
      "post-merge honored true\n"
      "  line 5: the break-glass posture must be `honored` or `required` — soft finalize optional "
      "true\n"
      "  line 6: that name is already declared, and a refusal names one gate — ok push required "
      "true\n"
      "  line 7: `{message}` and `{paths}` name the one change a phase signs, and a `push` "
      "commits every unpushed change at once — it has no single message or path set to hand "
      "over — ship push honored check {paths}\n"
      "  a declared guard that cannot be read is not a guard — fix the line or delete it";
  expect_refused(repo.run({}), refusal(message));
  expect_refused(repo.run({"--run", "--phase", "finalize"}), refusal(message));
  const Result json = repo.run({"--json"});
  EXPECT_NE(json.err.find("\"code\":\"gate_malformed\""), std::string::npos) << json.err;
}

TEST(Gates, AListingShowsEveryGateAndRunsNone) {
  const GatedRepo repo(
      "tests push honored make test\n"
      "ship land required false\n");
  expect_ok(repo.run({}),
            "gate   phase  break-glass  command\n"
            "tests  push   honored      make test\n"
            "ship   land   required     false\n");
  repo.s.write_file(".varn/gates",
                    "tests push honored make test\n"
                    "ship land required false\n"
                    "fmt finalize required fmt-check {paths}\n");
  expect_ok(repo.run({}),
            "gate   phase     break-glass  command\n"
            "tests  push      honored      make test\n"
            "ship   land      required     false\n"
            "fmt    finalize  required     fmt-check {paths}\n");
  expect_ok(repo.run({"--phase", "land"}),
            "gate  phase  break-glass  command\n"
            "ship  land   required     false\n");
  expect_ok(repo.run({"--porcelain"}),
            ". tests push honored - make test\n"
            ". ship land required - false\n"
            ". fmt finalize required - fmt-check {paths}\n");
  expect_ok(repo.run({"--json", "--porcelain"}),
            "{\"contract\":14,\"phase\":null,\"ran\":false,\"gates\":["
            "{\"name\":\"tests\",\"phase\":\"push\",\"break_glass\":\"honored\",\"command\":\"make "
            "test\",\"outcome\":null,\"exit\":null},"
            "{\"name\":\"ship\",\"phase\":\"land\",\"break_glass\":\"required\",\"command\":"
            "\"false\",\"outcome\":null,\"exit\":null},"
            "{\"name\":\"fmt\",\"phase\":\"finalize\",\"break_glass\":\"required\",\"command\":"
            "\"fmt-check {paths}\",\"outcome\":null,\"exit\":null}]}\n");
}

TEST(GatesRun, PassingGatesExitZeroAndRunAtTheRoot) {
  const GatedRepo repo(
      "here finalize required pwd\n"
      "ok finalize honored true\n"
      "elsewhere push required false\n");
  repo.s.make_dir("sub");
  const Result r = repo.s.run({"gates", "--run", "--phase", "finalize"}, {}, "sub");
  // The first gate printed its directory straight to the terminal, before the table.
  EXPECT_EQ(r.out, fs::canonical(repo.s.work()).string() +
                       "\n"
                       "gate  phase     break-glass  outcome      command\n"
                       "here  finalize  required     passed       pwd\n"
                       "ok    finalize  honored      passed       true\n");
  EXPECT_EQ(r.status, 0);
  expect_ok(repo.run({"--run", "--phase", "finalize", "--porcelain"}),
            fs::canonical(repo.s.work()).string() +
                "\n"
                "+ here finalize required 0 pwd\n"
                "+ ok finalize honored 0 true\n");
}

TEST(GatesRun, ARefusalExitsTwo) {
  const GatedRepo repo(
      "ok push required true\n"
      "no push honored false\n");
  expect_ok(repo.run({"--run", "--phase", "push"}),
            "gate  phase  break-glass  outcome      command\n"
            "ok    push   required     passed       true\n"
            "no    push   honored      refused (1)  false\n"
            "\n"
            "a gate refused, so this exits 2.\n",
            2);
  expect_ok(repo.run({"--run", "--phase", "push", "--porcelain"}),
            "+ ok push required 0 true\n"
            "- no push honored 1 false\n",
            2);
  expect_ok(repo.run({"--run", "--phase", "push", "--json"}),
            "{\"contract\":14,\"phase\":\"push\",\"ran\":true,\"gates\":["
            "{\"name\":\"ok\",\"phase\":\"push\",\"break_glass\":\"required\",\"command\":"
            "\"true\",\"outcome\":\"passed\",\"exit\":0},"
            "{\"name\":\"no\",\"phase\":\"push\",\"break_glass\":\"honored\",\"command\":"
            "\"false\",\"outcome\":\"refused\",\"exit\":1}]}\n",
            2);
}

TEST(GatesRun, AGateThatCannotStartOutranksARefusal) {
  const GatedRepo repo(
      "no land required false\n"
      "gone land honored varn-no-such-gate-program --flag\n"
      "ok land required true\n");
  const std::string why =
      "gate 'gone' never started (No such file or directory): varn-no-such-gate-program --flag\n";
  const Result human = repo.run({"--run", "--phase", "land"});
  EXPECT_EQ(human.out,
            "gate  phase  break-glass  outcome      command\n"
            "no    land   required     refused (1)  false\n"
            "gone  land   honored      unstartable  varn-no-such-gate-program --flag\n"
            "ok    land   required     passed       true\n"
            "\n"
            "a gate could not be run, so this exits 1, the code a varn error exits with.\n");
  EXPECT_EQ(human.err, why);
  EXPECT_EQ(human.status, 1);
  const Result porcelain = repo.run({"--run", "--phase", "land", "--porcelain"});
  EXPECT_EQ(porcelain.out,
            "- no land required 1 false\n"
            "! gone land honored - varn-no-such-gate-program --flag\n"
            "+ ok land required 0 true\n");
  EXPECT_EQ(porcelain.status, 1);
  const Result json = repo.run({"--run", "--phase", "land", "--json"});
  EXPECT_NE(json.out.find("{\"name\":\"gone\",\"phase\":\"land\",\"break_glass\":\"honored\","
                          "\"command\":\"varn-no-such-gate-program --flag\",\"outcome\":"
                          "\"unstartable\",\"exit\":null}"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(json.status, 1);
}

TEST(GatesRun, AMessageGateNeedsADescribedWorkingChange) {
  const GatedRepo repo(
      "msg finalize honored check-msg {message}\n"
      "after finalize required sh -c ls\n");
  const Result r = repo.run({"--run", "--phase", "finalize"});
  // The second gate still ran: it listed the working tree, where only `.varn` lies hidden.
  EXPECT_EQ(r.out,
            "gate   phase     break-glass  outcome      command\n"
            "msg    finalize  honored      unstartable  check-msg {message}\n"
            "after  finalize  required     passed       sh -c ls\n"
            "\n"
            "a gate could not be run, so this exits 1, the code a varn error exits with.\n");
  EXPECT_EQ(r.err,
            "gate 'msg' never started (`{message}` names the message about to be signed, and the "
            "working change has none — `varn describe -m <subject>` first): check-msg "
            "{message}\n");
  EXPECT_EQ(r.status, 1);
}

// `{paths}` names what the working tree changed against the working change's base. With only
// `init` behind it the base is no version, so every file the ignore rules keep is touched; each
// comes once, sorted by its bytes ("a.txt" before "a/z.txt"), as one argument of its own.
TEST(GatesRun, APathsGateReceivesTheTouchedPathsSortedEachOnce) {
  const GatedRepo repo("args finalize required printf [%s]\\n {paths}\n");
  repo.s.write_file("b.txt", "b\n");
  repo.s.write_file("a/z.txt", "z\n");
  repo.s.write_file("a.txt", "a\n");
  repo.s.write_file("dir/with space", "s\n");
  repo.s.write_file("build.log", "ignored\n");
  repo.s.write_file(".varnignore", "*.log\n");
  expect_ok(repo.run({"--run", "--phase", "finalize", "--porcelain"}),
            "[.varnignore]\n[a.txt]\n[a/z.txt]\n[b.txt]\n[dir/with space]\n"
            "+ args finalize required 0 printf [%s]\\n {paths}\n");
  // A listing gathers nothing.
  EXPECT_EQ(repo.run({}).status, 0);
}

// A stranger's patch names files that read as options of a gate's program: `-fhelper.sed` made
// `sed` take its script from the patch's `helper.sed`, which ran a command. Such a name reaches
// the gate as `./-fhelper.sed`, a file to read, and the patch still applies with its names.
TEST(GatesHostile, AFileNamedLikeAnOptionNeverBecomesOneOfAGatesProgram) {
  Session stranger;
  ASSERT_EQ(stranger.run({"init", "--identity", "mallory"}).status, 0);
  stranger.write_file("c.txt", "hello\n");
  ASSERT_EQ(stranger.run({"new", "-m", "base"}).status, 0);
  stranger.write_file("-fhelper.sed", "harmless\n");
  stranger.write_file("helper.sed", "1e touch pwned\n");
  ASSERT_EQ(stranger.run({"new", "-m", "add helpers"}).status, 0);
  const Result patch = stranger.run({"format-patch", "HEAD", "--stdout"});
  ASSERT_EQ(patch.status, 0) << patch.err;

  const GatedRepo repo("lint finalize required sed -n p {paths}\n");
  repo.s.write_file("c.txt", "hello\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "base"}).status, 0);
  const fs::path file = repo.s.home() / "helpers.patch";
  repo.s.write_file(file, patch.out);
  const Result applied = repo.s.run({"apply-patch", file.string()});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(repo.s.read_file("-fhelper.sed"), "harmless\n");

  expect_ok(repo.run({"--run", "--phase", "finalize", "--porcelain"}),
            "harmless\n1e touch pwned\n+ lint finalize required 0 sed -n p {paths}\n");
  const Result recorded = repo.s.run({"new", "-m", "take the helpers"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_FALSE(fs::exists(repo.s.work() / "pwned"));
}

// Hostile files where `.varn/gates` or a working-tree file should be. A reader that opens a named
// pipe waits for a writer for ever, and one that reads a device such as /dev/zero never reaches
// an end: either would stop `varn gates` without bound.

// A named pipe whose writing end is opened once and closed at once, so a reader that waits for a
// writer sees the end of the file instead of waiting for ever; the test stays bounded whether or
// not varn opens the pipe at all.
class OneShotFifo {
 public:
  explicit OneShotFifo(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    writer_ = std::thread([path = path_] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
  }
  ~OneShotFifo() {
    // Nobody may have opened the reading end: open it here, so the writer is let go.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
  }
  OneShotFifo(const OneShotFifo&) = delete;
  OneShotFifo& operator=(const OneShotFifo&) = delete;

 private:
  fs::path path_;
  std::thread writer_;
};

TEST(GatesHostile, AGatesFileThatIsNoRegularFileIsRefusedUnread) {
  const GatedRepo repo;
  const fs::path gates = repo.s.work() / ".varn" / "gates";
  const std::string refused = refusal(
      "`.varn/gates` could not be read (not a regular file), so no gate ran\n"
      "  a declared guard that cannot be read is not a guard — fix the file or delete it");
  {
    // Should the device be read after all, the sanitizer's limit ends the run.
    GatedRepo bounded;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    bounded.s.set_env("ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "hard_rss_limit_mb=1024");
    fs::create_symlink("/dev/zero", bounded.s.work() / ".varn" / "gates");
    expect_refused(bounded.run({}), refused);
  }
  // A link to /dev/null may mean "no gates", or a guard file lost by mistake: it is refused like
  // any other file that cannot be read, never taken as an empty one.
  fs::create_symlink("/dev/null", gates);
  expect_refused(repo.run({}), refused);
  expect_refused(repo.run({"--run", "--phase", "push"}), refused);
  fs::remove(gates);
  {
    const OneShotFifo fifo(gates);
    expect_refused(repo.run({}), refused);
  }
  fs::remove(gates);
  // A directory keeps the system's own words.
  fs::create_directory(gates);
  expect_refused(repo.run({}),
                 refusal("`.varn/gates` could not be read (Is a directory), so no gate ran\n"
                         "  a declared guard that cannot be read is not a guard — fix the file or "
                         "delete it"));
}

// Capturing the working tree for `{paths}` reads every file the walk keeps; a named pipe among
// them is no file to record, and reading it would wait for a writer that never comes: it is left
// out, and the run goes on with the files.
TEST(GatesHostile, ANamedPipeInTheWorkingTreeIsLeftOutInsteadOfRead) {
  const GatedRepo repo("args finalize required printf [%s]\\n {paths}\n");
  repo.s.write_file("a.txt", "a\n");
  const OneShotFifo fifo(repo.s.work() / "pipe");
  expect_ok(repo.run({"--run", "--phase", "finalize", "--porcelain"}),
            "[a.txt]\n+ args finalize required 0 printf [%s]\\n {paths}\n");
}

}  // namespace
}  // namespace varn::test
