#pragma once
// Running the tutorial's demo commands and its local relay so that Ctrl-C can end them: every
// command is a child process of the program itself, confined to the sandbox and recorded in one
// registry while it runs; the relay runs on a thread of its own; the interrupt handler, on a
// thread of its own too, takes the registry's lock for good, ends both, removes the sandbox and
// ends the process with status 128 + the signal (130 for Ctrl-C).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/tutorial/sandbox.hpp"

namespace varn::work {

// The sending end of the relay's stop channel and the receiving end of its finished channel.
struct TutorialRelayControl {
  std::promise<void> stop;
  std::future<void> finished;
};

// What runs now on the tutorial's behalf: at most one demo command and the relay.
struct TutorialRegistry {
  std::mutex lock;
  std::optional<pid_t> child;
  std::optional<TutorialRelayControl> relay;
};
TutorialRegistry& tutorial_registry();

// Called with the registry's lock held: kills and waits for the running command, then tells the
// relay to stop and waits at most two seconds for it; both fields end empty.
void stop_registered_work(TutorialRegistry& registry);

// The error of a command whose end could not be had: "`varn {shown}` ran, and then {detail}".
CliError step_ran_then_error(std::string_view shown, std::string_view detail);

// Echoes the command, runs the program's own executable with `words` in `cwd` (standard input at
// its end, HOME the root, XDG_CONFIG_HOME the root's `config`, no VARN_PASSPHRASE), shows its
// standard output indented, and returns that output; a non-zero exit fails with its standard
// error.
std::expected<std::string, CliError> run_step_command(const std::filesystem::path& root,
                                                      std::string_view label,
                                                      const std::filesystem::path& cwd,
                                                      std::span<const std::string> words,
                                                      const TutorialPrint& print);
// What run_step_command does once it has echoed the command and found its own executable.
std::expected<std::string, CliError> run_step_program(const std::filesystem::path& program,
                                                      const std::filesystem::path& root,
                                                      const std::filesystem::path& cwd,
                                                      std::span<const std::string> words,
                                                      const TutorialPrint& print);

// Starts the relay over the root's `relay` directory on 127.0.0.1 at a port the system picks,
// shows the command that would run it, records its control in the registry and waits until it
// answers; returns its URL.
std::expected<std::string, CliError> start_local_relay(const std::filesystem::path& root,
                                                       const TutorialPrint& print);

// The root the interrupt handler removes; set once, before the handler is armed.
void set_tutorial_root(const std::filesystem::path& root);
// Starts the thread that runs interrupt_cleanup on Ctrl-C (and on a hang-up, a termination or a
// quit signal), with those signals held off every other thread of the program from here on; the
// reason when that cannot be done.
std::expected<void, std::string> arm_tutorial_interrupt();
// The handler's body for the signal taken: never returns, ending the process with 128 + signal.
[[noreturn]] void interrupt_cleanup(int signal);
// Called when a prompt's input ends: a closed terminal (or a script that signals and then exits)
// ends the input and interrupts at once, and then the interrupt decides how the run ends. Never
// returns once an interrupt has arrived; returns at once when none has.
void defer_to_an_arrived_interrupt();

}  // namespace varn::work
