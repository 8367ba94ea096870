#pragma once
// A running relay: the store opened over its directory, the sync routes mounted over HTTP with
// their body limit, the listening socket bound, and requests served until the process ends or,
// for a relay run on a thread of its own, until its owner says stop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "varn-net/allowlists.hpp"
#include "varn-net/net_error.hpp"

namespace varn::net {

// Every request body is buffered whole, so this bounds what one request may hold in memory.
inline constexpr std::uint64_t kRelayBodyLimit = 64ull * 1024 * 1024;
inline constexpr std::string_view kBodyLimitText =
    "Failed to buffer the request body: length limit exceeded";
// Requests served at once: one worker each, a worker holding at most one body.
inline constexpr unsigned kRelayWorkers = 64;

struct ServeOptions {
  std::filesystem::path dir;
  std::string addr;  // "host:port", as typed
  Allowlists lists;
  std::string version;
  // Told the bound address once the socket listens (the listening line carries it too).
  std::function<void(std::string_view)> on_listening;
};

// The start-up banner, five lines, {dir} and {addr} as typed.
std::string serve_banner(std::string_view dir, std::string_view addr, const Allowlists& lists);
// What an open relay writes on standard error once its store is open: three lines.
std::string open_relay_warning(std::string_view addr);

// Runs the relay on the calling thread until the process ends.
NetResult<void> serve_relay(const ServeOptions& options);
// The same, until the shutdown future is ready (its promise set or dropped): the relay then stops
// accepting, lets the requests in progress finish and returns.
NetResult<void> serve_relay_thread(const ServeOptions& options, std::future<void> shutdown);

}  // namespace varn::net
