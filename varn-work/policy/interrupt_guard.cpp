/*
 * Swaps the process's handlers for a few terminating signals while a guard lives, and keeps the
 * first signal caught in file-wide state that the handler, the guard and the spawner wrapper
 * share. The constructor saves each old action before installing the handler; the destructor puts
 * the old actions back and raises the caught signal again. In between, the wrapper looks at the
 * shared state before it passes a single spawn on.
 */
#include "varn-work/policy/interrupt_guard.hpp"

#include <signal.h>

namespace varn::work {

namespace {

volatile std::sig_atomic_t interrupt_signal = 0;
volatile std::sig_atomic_t guards_in_force = 0;

void remember_interrupt(int signal) {
  // The first signal wins: SIGINT followed by SIGTERM leaves SIGINT to be raised at the end.
  if (interrupt_signal == 0) interrupt_signal = signal;
  // A step in a group of its own would not hear a signal sent to the program alone, and it may
  // be waiting on nothing but time.
  signal_own_groups(SIGKILL);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  interrupt_signal = 0;
  guards_in_force = guards_in_force + 1;
  struct sigaction remember {};
  remember.sa_handler = remember_interrupt;
  sigemptyset(&remember.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // With a null new action this only reads the current one. If it fails, saved_ stays false and
    // the destructor leaves that signal alone.
    saved_[i] = ::sigaction(kSignals[i], nullptr, &old_[i]) == 0;
    // A signal the program was started ignoring stays ignored.
    if (saved_[i] && old_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &remember, nullptr);
  }
}

InterruptGuard::~InterruptGuard() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (saved_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  guards_in_force = guards_in_force - 1;
  // Must follow the restoring loop: with remember_interrupt still installed, the raise would only
  // be remembered again.
  if (const int signal = interrupt_signal; signal != 0) std::raise(signal);
}

bool InterruptGuard::caught() const {
  return interrupt_signal != 0;
}

bool interrupt_caught() {
  return guards_in_force > 0 && interrupt_signal != 0;
}

CapturedResult InterruptibleSpawner::run_captured(const ProcessSpec& spec) const {
  if (interrupt_caught()) return std::unexpected(SpawnFailure("interrupted"));
  return inner_.run_captured(spec);
}

std::expected<ProcessStatus, SpawnFailure> InterruptibleSpawner::run_inherited(
    const ProcessSpec& spec) const {
  if (interrupt_caught()) return std::unexpected(SpawnFailure("interrupted"));
  return inner_.run_inherited(spec);
}

CapturedResult InterruptibleSpawner::spawn_piped(const ProcessSpec& spec) const {
  if (interrupt_caught()) return std::unexpected(SpawnFailure("interrupted"));
  return inner_.spawn_piped(spec);
}

void InterruptibleSpawner::run_parallel(std::span<const ProcessSpec> specs, std::size_t jobs,
                                        TickDuration tick, const ProgressCallback& progress,
                                        const CompletionCallback& completion) const {
  inner_.run_parallel(specs, jobs, tick, progress, completion);
}

}  // namespace varn::work
