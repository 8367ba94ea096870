/*
 * Runs the tutorial's commands as child processes and its relay on a detached thread, and ends
 * both when a signal arrives. The registry and its lock tie the parts together: a command's
 * process id or the relay's control is recorded under the same lock that covers its start, so
 * cleanup finds whatever is running. A command's two streams are read to their end before the
 * process is waited for. The sandbox root must be set and the interrupt armed before other threads
 * start, because those threads inherit the signal mask.
 */
#include "varn-work/tutorial/step_runner.hpp"

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "varn-codec/invariant.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-net/client_version.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-net/relay_server.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/pipeline/step_output.hpp"
#include "varn-work/policy/spawn.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

constexpr int kRelayProbes = 100;
constexpr std::chrono::milliseconds kRelayProbePause{50};
constexpr std::chrono::seconds kRelayStopWait{2};

// Written once before the interrupt thread starts, only read afterwards.
fs::path g_tutorial_root;
std::atomic<bool> g_tutorial_root_set{false};
// Written once before the interrupt thread starts, only read afterwards.
sigset_t g_interrupt_signals;
std::atomic<bool> g_interrupt_armed{false};
// Set by the interrupt thread the moment its wait returns.
std::atomic<bool> g_interrupt_taken{false};

// The returned thread is still joinable, so the caller must join or detach it before it is
// destroyed. Forwarding the body lets it carry move-only captures such as promises and pipe
// handles. A thread that cannot start is reported as a broken invariant, not as a step's error.
template <typename Body>
std::thread start_tutorial_thread(const char* what, Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    invariant_broken(fmt::format("could not start the tutorial's {} thread: {}", what, e.what()));
  }
}

// What the relay's thread tells the tutorial once: the address it listens on, or why it ended
// before it listened.
struct RelayStartNotice {
  std::promise<std::expected<std::string, std::string>> address;
  bool told = false;  // touched on the relay's thread only
};

// Takes everything by value because the thread is detached and outlives the call that started it.
// It reports the address at most once, serves until told to stop, and gives up the finished sender
// last, so a waiter sees the end only after serving is over.
void relay_thread_main(net::ServeOptions options, std::future<void> stop,
                       std::promise<void> finished, std::shared_ptr<RelayStartNotice> notice) {
  options.on_listening = [notice](std::string_view at) {
    notice->told = true;
    notice->address.set_value(std::string(at));
  };
  auto served = net::serve_relay_thread(options, std::move(stop));
  // start_local_relay holds the notice too, so a relay that ended silently would not break the
  // promise, and the wait for the address would last forever. This branch makes sure that an early
  // end is reported as well.
  if (!notice->told) {
    notice->address.set_value(
        std::unexpected(served ? std::string("the relay ended before it listened")
                               : net::net_error_display(served.error())));
  }
  // Dropping the finished sender is what tells the receiver that the relay has ended.
  { const std::promise<void> ended = std::move(finished); }
}

std::optional<unsigned> relay_port_of(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is not a digit without calling it an error, so
  // the end pointer has to be compared as well.
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  return port;
}

}  // namespace

TutorialRegistry& tutorial_registry() {
  // Never destroyed: the interrupt thread may still reach for it while the program ends.
  static TutorialRegistry* const registry = new TutorialRegistry();
  return *registry;
}

// Each field is emptied before its work is stopped, so a second call finds nothing to do and no
// process id is killed or waited for twice.
void stop_registered_work(TutorialRegistry& registry) {
  if (const std::optional<pid_t> child = std::exchange(registry.child, std::nullopt)) {
    kill_started_child(*child);
    (void)wait_started_child(*child);
  }
  if (std::optional<TutorialRelayControl> relay = std::exchange(registry.relay, std::nullopt)) {
    try {
      relay->stop.set_value();
    } catch (const std::future_error&) {
      // Already told: the wait below still applies.
    }
    // A default-made future has no shared state and must not be waited on. The wait also ends when
    // the sender is merely dropped without a value, which is how the relay's thread signals its
    // end; wait_for does not throw in that case, as get would.
    if (relay->finished.valid()) (void)relay->finished.wait_for(kRelayStopWait);
  }
}

CliError step_ran_then_error(std::string_view shown, std::string_view detail) {
  return cli_error(fmt::format("`varn {}` ran, and then {}", shown, detail));
}

std::expected<std::string, CliError> run_step_command(const fs::path& root, std::string_view label,
                                                      const fs::path& cwd,
                                                      std::span<const std::string> words,
                                                      const TutorialPrint& print) {
  const std::string shown = shown_command(words);
  print(step_echo_line(label, shown));
  std::error_code error;
  // The link names the executable now running, so the steps use this same program whatever PATH
  // holds.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(
        cli_error(fmt::format("could not locate the varn binary: {}", error.message())));
  }
  return run_step_program(program, root, cwd, words, print);
}

// Starts the child and records it, drains both streams, then takes the id back out of the registry
// and waits for the process. The output is returned as the child wrote it; only the printed copy
// is indented.
std::expected<std::string, CliError> run_step_program(const fs::path& program, const fs::path& root,
                                                      const fs::path& cwd,
                                                      std::span<const std::string> words,
                                                      const TutorialPrint& print) {
  const std::string shown = shown_command(words);
  ProcessSpec spec(program.string());
  spec.args.assign(words.begin(), words.end());
  spec.current_dir(cwd);
  spec.env_var("XDG_CONFIG_HOME", (root / "config").string());
  spec.env_var("HOME", root.string());
  spec.drop_env_prefix("VARN_PASSPHRASE");

  TutorialRegistry& registry = tutorial_registry();
  StartedChild started;
  {
    // Held across both the start and the recording. An interrupt therefore either comes first and
    // keeps the child from starting, or comes later and finds its id in the registry.
    const std::lock_guard lock(registry.lock);
    registry.child.reset();
    auto child = start_piped_child(spec);
    if (!child) {
      return std::unexpected(
          cli_error(fmt::format("could not run `varn {}`: {}", shown, child.error())));
    }
    started = std::move(*child);
    registry.child = started.pid;
  }

  std::vector<std::uint8_t> err_bytes;
  // Standard error is read on a second thread while this one reads standard output. Reading them
  // in turn could hang: a child that fills one pipe blocks until someone empties it, and the other
  // pipe would never reach its end.
  std::thread err_reader = start_tutorial_thread(
      "standard error reader", [&err_bytes, handle = std::move(started.err)]() mutable {
        err_bytes = drain_step_stderr(std::move(handle));
      });
  const std::vector<std::uint8_t> out_bytes = read_handle_to_end(std::move(started.out));
  // The reader writes err_bytes without a lock, so the buffer may be touched here only after the
  // join.
  err_reader.join();

  std::expected<ProcessStatus, SpawnFailure> status;
  {
    // The lock stays held through the wait, so the interrupt's cleanup cannot kill an id that has
    // already been reaped and perhaps given to another process. If cleanup got the lock first,
    // this line blocks until the process exits.
    const std::lock_guard lock(registry.lock);
    const std::optional<pid_t> child = std::exchange(registry.child, std::nullopt);
    if (!child) {
      return std::unexpected(step_ran_then_error(
          shown,
          "its process was missing from the tutorial's own registry when it came to be reaped — a "
          "fault in the tutorial, not in that step"));
    }
    status = wait_started_child(*child);
  }
  if (!status) {
    return std::unexpected(
        step_ran_then_error(shown, fmt::format("could not be waited on: {}", status.error())));
  }

  std::string out = lossy_utf8(out_bytes);
  // Shown before the exit code is checked, so a failing command's partial output still appears
  // above its error.
  print(indented_step_lines(out));
  if (status->code != 0) {
    const std::string err = lossy_utf8(err_bytes);
    return std::unexpected(cli_error(
        fmt::format("tutorial step failed: `varn {}` — {}", shown, codec::trim_white_space(err))));
  }
  return out;
}

std::expected<std::string, CliError> start_local_relay(const fs::path& root,
                                                       const TutorialPrint& print) {
  net::ServeOptions options;
  options.dir = root / "relay";
  // The system picks the port as the relay binds it, so nothing else can take it in between.
  options.addr = "127.0.0.1:0";
  options.version = std::string(net::kVersion);

  auto notice = std::make_shared<RelayStartNotice>();
  std::future<std::expected<std::string, std::string>> bound = notice->address.get_future();
  TutorialRegistry& registry = tutorial_registry();
  {
    const std::lock_guard lock(registry.lock);
    registry.relay.reset();
    TutorialRelayControl control;
    std::future<void> stop = control.stop.get_future();
    std::promise<void> finished;
    control.finished = finished.get_future();
    // The thread is started while the lock is held, so cleanup cannot run between the start and
    // the recording of the control that stops it.
    start_tutorial_thread("relay", [options = std::move(options), stop = std::move(stop),
                                    finished = std::move(finished), notice]() mutable {
      relay_thread_main(std::move(options), std::move(stop), std::move(finished),
                        std::move(notice));
    }).detach();
    registry.relay = std::move(control);
  }

  // Waits outside the lock, so an interrupt can still stop the relay while it is starting.
  const std::expected<std::string, std::string> address = bound.get();
  if (!address) {
    return std::unexpected(
        cli_error(fmt::format("could not find a free port: {}", address.error())));
  }
  // Only the check matters here: the URL is built from the whole address and the parsed port is
  // dropped.
  if (!relay_port_of(*address)) {
    return std::unexpected(
        cli_error(fmt::format("could not read the bound port: {}",
                              fmt::format("the relay reported the address '{}'", *address))));
  }
  const std::string url = fmt::format("http://{}", *address);
  print(fmt::format("    $ varn serve --dir <tmp>/relay --addr {}\n", *address));
  for (int probe = 1; probe <= kRelayProbes; ++probe) {
    if (net::client_negotiate_default(url, {})) return url;
    if (probe < kRelayProbes) std::this_thread::sleep_for(kRelayProbePause);
  }
  return std::unexpected(cli_error(fmt::format("the local relay never came up on {}", url)));
}

void set_tutorial_root(const fs::path& root) {
  // The first root wins and later calls change nothing, so the path is never rewritten while the
  // interrupt thread may be reading it.
  if (g_tutorial_root_set.load(std::memory_order_acquire)) return;
  g_tutorial_root = root;
  g_tutorial_root_set.store(true, std::memory_order_release);
}

std::expected<void, std::string> arm_tutorial_interrupt() {
  sigset_t held;
  sigemptyset(&held);
  // A closed terminal or a kill ends the run as Ctrl-C does: the sandbox holds keys and a
  // decrypted file.
  for (const int taken : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) sigaddset(&held, taken);
  sigset_t before;
  // Held first, so every thread started from here on (the handler's own, the relay's, the
  // readers') inherits the hold and only the handler's wait takes the interrupt.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &held, &before); rc != 0)
    return std::unexpected(std::string(std::strerror(rc)));
  g_interrupt_signals = held;
  // Stored after the signal set is written, so a thread that sees the flag may also read the set.
  g_interrupt_armed.store(true, std::memory_order_release);
  try {
    // Captures the set by value because this function returns while the thread is still waiting.
    std::thread([held] {
      int signal = 0;
      // sigwait returns an error number on failure, so a nonzero result means no signal was taken
      // and the wait starts again.
      while (::sigwait(&held, &signal) != 0) {
      }
      g_interrupt_taken.store(true, std::memory_order_release);
      interrupt_cleanup(signal);
    }).detach();
  } catch (const std::system_error& e) {
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Cleared so that defer_to_an_arrived_interrupt does not park its caller for a handler that
    // never started.
    g_interrupt_armed.store(false, std::memory_order_release);
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void interrupt_cleanup(int signal) {
  TutorialRegistry& registry = tutorial_registry();
  // Never released: the process ends below, and nothing may start or reap a command meanwhile.
  registry.lock.lock();
  stop_registered_work(registry);
  if (g_tutorial_root_set.load(std::memory_order_acquire)) {
    const std::string message = remove_tree_with_retries(g_tutorial_root);
    (void)write_stdout_text(message + "\n");
  }
  // Ends at once without running static destructors or exit handlers, which could clash with
  // threads still blocked on the registry's lock. A hang-up, signal 1, gives status 129.
  std::_Exit(128 + signal);
}

void defer_to_an_arrived_interrupt() {
  if (!g_interrupt_armed.load(std::memory_order_acquire)) return;
  // The signals are blocked in this thread, so one that has arrived but not been taken shows up as
  // pending. One already taken has left that set, and only the flag tells of it.
  const auto arrived = [] {
    if (g_interrupt_taken.load(std::memory_order_acquire)) return true;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (const int taken : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
      if (sigismember(&g_interrupt_signals, taken) == 1 && sigismember(&pending, taken) == 1)
        return true;
    }
    return false;
  };
  // A second look after a pause covers a signal the interrupt thread has just taken off the
  // pending set but not yet marked.
  bool seen = arrived();
  if (!seen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = arrived();
  }
  if (!seen) return;
  // The interrupt thread removes the sandbox and ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace varn::work
