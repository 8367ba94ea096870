/*
 * Reads VARN_CLOCK and the system clock and derives both of a verb's times from them. The choice
 * of source for opening sits in opening_time, which takes its inputs as arguments and so can be
 * tested for either build.
 */
#include "varn-core/clock.hpp"

#include <chrono>
#include <cstdlib>

#include "varn-codec/plain_text.hpp"

namespace varn::core {

namespace {

std::uint64_t system_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count cast to unsigned would become a time in the far future.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

std::uint64_t now_secs() {
  if (const char* fixed = std::getenv("VARN_CLOCK")) {
    if (const auto value = codec::parse_plus_decimal_u64(fixed)) return *value;
  }
  return system_secs();
}

bool environment_clock_opens() {
#if defined(VARN_CRASH_POINTS)
  return true;
#else
  return false;
#endif
}

std::uint64_t opening_time(bool environment_opens, const char* environment,
                           std::uint64_t system_secs) {
  if (environment_opens && environment != nullptr) {
    if (const auto value = codec::parse_plus_decimal_u64(environment)) return *value;
  }
  return system_secs;
}

std::uint64_t opening_secs() {
  return opening_time(environment_clock_opens(), std::getenv("VARN_CLOCK"), system_secs());
}

VerbClock read_verb_clock() {
  // Each member reads the system clock separately, so without an override the two can differ.
  return VerbClock{now_secs(), opening_secs()};
}

}  // namespace varn::core
