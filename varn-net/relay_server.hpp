#pragma once
// A running relay: the store opened over its directory, the sync and grant routes mounted over HTTP
// with their body limit, the listening socket bound, and requests served until the process ends or,
// for a relay run on a thread of its own, until its owner says stop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-net/allowlists.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/routes.hpp"
#include "varn-net/sync_routes.hpp"

namespace varn::net {

// Every request body is buffered whole, so this bounds what one request may hold in memory.
inline constexpr std::uint64_t kRelayBodyLimit = 64ull * 1024 * 1024;
inline constexpr std::string_view kBodyLimitText =
    "Failed to buffer the request body: length limit exceeded";
// Requests served at once: one worker each, a worker holding at most one body.
inline constexpr unsigned kRelayWorkers = 64;
// Blocks from this size up are mapped each for itself and returned to the system when freed.
inline constexpr int kRelayMappedBlock = 1 << 20;

struct ServeOptions {
  std::filesystem::path dir;
  std::string addr;  // "host:port", as typed
  Allowlists lists;
  std::string version;
  // Told the bound address once the socket listens (the listening line carries it too).
  std::function<void(std::string_view)> on_listening;
};

// What the relay answers a request, headers apart from the content type included. The HTTP server
// only carries requests to the functions below and these answers back, so the relay's answers can
// be had without a socket.
struct RoutedAnswer {
  RelayAnswer answer;
  std::string allow;   // the Allow header of a 405: the route's one method
  bool close = false;  // the connection ends after the answer (a body not read whole)
  bool operator==(const RoutedAnswer&) const = default;
};

// Why a path no route has is refused: a URL that names a repository under a relay (as a forge's
// does) reaches no route, and the reason says where a relay's routes are.
inline constexpr std::string_view kNoRouteText =
    "this relay has no route at that path: a relay serves one repository, at its root, so its URL "
    "is the scheme, host and port alone (http://host:port), with no path after them";

// The mounted route a request goes to by its path and method (HEAD asks what GET does), or the
// router's refusal: 404 for a path no mounted route has, with kNoRouteText, and 405 naming the
// method for a mounted path asked another way, with no body.
std::expected<Route, RoutedAnswer> relay_route(std::string_view method, std::string_view path);

// The Content-Length a request declares, when it declares one as a decimal number; a number too
// large for 64 bits reads as the largest.
std::optional<std::uint64_t> declared_body_length(const std::optional<std::string>& content_length);

// Collects one request body as it arrives, counting its bytes whatever the framing or content
// type: past the body limit it keeps nothing more.
class RelayBodyReader {
 public:
  // Room for a body of the declared length, taken once instead of grown piece by piece (growth
  // holds the old copy and the new at once). A length past the limit reserves nothing.
  void expect(std::uint64_t declared);
  // False once the body has passed the limit: the sender is told to stop.
  bool take(std::string_view piece);
  bool too_large() const { return too_large_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  bool too_large_ = false;
};

// The answer to a request on a mounted route once its body has been read: 413 past the limit,
// 400 when the body stopped short of its framing (`read_whole` false), else the route's handler.
RoutedAnswer answer_routed(Route route, RelayState& state, const RelayBodyReader& body,
                           bool read_whole);

// One request from its method, path (without the query) and body pieces to the answer, as the
// server answers it. A request framed with neither a length nor chunks carries no body.
RoutedAnswer answer_relay_request(RelayState& state, std::string_view method, std::string_view path,
                                  bool framed, std::span<const std::string_view> pieces);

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
