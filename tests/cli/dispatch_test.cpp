// What the dispatcher refuses before a verb runs, in both error forms: a human line on standard
// error, or with --json one JSON document there. Standard output stays empty either way.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

TEST(Version, ShortAndLongFlagsAndTheJsonDocument) {
  Session s;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"-V", "--porcelain"}}) {
    const Result r = s.run(args);
    EXPECT_EQ(r.out, "varn 0.4.26\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  const Result json = s.run({"-V", "--json"});
  EXPECT_EQ(json.out, "{\"contract\":14,\"version\":\"0.4.26\"}\n");
  EXPECT_EQ(json.status, 0);
  // Only the first word is a version request: before it, --json is the verb word itself.
  expect_refused(s.run({"--json", "-V"}),
                 "varn: unknown command '--json'\n\nrun `varn --help` for every verb\n");
}

TEST(UnknownFlags, AreRefusedNeverIgnored) {
  Session s;
  const std::string log_flags =
      "--graph, --json, --oneline, --path, --porcelain, --remote, --reverse, --unpushed, -n";
  expect_refused(s.run({"log", "--verbose"}),
                 "varn: unknown flag '--verbose' — `varn log` accepts: " + log_flags +
                     "\n\nrun `varn --help` for usage\n");
  expect_refused(s.run({"log", "--verbose", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"unknown_flag\",\"message\":\"unknown "
                 "flag '--verbose' — `varn log` accepts: " +
                     log_flags + "\\n\\nrun `varn --help` for usage\"}}\n");
  expect_refused(s.run({"log", "-V"}), "varn: unknown flag '-V' — `varn log` accepts: " +
                                           log_flags + "\n\nrun `varn --help` for usage\n");
  expect_refused(s.run({"doctor", "-x"}),
                 "varn: unknown flag '-x' — `varn doctor` takes no flags\n\nrun `varn --help` "
                 "for usage\n");
  expect_refused(s.run({"log", "--"}), "varn: unknown flag '--' — `varn log` accepts: " +
                                           log_flags + "\n\nrun `varn --help` for usage\n");
  // `edit` does not declare --json, yet its refusal still takes the JSON form.
  expect_refused(s.run({"edit", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"unknown_flag\",\"message\":\"unknown "
                 "flag '--json' — `varn edit` takes no flags\\n\\nrun `varn --help` for "
                 "usage\"}}\n");
}

TEST(UnknownFlags, AFlagOfAnotherSubVerbNamesItsOwner) {
  Session s;
  const std::string message =
      "unknown flag '--stale-hours' — `varn lane new` accepts: --again, --at, --hold-restricted, "
      "--json, --name, --porcelain, --ticket; `--stale-hours` belongs to `varn lane gc`";
  expect_refused(s.run({"lane", "new", "--stale-hours", "12"}),
                 "varn: " + message + "\n\nrun `varn --help` for usage\n");
  expect_refused(s.run({"lane", "new", "--stale-hours", "12", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"" + message +
                     "\\n\\nrun `varn --help` for usage\"}}\n");
  // A flag no sub-command takes is answered by the sub-command the words name, not the verb.
  expect_refused(s.run({"lane", "gc", "--bogus"}),
                 "varn: unknown flag '--bogus' — `varn lane gc` accepts: --reap-others, "
                 "--stale-hours\n\nrun `varn --help` for usage\n");
  expect_refused(s.run({"lane", "gc", "--bogus", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"unknown_flag\",\"message\":\"unknown "
                 "flag '--bogus' — `varn lane gc` accepts: --reap-others, --stale-hours\\n\\nrun "
                 "`varn --help` for usage\"}}\n");
  // With no sub-command word, the verb's own row answers.
  expect_refused(s.run({"lane", "--bogus"}),
                 "varn: unknown flag '--bogus' — `varn lane` accepts: --again, --at, --deregister, "
                 "--hold-restricted, --json, --name, --porcelain, --reap-others, --stale-hours, "
                 "--ticket\n\nrun `varn --help` for usage\n");
}

TEST(UnknownCommands, SuggestTheNearestVerb) {
  Session s;
  expect_refused(s.run({"lgo"}),
                 "varn: unknown command 'lgo' — did you mean `varn log`?\n\nrun `varn --help` "
                 "for every verb\n");
  expect_refused(s.run({"sta"}),
                 "varn: unknown command 'sta' — did you mean `varn status`?\n\nrun `varn "
                 "--help` for every verb\n");
  expect_refused(s.run({"xyzzyplugh"}),
                 "varn: unknown command 'xyzzyplugh'\n\nrun `varn --help` for every verb\n");
  expect_refused(s.run({"lgo", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"unknown command "
                 "'lgo' — did you mean `varn log`?\\n\\nrun `varn --help` for every verb\"}}\n");
}

TEST(Positionals, SurplusWordsAreRefused) {
  Session s;
  expect_refused(s.run({"edit", "a", "b"}),
                 "varn: unexpected argument 'b' — `varn edit` takes 1 positional "
                 "argument\n\nrun `varn --help` for usage\n");
  expect_refused(s.run({"grants", "--quarantined", "x"}),
                 "varn: unexpected argument 'x' — `varn grants --quarantined` takes no "
                 "positional arguments\n\nrun `varn --help` for usage\n");
  expect_refused(s.run({"explain", "a", "b", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"unexpected "
                 "argument 'b' — `varn explain` takes 1 positional argument\\n\\nrun `varn "
                 "--help` for usage\"}}\n");
  expect_refused(s.run({"diff", "--conflict", "p", "extra"}),
                 "varn: unexpected argument 'extra' — `varn diff --conflict` takes no "
                 "positional arguments\n\nrun `varn --help` for usage\n");
  expect_refused(s.run({"lane", "name", "a", "b"}),
                 "varn: unexpected argument 'b' — `varn lane name` takes 1 positional "
                 "argument\n\nrun `varn --help` for usage\n");
}

TEST(ValueFlags, AFlagTypedWithoutItsValueIsRefused) {
  Session s;
  expect_refused(s.run({"log", "-n"}), "varn: -n was given without a value\n");
  expect_refused(s.run({"log", "--json", "-n"}),
                 "{\"contract\":14,\"error\":{\"code\":\"bad_flag_value\",\"message\":\"-n was "
                 "given without a value\"}}\n");
  expect_refused(s.run({"lane", "gc", "--stale-hours"}),
                 "varn: --stale-hours was given without a value\n");
  // A verb with its own words for the dangling flag uses them.
  expect_refused(s.run({"grant", "secret.txt", "--relay"}),
                 "varn: grant --relay requires a relay name or URL after --relay\n");
  expect_refused(s.run({"grant", "secret.txt", "bob", "--expires"}),
                 "varn: --expires was given without a value\n");
}

TEST(PathArguments, AreReadFromTheCurrentDirectoryAndMustStayInTheRepo) {
  Session s;
  s.write_file(".varn/identity", "alice");
  s.make_dir("src/deep");
  const std::string root = std::filesystem::canonical(s.work()).string();

  // Inside the repository the words are accepted and reach the verb, which goes on to open this
  // bare store.
  const std::string bare_store =
      "varn: backend error: the store " + root +
      "/.varn is incomplete: it has no graph file, as when `varn init` is stopped before it "
      "finishes. It holds no key and no objects, so removing " +
      root + "/.varn and running `varn init` again is safe\n";
  expect_refused(s.run({"status", "../README"}, {}, "src"), bare_store);
  expect_refused(s.run({"migrate", "../../x", "internal"}, {}, "src"),
                 "varn: ../../x is outside the repo at " + root +
                     " — a path argument names a file in this repo\n");
  expect_refused(s.run({"status", "--path", "../../../x", "--json"}, {}, "src/deep"),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"../../../x is "
                 "outside the repo at " +
                     root + " — a path argument names a file in this repo\"}}\n");
  expect_refused(s.run({"grant-status", "/etc/passwd"}, {}, "src"),
                 "varn: /etc/passwd is outside the repo at " + root +
                     " — a path argument names a file in this repo\n");
  // At the root the root is shown as ".".
  expect_refused(s.run({"status", "--", "../x"}),
                 "varn: ../x is outside the repo at . — a path argument names a file in this "
                 "repo\n");
  // Patterns and selectors are never read as PATHs: the word gets past the PATH check and the
  // verb goes on to open this bare store, which has no graph to load.
  expect_refused(s.run({"view", "../*.txt"}, {}, "src"), bare_store);
}

TEST(PathArguments, OutsideAnyRepositoryTheVerbMeetsItsOwnRefusal) {
  Session s;
  expect_refused(s.run({"status", "../../x"}),
                 "varn: not a varn repo at . or any parent directory (no .varn/). Run `varn init` "
                 "first.\n");
}

// Runs varn with standard output on `out_fd` (closed in the parent afterwards); returns the
// status and what it wrote to standard error.
std::pair<int, std::string> run_with_stdout(int out_fd, const std::vector<std::string>& args,
                                            const Session& s) {
  const std::filesystem::path err_file = s.work() / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    std::vector<std::string> argv_s{VARN_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out_fd);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return {status, s.read_file("stderr.txt")};
}

TEST(Streams, AReaderThatClosesEarlyIsNotAnError) {
  Session s;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-V"}}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // nobody will read
    const auto [status, err] = run_with_stdout(out[1], args, s);
    EXPECT_EQ(status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(err, "");
  }
}

TEST(Streams, AnyOtherWriteFailureIsReported) {
  Session s;
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  const auto [status, err] = run_with_stdout(full, {"-V"}, s);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "varn: failed writing to stdout: No space left on device\n");
  // The help road reports the failure but still exits 0.
  const int full_again = ::open("/dev/full", O_WRONLY);
  const auto [help_status, help_err] = run_with_stdout(full_again, {"--help"}, s);
  EXPECT_EQ(help_status, 0);
  EXPECT_EQ(help_err, "varn: failed writing to stdout: No space left on device\n");
}

// Words a refusal echoes never reach the terminal as controls: an escape sequence or a line
// feed given as a target, a path or a flag value is shown, not obeyed, and cannot forge a line.
TEST(Refusals, EchoedWordsCannotSteerTheTerminal) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string hostile = "\x1b]0;PWNED\x07\nvarn: forged";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"seek", "--in", hostile},
                                               std::vector<std::string>{"seek", "--limit", hostile},
                                               std::vector<std::string>{"cat", hostile}}) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    const Result r = s.run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    if (args.front() == "seek") {
      EXPECT_EQ(r.err.find("\nvarn: forged"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("\u241b]0;PWNED\u2407\u240avarn: forged"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace varn::test
