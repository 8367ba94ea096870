#pragma once
// The one client pipeline every conversation with a relay, a forge or a runner endpoint goes
// through: a prepared call is sent by the cached HTTP client of its deadline, only a 2xx status
// is an answer, an answer's body is read up to the cap of what it is, every failure gets the one
// text of its kind (pipeline_texts.hpp), and with VARN_NET_TIMING=1 each call writes one line.
// Nothing is retried here.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varn-codec/wire.hpp"
#include "varn-net/answer_body.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"

namespace varn::net {

// What an answer's body is, which bounds how much of it the client reads: a JSON record 4 MiB,
// an address or grant list 256 MiB, a sync bundle 4 GiB. A list's or a bundle's body is staged
// on disk as it arrives (answer_body.hpp), never gathered in memory. A rejection's body is read to
// 64 KiB whatever the kind, the rest dropped. A declared length over the cap fails before any byte
// is read; past the cap the call fails as cut short ("the answer passed {cap} bytes, the most this
// build reads for {path}").
enum class AnswerKind : std::uint8_t { kJson, kList, kBundle };
std::uint64_t answer_cap(AnswerKind kind);
inline constexpr std::uint64_t kRejectionBodyCap = 64 * 1024;

// One HTTP client per total time-out, shared by every call with that deadline (connections and
// name look-ups are reused between them).
class HttpClient;
std::shared_ptr<HttpClient> build_http_client(Nanos total_timeout);
// How many clients the cache holds (tests: at most ten serve the route calls).
std::size_t http_client_cache_size();

// An answer whose headers have arrived. Its body is read by read_route_body; an answer dropped
// before that writes its timing line as "body not read to its end". Move-only.
class RouteAnswer {
 public:
  struct State;
  explicit RouteAnswer(std::unique_ptr<State> state);
  RouteAnswer(RouteAnswer&&) noexcept;
  RouteAnswer& operator=(RouteAnswer&&) noexcept;
  ~RouteAnswer();
  int status() const;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// POSTs the body unchanged (no content type, no header of its own) with the client of the body's
// deadline. A transport failure is the route's `Http` error. With a caller deadline, that deadline
// bounds the whole exchange, so a host that trickles its answer cannot hold the caller past it;
// with a speed floor instead, the exchange's deadline grows with the bytes that arrived. A
// caller's cap may only lower the kind's.
NetResult<RouteAnswer> send_route_request(const RouteCall& call, codec::ByteView body,
                                          AnswerKind kind,
                                          std::optional<Nanos> caller_deadline = std::nullopt,
                                          std::uint64_t floor_bytes_per_second = 0,
                                          std::optional<std::uint64_t> caller_cap = std::nullopt);

// Passes a 2xx answer; any other status becomes the route's rejection (its body, up to 64 KiB,
// read as text).
NetResult<RouteAnswer> check_route_status(RouteAnswer answer, const RouteCall& call);

// The body of an answer whose status is not 2xx, as text (invalid sequences replaced): what
// was read of it, up to 64 KiB; empty when it could not be read.
std::string read_error_body(RouteAnswer& answer);

// The whole body, or the route's transport failure (a cap passed included). A staged body stays
// in its file, mapped; the second form copies it into memory, for the small records read whole.
NetResult<AnswerBody> read_route_answer(RouteAnswer& answer, const RouteCall& call);
NetResult<codec::Bytes> read_route_body(RouteAnswer& answer, const RouteCall& call);

// Send, check, read no body.
NetResult<void> post_route_checked(const RouteCall& call, codec::ByteView body);

// Send, check, read. A host that cannot be reached in time (unreachable or any time-out) is
// `Unreachable`; every other failure `Failed`; both carry the `NetError` display text. With a
// caller deadline, that deadline bounds the whole exchange, so a host that trickles its answer
// cannot hold the caller past it.
struct PostUnreachable {
  std::string text;
};
struct PostFailed {
  std::string text;
};
using PostOutcome = std::variant<PostUnreachable, PostFailed, AnswerBody>;
PostOutcome post_route_bytes(const RouteCall& call, codec::ByteView body, AnswerKind kind,
                             std::optional<Nanos> caller_deadline = std::nullopt);

// Send only, keeping a transport failure's class and wait record for the caller.
struct RouteFailure {
  NetError error;
  std::optional<TransportClass> transport;
  std::optional<WaitRecord> wait;
};
std::expected<RouteAnswer, RouteFailure> post_route_json(const RouteCall& call,
                                                         codec::ByteView body);

// GET (route 0 only), status check and body (a JSON record). With a caller time-out the
// 30-second client is used and that deadline bounds the whole exchange.
NetResult<codec::Bytes> get_route(const RouteCall& call, std::optional<Nanos> caller_timeout);

// The telemetry sender's post: refused by json_post_refusal's rule, else a fresh client (never a
// cached one) with the given total time-out POSTs the document with "content-type:
// application/json"; the status is not looked at.
struct JsonPostAnswer {
  int status = 0;
  codec::Bytes body;
};
std::expected<JsonPostAnswer, std::string> post_json(std::string_view url,
                                                     std::string_view document, Nanos timeout);

}  // namespace varn::net
