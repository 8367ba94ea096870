/*
 * Runs real shell commands and a real relay through the step runner and checks results, printed
 * text, environment and the shared registry. Most tests go through run_shell_step, which collects
 * what the runner prints. The registry is one object for the whole process, so each test that puts
 * work in it also sees that work ended. The tests that reach into it take its lock, as the
 * interrupt handler does.
 */
#include "varn-work/tutorial/step_runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "varn-net/relay_client.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// The shell stands in for the program's own executable: the runner does not care what it runs.
struct ShellStep {
  std::expected<std::string, CliError> result;
  std::string printed;
};

// The script goes in as the argument after -c, so the runner names the step `varn -c "..."` in its
// errors. The root serves as both home and working directory.
ShellStep run_shell_step(const fs::path& root, const std::string& script) {
  ShellStep step;
  const std::vector<std::string> words{"-c", script};
  step.result = run_step_program("/bin/sh", root, root, words,
                                 [&](std::string_view text) { step.printed += text; });
  return step;
}

TEST(TutorialStepRunner, OutputShownErrorOnlyOnFailure) {
  const ScratchDir dir;
  struct Case {
    std::string script;
    std::optional<std::string> out;  // none: the step fails
    std::string printed;
    std::string error;
  };
  // The cases cover noise on standard error that is ignored on success, output without a final
  // newline, no output at all, a failure after partial output, and death by signal. The exit 3
  // case shows the error text trimmed at both ends; the killed shell wrote nothing, so its message
  // stops after the dash.
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'; echo noise >&2", "one\ntwo\n", "      one\n      two\n", ""},
      {"printf 'no newline'", "no newline", "      no newline\n", ""},
      {"exit 0", "", "", ""},
      {"echo partial; printf '  went wrong \\n' >&2; exit 3", std::nullopt, "      partial\n",
       "tutorial step failed: `varn -c \"echo partial; printf '  went wrong \\n' >&2; exit 3\"` — "
       "went wrong"},
      {"kill -9 $$", std::nullopt, "", "tutorial step failed: `varn -c \"kill -9 $$\"` — "},
  };
  for (const Case& c : cases) {
    const ShellStep step = run_shell_step(dir.path(), c.script);
    EXPECT_EQ(step.printed, c.printed) << c.script;
    if (c.out) {
      ASSERT_TRUE(step.result) << step.result.error().message;
      EXPECT_EQ(*step.result, *c.out);
    } else {
      ASSERT_FALSE(step.result) << c.script;
      EXPECT_EQ(step.result.error().message, c.error);
    }
  }
  // No step, failed or not, may leave a process id behind, since a later cleanup would kill
  // whatever then bears it.
  EXPECT_FALSE(tutorial_registry().child);
}

TEST(TutorialStepRunner, EnvironmentConfinedToTheSandbox) {
  const ScratchDir dir;
  const ScopedEnv passphrase("VARN_PASSPHRASE", "hunter2");
  const ScopedEnv kept("TUTORIAL_TEST_KEPT", "kept");
  // The form ${NAME-unset} prints "unset" only when the variable is absent, so a passphrase
  // variable that was merely emptied would fail the test. The kept variable shows that the rest of
  // the environment passes through.
  const ShellStep step = run_shell_step(
      dir.path(),
      "echo \"$HOME|$XDG_CONFIG_HOME|${VARN_PASSPHRASE-unset}|$TUTORIAL_TEST_KEPT\"; pwd");
  ASSERT_TRUE(step.result) << step.result.error().message;
  EXPECT_EQ(*step.result, dir.path().string() + "|" + (dir.path() / "config").string() +
                              "|unset|kept\n" + dir.path().string() + "\n");
}

TEST(TutorialStepRunner, StartFailureNamed) {
  const ScratchDir dir;
  const std::vector<std::string> words{"init"};
  const auto result = run_step_program(dir.path() / "no-such-program", dir.path(), dir.path(),
                                       words, [](std::string_view) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "could not run `varn init`: No such file or directory");
  // The field is cleared before the start is tried, so a failed start leaves it empty.
  EXPECT_FALSE(tutorial_registry().child);
}

// The interrupt handler takes the running command out of the registry; the step that comes to
// reap it must say so instead of waiting for a process that is not its own any more.
TEST(TutorialStepRunner, ChildTakenFromTheRegistryIsAFault) {
  const ScratchDir dir;
  TutorialRegistry& registry = tutorial_registry();
  std::optional<pid_t> taken;
  std::thread handler([&] {
    // Looks every 10 ms, up to 500 times or roughly five seconds, while the command sleeps for
    // half a second. The id is thus taken long before the runner comes to reap it.
    for (int i = 0; i < 500 && !taken; ++i) {
      {
        const std::lock_guard lock(registry.lock);
        taken = std::exchange(registry.child, std::nullopt);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const ShellStep step = run_shell_step(dir.path(), "sleep 0.5");
  handler.join();
  ASSERT_TRUE(taken);
  int status = 0;
  // The runner gave up without waiting, so the child is still there to be reaped by the test.
  EXPECT_EQ(::waitpid(*taken, &status, 0), *taken);
  ASSERT_FALSE(step.result);
  EXPECT_EQ(step.result.error().message,
            "`varn -c \"sleep 0.5\"` ran, and then its process was missing from the tutorial's own "
            "registry when it came to be reaped — a fault in the tutorial, not in that step");
}

TEST(TutorialStepRunner, StopKillsTheCommandAndStopsTheRelay) {
  TutorialRegistry& registry = tutorial_registry();
  ProcessSpec spec("/bin/sh");
  spec.arg("-c").arg("sleep 30");
  auto child = start_piped_child(spec);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid;
  TutorialRelayControl control;
  std::future<void> stop = control.stop.get_future();
  std::promise<void> finished;
  control.finished = finished.get_future();
  // No relay runs here. With the finished channel ready beforehand, the stop does not use up its
  // two-second wait.
  finished.set_value();
  const auto started = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(registry.lock);
    registry.child = pid;
    registry.relay = std::move(control);
    stop_registered_work(registry);
    EXPECT_FALSE(registry.child);
    EXPECT_FALSE(registry.relay);
  }
  // Far below the 30 seconds the command would sleep, so passing means it was killed and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A wait of zero only looks: the channel is ready because stop_registered_work sent the stop.
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Killed and waited for: no such child is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(TutorialStepRunner, LocalRelayAnswersOnLoopbackAndStops) {
  const ScratchDir dir;
  std::string printed;
  const auto url = start_local_relay(dir.path(), [&](std::string_view text) { printed += text; });
  ASSERT_TRUE(url) << url.error().message;
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
  const std::string address = url->substr(std::string("http://").size());
  EXPECT_NE(address, "127.0.0.1:0");
  // The echoed command shows the real port but a placeholder for the sandbox path.
  EXPECT_EQ(printed, "    $ varn serve --dir <tmp>/relay --addr " + address + "\n");
  EXPECT_TRUE(net::client_negotiate_default(*url, {}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "relay"));
  TutorialRegistry& registry = tutorial_registry();
  {
    const std::lock_guard lock(registry.lock);
    ASSERT_TRUE(registry.relay);
    // Ends the detached relay's service before the test leaves, as it serves out of this scratch
    // directory.
    stop_registered_work(registry);
    EXPECT_FALSE(registry.relay);
  }
}

}  // namespace
}  // namespace varn::work
