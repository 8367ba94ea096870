#pragma once
// The network timing log: one switch read once per process from VARN_NET_TIMING, one base instant
// every timed line counts from (the client's calls and the relay's requests alike), and the two
// lines the relay writes for each request it serves.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "varn-net/host_kind.hpp"

namespace varn::net {

using TimingClock = std::chrono::steady_clock;

// The switch's rule: on exactly when the variable's value is "1" ("true", "01", unset: off).
bool timing_switch_from(const char* value);
// The switch, read from the environment the first time any thread asks.
bool net_timing_enabled();
// The instant taken the first time any thread asks; every t+ counts from it.
TimingClock::time_point timing_base_instant();
// Whole milliseconds from the base instant to the given one (0 for an instant before it).
std::uint64_t timing_offset_ms(TimingClock::time_point at);

// A request target as the log shows it: the query dropped, "/" for an empty path, and control
// characters shown as their visible symbols, since a percent-decoded path is the caller's text
// and must not write lines of its own into the operator's log.
std::string request_log_path(std::string_view target);

// "varn-net: {kind} {label} received {METHOD} {path}; t+{ms}ms".
std::string relay_received_line(HostKind kind, std::string_view label, std::string_view method,
                                std::string_view target, std::uint64_t received_ms);
// "varn-net: {kind} {label} answered {METHOD} {path} with {status} in {elapsed}ms; received
// t+{ms}ms", the elapsed time with one decimal.
std::string relay_answered_line(HostKind kind, std::string_view label, std::string_view method,
                                std::string_view target, int status, TimingClock::duration elapsed,
                                std::uint64_t received_ms);

}  // namespace varn::net
