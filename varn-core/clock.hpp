#pragma once
// The one reader of the clock. VARN_CLOCK fixes "now" so that tests and tutorials get
// reproducible times; every caller that needs the time asks here.
//
// Two times come from it. The time a verb records and shows (operation times, authoring times,
// heartbeats) follows VARN_CLOCK in every build. The time sealed content is judged at (whether an
// embargo has opened, an escrowed key is due, a grant has expired) follows it only in the test
// build, which keeps the override as it keeps its crash points: in the build users run, a value
// anyone can put in the environment must not open content early, so there that time is the
// system clock's.

#include <cstdint>

namespace varn::core {

// Whole seconds since the Unix epoch. VARN_CLOCK, when it holds decimal digits with an optional
// leading "+" that fit 64 bits, is returned instead; any other value is ignored without a word.
// A system clock set before the epoch reads 0.
std::uint64_t now_secs();

// Whether this build lets VARN_CLOCK decide when sealed content opens: the test build only.
bool environment_clock_opens();

// The time that opening is judged at, given the build's choice, VARN_CLOCK's value (null when
// it is not set) and the system clock's reading: VARN_CLOCK's value when the build lets it open
// and the value is well formed, else the system clock.
std::uint64_t opening_time(bool environment_opens, const char* environment,
                           std::uint64_t system_secs);

// The time sealed content is judged at now, in this build: opening_time over this process's
// environment and the system clock.
std::uint64_t opening_secs();

// One reading of both times, taken once when a verb's handle opens.
struct VerbClock {
  std::uint64_t recorded = 0;  // now_secs: what the verb records and shows
  std::uint64_t opening = 0;   // opening_secs: what sealed content is judged at

  // One time for both, as a test fixes it.
  static VerbClock fixed(std::uint64_t at) { return {at, at}; }
};
VerbClock read_verb_clock();

}  // namespace varn::core
