#pragma once
// While plaintext stands in a scratch tree and children run over it, interrupt, quit, hang-up and
// termination are caught and remembered instead of ending the program there: children leading a
// group of their own are ended at once, those sharing the program's group get the signal as they
// would have anyway, the tree is removed on the way out, and the program then ends by the first
// signal caught, as it would have without the tree.

#include <array>
#include <csignal>
#include <span>

#include "varn-work/policy/spawn.hpp"

namespace varn::work {

class InterruptGuard {
 public:
  InterruptGuard();
  // Meant to run after the scratch tree (declared later) is gone.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  bool caught() const;

 private:
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  std::array<struct sigaction, kSignals.size()> old_{};
  std::array<bool, kSignals.size()> saved_{};
};

// Whether a guard in force has caught a signal; false while none is in force.
bool interrupt_caught();

// Once an interrupt has been caught, no further child starts: each reads as one that could not be
// started, and the guard then ends the run.
class InterruptibleSpawner : public Spawner {
 public:
  explicit InterruptibleSpawner(const Spawner& inner) : inner_(inner) {}
  CapturedResult run_captured(const ProcessSpec& spec) const override;
  std::expected<ProcessStatus, SpawnFailure> run_inherited(const ProcessSpec& spec) const override;
  CapturedResult spawn_piped(const ProcessSpec& spec) const override;
  void run_parallel(std::span<const ProcessSpec> specs, std::size_t jobs, TickDuration tick,
                    const ProgressCallback& progress,
                    const CompletionCallback& completion) const override;

 private:
  const Spawner& inner_;
};

}  // namespace varn::work
