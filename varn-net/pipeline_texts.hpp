#pragma once
// The words of the client pipeline, kept apart from its transport so that every text can be
// checked without a network: the URL a route is called at, the deadline a body earns, the
// reason phrase of a status, a rejection, a transport failure, the request timing line, and the
// scheme rule of the JSON post.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varn-net/host_kind.hpp"
#include "varn-net/routes.hpp"

namespace varn::net {

using Nanos = std::chrono::nanoseconds;

// Every route call's time-out.
inline constexpr Nanos kRouteTimeout = std::chrono::seconds(30);

// A prepared call: the full URL, the route, the kind of host and the call's time-out (30 s; tests
// set it small).
struct RouteCall {
  std::string url;
  Route route = Route::kInfo;
  HostKind kind = HostKind::kRelay;
  Nanos timeout = kRouteTimeout;
};

// The base URL with every trailing "/" removed, then the route's path; nothing else changed.
std::string join_route_url(std::string_view base_url, Route route);

// route_request: the call for a route of that host, with the 30-second time-out.
RouteCall route_request(HostKind kind, std::string_view base_url, Route route);

// T × (⌈U ÷ T⌉ + 1), U the body length capped at 64 MiB divided by 256 KiB in whole seconds;
// exact in nanoseconds. 30 s: under 256 KiB 30 s, to 7.5 MiB 60 s, ... 64 MiB and more 300 s.
Nanos post_deadline(Nanos timeout, std::uint64_t body_length);

// The standard reason phrase of a status code, "<unknown status code>" for one without.
std::string_view status_reason_phrase(int status);

// The message of a non-2xx answer: the relay form, the forge door form (400 on routes 7, 11, 28)
// or the forge form with its advice, each with the 413 or host-behind hint. {body} is the text
// as read (invalid sequences already replaced) and is caged here before it is quoted.
std::string rejection_message(const RouteCall& call, int status, std::string_view body);

// Whether a failure's display text ("http: " and the message) is the forge door's refusal of a
// grant request: nothing of that request was filed, and the forge refuses it again if resent, so
// a caller must not advise sending it again.
bool is_door_refusal(std::string_view display_text);

enum class TransportClass : std::uint8_t {
  kUnreachable,
  kCallerDeadline,
  kAnswerNotBegun,
  kAnswerStalled,
  kTimedOutEarly,
  kCutShort,
  kIncomplete,
};

// What a transport failure had waited for: the caller's deadline, the client's limit before the
// headers, or the client's limit on silence during a body; the limit and how long it waited.
struct WaitRecord {
  enum class Kind : std::uint8_t { kCallerDeadline, kClientHeaders, kClientBody };
  Kind kind = Kind::kClientHeaders;
  Nanos limit{};
  Nanos waited{};
};

// A transport failure as the client reports it, before it is classified.
struct TransportReport {
  // kOverCap: the answer passed what this build reads for the route (a failure of the body).
  enum class Cause : std::uint8_t { kNoConnection, kTimedOut, kBody, kOverCap, kOther };
  Cause cause = Cause::kOther;
  WaitRecord wait;
  std::string error;  // the client's or the read's own text
};

// The class by the rule: no connection, then a time-out by its wait record (early when it waited
// less than the limit), then a failure of the body, else incomplete.
TransportClass classify_transport(const TransportReport& report);

// "{op} failed against {url}: {what} ({error}).\n  {advice}". An answer over the cap is cut
// short too, but says so: asking again brings the same answer. The advice to re-run, which leans
// on the sync verbs resuming, is not given for the runner and job routes.
std::string transport_failure_message(const RouteCall& call, TransportClass klass,
                                      const WaitRecord& wait, std::string_view error,
                                      bool over_cap = false);

// {limit}: seconds in their shortest form ("30", "4.5"); {waited}: seconds with one decimal.
std::string limit_seconds_text(Nanos limit);
std::string waited_seconds_text(Nanos waited);

// The URL as every text shows it: a password in its user part (`user:secret@host`) becomes
// "***", since a remote's URL is echoed in failures, timing lines and reports that end up in
// terminals, logs and bug reports. Everything else is kept, the user name included.
std::string url_for_display(std::string_view url);
// True when the URL's user part carries a password.
bool url_has_password(std::string_view url);
// The refusal of a URL with a password that `verb` would keep in a file (`kept_in`, named as
// its place in the sentence), the URL shown masked.
std::string url_password_refusal(std::string_view verb, std::string_view url,
                                 std::string_view kept_in);
// The password of the URL's user part, when it carries one (possibly empty).
std::optional<std::string_view> url_password(std::string_view url);

// The text after "://" up to the first "/" (the whole URL when there is no such part), as
// url_for_display shows it, caged.
std::string timing_host(std::string_view url);

// The fate of a timed call, which fixes the middle of its line.
struct TimingFate {
  enum class Kind : std::uint8_t { kNoAnswer, kBodyRead, kBodyFailed, kBodyDropped };
  Kind kind = Kind::kNoAnswer;
  int status = 0;              // when there was an answer
  std::string error;           // kNoAnswer and kBodyFailed
  Nanos before_headers{};      // kNoAnswer: sending to the failure; else sending to headers
  Nanos body{};                // from the headers to the end or the failure of the body
  std::uint64_t received = 0;  // bytes of body received (read so far when dropped)
  bool received_known = true;  // kBodyFailed: whether the reader knows how many arrived
  std::optional<std::uint64_t> declared;  // the length the answer declared, if any
};

// "varn-net: #{n} {METHOD} {path} -> {status} {timing}; sent {sent}B, answer {size}; host
// {host}; t+{t}ms" (no newline).
std::string client_timing_line(std::uint64_t number, Route route, const TimingFate& fate,
                               std::uint64_t sent, std::string_view url, std::uint64_t sent_at_ms);

// post_json's URL rule: trimmed; empty refused as "Empty"; "https" accepted; "http" only to
// "127.0.0.1:" or "127.0.0.1/"; else "NotHttps". The refusal text is "refusing to post telemetry
// to {url}: {reason}" with the URL as given.
enum class EndpointRefusal : std::uint8_t { kNotHttps, kEmpty };
std::optional<EndpointRefusal> json_post_url_refusal(std::string_view url);
// "NotHttps" or "Empty".
std::string_view endpoint_refusal_name(EndpointRefusal refusal);
std::optional<std::string> json_post_refusal(std::string_view url);

}  // namespace varn::net
