/*
 * Words the client side of a route call: the URL and deadline that go out, and the message or
 * timing line that comes back. A refusal by status goes to rejection_message, which picks its form
 * by host kind, status and route. A transport failure is first sorted by classify_transport and
 * then worded by transport_failure_message. The functions keep no state between calls, so order
 * matters only where one's result feeds the next. Host bodies and transport error texts pass
 * through codec::cage_control_chars before they enter a message, and the failure messages show a
 * URL through url_for_display, which stars its password.
 */
#include "varn-net/pipeline_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-net/net_error.hpp"

namespace varn::net {

namespace {

using namespace std::string_view_literals;

constexpr std::uint64_t kDeadlineKiB = 1024;
constexpr std::uint64_t kDeadlineMiB = 1024 * kDeadlineKiB;

// The standard reason phrases; libcurl reports the status line's own words, which a host chooses,
// so the message names the code's registered phrase instead.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Has no full stop of its own: transport_failure_message adds ". " before the sentence that
// follows.
constexpr std::string_view kRerunAdvice =
    "re-run the command — this is a transport failure, not a protocol one, and varn's sync verbs "
    "resume rather than duplicate";

std::string rejection_status_text(int status) {
  return fmt::format("{} {}", status, status_reason_phrase(status));
}

// The hint starts with its own line break and indent, or is empty, so callers append it as it is.
// The 413 test comes first: such an answer gets the size hint whatever its body says.
std::string rejection_hint(HostKind kind, int status, std::string_view body) {
  if (status == 413) {
    const auto word = host_kind_word(kind);
    return fmt::format(
        "\n  the {}'s body limit is smaller than this bundle — upgrade the {} (a pre-#309 build "
        "caps at 2 MiB), or a single object exceeds its limit",
        word, word);
  }
  // Found by wording alone, under any other status, so the hint depends on the host using exactly
  // this phrase.
  if (body.find("unsupported format version") != std::string_view::npos) {
    return "\n  this host is behind on varn's format version and could not read what this build "
           "wrote — your own repo is untouched. The stale side is the host, not this build (a "
           "client always writes the current format), so this is NOT \"upgrade varn\" and, "
           "unless you run this host, not yours to fix.\n  if you operate this host: redeploy it "
           "with a varn build that reads the format this client writes, or newer";
  }
  return {};
}

// The door form's opening words, which is_door_refusal looks for.
constexpr std::string_view kDoorRefusalOpening = "the forge's door at ";

// The routes whose 400 gets the door form in rejection_message; at other statuses they are worded
// like any forge route.
bool is_door_route(Route route) {
  return route == Route::kGrant || route == Route::kGrantsDeposit ||
         route == Route::kRunnersDeposit;
}

// Drops one leading "bad request:" so the message does not say it twice: "bad request: stale
// grant" gives "its reason: stale grant", and the prefix alone gives "it gave no reason". The
// second trim takes the space left after the prefix.
std::string door_reason(std::string_view body) {
  std::string_view text = codec::trim_white_space(body);
  constexpr std::string_view kPrefix = "bad request:";
  if (text.starts_with(kPrefix)) text = codec::trim_white_space(text.substr(kPrefix.size()));
  if (text.empty()) return "it gave no reason";
  return "its reason: " + codec::cage_control_chars(text);
}

// Chosen by status alone, exact codes before the 5xx range. The views point at string literals, so
// they stay valid for the whole run.
std::string_view forge_advice(int status) {
  switch (status) {
    case 400:
      return "the forge could not read the body this request sent, so the two ends disagree "
             "about the message — compare format versions with `varn remote info <name>`";
    case 401:
      return "the forge could not verify this request's signature — every forge endpoint is "
             "envelope-authenticated, so check you are signing with a varn identity and that "
             "this host is a forge (`varn remote info <name>`)";
    case 403:
      return "the forge verified your key and does not admit it: its door is a custody list, "
             "not a capacity gate, so this is a decision rather than a limit. `varn remote info "
             "<name>` lists the keys it accepts; its operator adds yours";
    case 404:
      return "the forge serves nothing at that URL — check the remote's base URL names the repo "
             "(`.../k/<owner>/<repo>`), since a forge is multi-tenant and the namespace is part "
             "of the address, and `varn remote info <name>` says whether that host is a forge at "
             "all";
    case 409:
      return "the forge's `ref` moved under this request — re-read it and re-carry (`varn push` "
             "does this for you)";
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return "the forge failed serving this request, so nothing here is yours to fix — re-run "
           "once, and if it repeats it is the forge's log that has the answer";
  }
  // What is left, such as 413 or 429, gets only what the status proves: a host answered.
  return "the forge answered, so this is not a transport failure — `varn remote info <name>` "
         "reports what that host is and what it admits";
}

// One decimal of a millisecond: 1,234,567 ns gives "1.2".
std::string timing_millis_text(Nanos d) {
  return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count());
}

// An unknown length is "?B", kept apart from a known empty one, "0B".
std::string timing_bytes_text(std::optional<std::uint64_t> n) {
  return n ? fmt::format("{}B", *n) : std::string("?B");
}

}  // namespace

// A base ending in slashes gives the same URL as one without them. The route's path is always the
// end of the result, which rejection_message relies on to get the base back.
std::string join_route_url(std::string_view base_url, Route route) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += route_path(route);
  return url;
}

RouteCall route_request(HostKind kind, std::string_view base_url, Route route) {
  return RouteCall{join_route_url(base_url, route), route, kind, kRouteTimeout};
}

// Allows a second for each whole 256 KiB of body, rounds that up to whole timeouts and adds one
// timeout for the answer. With 30 s and 10 MiB, the allowance is 40 s, which takes 2 steps, so the
// deadline is 90 s. A body under 256 KiB gets the plain timeout.
Nanos post_deadline(Nanos timeout, std::uint64_t body_length) {
  // Bodies over 64 MiB count as 64 MiB, so the allowance stops growing at 256 s; with a 30 s
  // timeout the longest deadline is 300 s.
  const std::uint64_t capped = std::min<std::uint64_t>(body_length, 64 * kDeadlineMiB);
  const auto u = std::chrono::duration_cast<Nanos>(
      std::chrono::seconds(static_cast<std::int64_t>(capped / (256 * kDeadlineKiB))));
  // Must come before the division below, which a zero timeout would break; a negative one is
  // handed back unchanged too.
  if (timeout <= Nanos::zero()) return timeout;
  // Division rounded up: 40 s over 30 s gives 2, and an allowance of zero gives 0.
  const std::int64_t steps = (u.count() + timeout.count() - 1) / timeout.count();
  return timeout * (steps + 1);
}

std::string_view status_reason_phrase(int status) {
  const auto* const last = std::end(kReasonPhrases);
  // A binary search, so the table must stay in ascending order of code; a row out of place could
  // be missed.
  const auto* const it =
      std::lower_bound(std::begin(kReasonPhrases), last, status,
                       [](const auto& row, int code) { return row.first < code; });
  // The search stops at the first code not below the status: 306 lands on the row for 307, and a
  // status above 511 on the end. Both get the unknown text.
  if (it != last && it->first == status) return it->second;
  return "<unknown status code>";
}

// Each relay answer returns from within the first block, so the door form and the advice by status
// are for the other host kind only. Within the relay block a body of white space counts as no
// words.
std::string rejection_message(const RouteCall& call, int status, std::string_view body) {
  const std::string_view op = route_operation(call.route);
  const std::string hint = rejection_hint(call.kind, status, body);
  if (call.kind == HostKind::kRelay) {
    if (codec::trim_white_space(body).empty()) {
      // A relay names what it refuses, an unmounted path included, so a wordless 404 at one of
      // its routes is some other host: the URL is what is wrong.
      std::string not_here;
      if (status == 404) {
        std::string_view base = call.url;
        // Takes the route's path off again so the message names the base address the user gave; a
        // URL that does not end in that path is shown whole.
        if (base.ends_with(route_path(call.route))) {
          base.remove_suffix(route_path(call.route).size());
        }
        not_here = fmt::format(
            "\n  nothing at {} serves a relay's routes — a relay's URL is its base address "
            "(`http://<host>:<port>`), and a forge remote names one repository on it "
            "(`…/k/<owner>/<repo>`, the owner's public key in hex); `varn remote info <name>` "
            "says what answers there",
            url_for_display(base));
      }
      return fmt::format("relay rejected {} ({}){}{}", op, rejection_status_text(status), hint,
                         not_here);
    }
    // The body is caged but not trimmed: the test above only decided that it says something.
    return fmt::format("relay rejected {} ({}): {}{}", op, rejection_status_text(status),
                       codec::cage_control_chars(body), hint);
  }
  // Only a 400 means the door read and refused the request; a 401 or 403 at the same route falls
  // through to the general form and its advice. The opening must stay at the front of this text,
  // because is_door_refusal tests how a text starts.
  if (status == 400 && is_door_route(call.route)) {
    return fmt::format(
        "{}{} refused the {} ({}), {}{}\n  the door refuses a request before it files any grant "
        "in it, so nothing of this one was filed, and this forge refuses the same grant sent "
        "again",
        kDoorRefusalOpening, url_for_display(call.url), op, rejection_status_text(status),
        door_reason(body), hint);
  }
  // A wordless refusal gets no colon: nothing follows it but the advice.
  const std::string said = codec::trim_white_space(body).empty()
                               ? std::string()
                               : ": " + codec::cage_control_chars(body);
  // The hint and the advice can both appear: a 413 gets the body limit hint and then the general
  // advice on a line of its own.
  return fmt::format("forge rejected {} at {} ({}){}{}\n  {}", op, url_for_display(call.url),
                     rejection_status_text(status), said, hint, forge_advice(status));
}

// Expects the text net_error_display makes of an http error, so it looks for "http: the forge's
// door at ". The bare result of rejection_message, or a text with anything put before it, gives
// false. Building the prefix through net_error_display keeps the two in step.
bool is_door_refusal(std::string_view display_text) {
  return display_text.starts_with(
      net_error_display(NetError::http(std::string(kDoorRefusalOpening))));
}

// A time-out is judged by the recorded wait as well as by its cause, since the messages for a
// reached limit quote that limit.
TransportClass classify_transport(const TransportReport& report) {
  switch (report.cause) {
    case TransportReport::Cause::kNoConnection:
      return TransportClass::kUnreachable;
    case TransportReport::Cause::kTimedOut:
      // With a limit of 30 s and a wait of 12 s, no limit of ours was reached, so the kind of wait
      // is not looked at. A wait equal to the limit counts as reached.
      if (report.wait.waited < report.wait.limit) return TransportClass::kTimedOutEarly;
      switch (report.wait.kind) {
        case WaitRecord::Kind::kCallerDeadline:
          return TransportClass::kCallerDeadline;
        case WaitRecord::Kind::kClientHeaders:
          return TransportClass::kAnswerNotBegun;
        case WaitRecord::Kind::kClientBody:
          return TransportClass::kAnswerStalled;
      }
      return TransportClass::kIncomplete;
    case TransportReport::Cause::kBody:
    // Shares a class with a broken body; transport_failure_message tells the two apart by its
    // over_cap argument.
    case TransportReport::Cause::kOverCap:
      return TransportClass::kCutShort;
    case TransportReport::Cause::kOther:
      break;
  }
  return TransportClass::kIncomplete;
}

// The class picks what happened and which advice follows. `wait` is quoted only for the classes
// that mean a limit was reached, and over_cap matters only for kCutShort.
std::string transport_failure_message(const RouteCall& call, TransportClass klass,
                                      const WaitRecord& wait, std::string_view error,
                                      bool over_cap) {
  const auto kind = host_kind_word(call.kind);
  // Rests on the numeric order of route ids: any route with an id from kRunnersAdd up counts as a
  // runner route and loses the re-run advice, which speaks of the sync verbs. Mind this when
  // giving a new route its id.
  const bool runner_route = route_id(call.route) >= route_id(Route::kRunnersAdd);
  const std::string rerun = runner_route ? "" : std::string(kRerunAdvice) + ". ";
  std::string timeout_advice = fmt::format(
      "{}If it times out the same way twice, the {}, a proxy in front of it or the network "
      "between is holding the answer back",
      rerun, kind);
  const std::string cut_advice = fmt::format(
      "{}If it fails the same way twice, the {} or a proxy in front of it is cutting the "
      "response",
      rerun, kind);
  // The limit is written exactly and the wait to one decimal, so a message may say "within 2.25 s"
  // and "lasted 2.3 s" of nearly the same time.
  const std::string limit = limit_seconds_text(wait.limit);
  const std::string waited = waited_seconds_text(wait.waited);
  std::string what;
  // The time-out advice stands unless a case replaces it, so the time-out classes below set only
  // `what`.
  std::string advice = timeout_advice;
  switch (klass) {
    case TransportClass::kUnreachable:
      what = "could not reach it";
      advice = fmt::format(
          "check the URL and that the {} is up (`varn remote info <name>` probes it)", kind);
      break;
    case TransportClass::kCallerDeadline:
      what = fmt::format(
          "it did not answer within {} s, this client's deadline for it, and the wait lasted {} s",
          limit, waited);
      break;
    case TransportClass::kAnswerNotBegun:
      what = fmt::format(
          "no answer began within {} s, this client's limit on waiting for one, with the "
          "connection still open, and the wait lasted {} s",
          limit, waited);
      break;
    case TransportClass::kAnswerStalled:
      what = fmt::format(
          "the answer stopped arriving: no bytes for {} s, this client's limit on silence "
          "mid-answer, with the connection still open, and the wait lasted {} s",
          limit, waited);
      break;
    // Quotes no seconds, because the limit was not reached and naming it would mislead.
    case TransportClass::kTimedOutEarly:
      what = "it did not answer in time";
      break;
    case TransportClass::kCutShort:
      // An answer over the cap is no accident of the network, so this advice leaves out
      // re-running.
      if (over_cap) {
        what = "the answer was over this build's cap for it";
        advice = fmt::format(
            "asking again brings the same answer: the {}'s operator looks at what it sends here",
            kind);
      } else {
        what = "the response ended early";
        advice = cut_advice;
      }
      break;
    case TransportClass::kIncomplete:
      what = "the request did not complete";
      advice = cut_advice;
      break;
  }
  return fmt::format("{} failed against {}: {} ({}).\n  {}", route_operation(call.route),
                     url_for_display(call.url), what, codec::cage_control_chars(error), advice);
}

// Writes the exact value with no trailing zeros: 30 s gives "30" and 1.5 s gives "1.5".
std::string limit_seconds_text(Nanos limit) {
  // A negative count would wrap to a huge number in the unsigned casts below.
  if (limit < Nanos::zero()) limit = Nanos::zero();
  const auto whole = static_cast<std::uint64_t>(limit.count() / 1'000'000'000);
  auto fraction = static_cast<std::uint64_t>(limit.count() % 1'000'000'000);
  // Whole seconds leave here; further down, nine zeros would all be stripped and leave a bare
  // point, as in "30.".
  if (fraction == 0) return fmt::format("{}", whole);
  // Padding to nine digits keeps the zeros after the point: 50,000,000 ns becomes "050000000",
  // then "05", so 1.05 s is not shown as 1.5.
  std::string digits = fmt::format("{:09}", fraction);
  while (digits.ends_with('0')) digits.pop_back();
  return fmt::format("{}.{}", whole, digits);
}

// Rounded, not cut: 29.96 s gives "30.0". A negative wait is not raised to zero, as a limit is.
std::string waited_seconds_text(Nanos waited) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(waited).count());
}

namespace {

// Where the password of a URL's user part lies: its offset and length, or none.
std::optional<std::pair<std::size_t, std::size_t>> url_password_span(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Without a scheme there is no telling where a user part would begin, so no password is
  // reported.
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t authority = scheme_end + 3;
  // Stops at the path, query or fragment, so a colon or at-sign there is not taken for a user
  // part. With none of them the search gives npos, and the minimum makes that the URL's end.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view part = url.substr(authority, authority_end - authority);
  // The last at-sign ends the user part, so a password that holds one itself is covered whole.
  const std::size_t at = part.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // The first colon ends the user name; later ones belong to the password. A user part without a
  // colon has no password.
  const std::size_t colon = part.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Turns positions within the part into ones in the URL: with the authority at 8, the colon at 4
  // and the at-sign at 7, the span starts at 13 and is 2 long. An empty password gives a span of
  // length 0, not none.
  return std::pair{authority + colon + 1, at - colon - 1};
}

}  // namespace

// The user name stays readable. The stars are always three, so they do not tell the password's
// length, and an empty password gets them too.
std::string url_for_display(std::string_view url) {
  std::string shown(url);
  if (const auto password = url_password_span(url)) {
    shown.replace(password->first, password->second, "***");
  }
  return shown;
}

// The refusal itself must not repeat the password, so the URL is starred before it is caged and
// quoted.
std::string url_password_refusal(std::string_view verb, std::string_view url,
                                 std::string_view kept_in) {
  return fmt::format(
      "{}: {} carries a password, which {} would keep in the clear — relays and forges know you "
      "by your signing key, so give the URL without it",
      verb, codec::cage_control_chars(url_for_display(url)), kept_in);
}

// True for an empty password as well, where the colon stands right before the at-sign.
bool url_has_password(std::string_view url) {
  return url_password_span(url).has_value();
}

// The view points into the caller's URL and is valid only as long as that text. An empty view
// means a password that is present but empty; none means there is no password.
std::optional<std::string_view> url_password(std::string_view url) {
  const auto span = url_password_span(url);
  if (!span) return std::nullopt;
  return url.substr(span->first, span->second);
}

// Keeps what lies between the scheme and the first slash: any user name with its starred password,
// the host and the port. A text without a scheme is shown whole.
std::string timing_host(std::string_view url) {
  const std::string shown = url_for_display(url);
  const std::string_view text = shown;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return codec::cage_control_chars(text);
  const std::string_view rest = text.substr(scheme_end + 3);
  return codec::cage_control_chars(rest.substr(0, rest.find('/')));
}

// The fate's kind decides which of its other fields are read. A finished answer reads like "200
// headers in 12.0ms, then body in 3.4ms", followed by the bytes sent and received.
std::string client_timing_line(std::uint64_t number, Route route, const TimingFate& fate,
                               std::uint64_t sent, std::string_view url, std::uint64_t sent_at_ms) {
  std::string status;
  std::string timing;
  std::string size;
  switch (fate.kind) {
    case TimingFate::Kind::kNoAnswer:
      // No status exists here, so the error stands in its place and the size stays unknown.
      status = fmt::format("transport error ({})", codec::cage_control_chars(fate.error));
      timing = fmt::format("after {}ms with no headers", timing_millis_text(fate.before_headers));
      size = "?B";
      break;
    case TimingFate::Kind::kBodyRead:
      status = fmt::format("{}", fate.status);
      timing = fmt::format("headers in {}ms, then body in {}ms",
                           timing_millis_text(fate.before_headers), timing_millis_text(fate.body));
      size = fmt::format("{}B", fate.received);
      break;
    case TimingFate::Kind::kBodyFailed:
      status = fmt::format("{}", fate.status);
      timing = fmt::format("headers in {}ms, then body failed after {}ms ({})",
                           timing_millis_text(fate.before_headers), timing_millis_text(fate.body),
                           codec::cage_control_chars(fate.error));
      // Gives "100B of 200B", or "?B" on either side for what is not known: received_known guards
      // the first count, and an answer may declare no length.
      size = fmt::format(
          "{} of {}",
          timing_bytes_text(fate.received_known ? std::optional(fate.received) : std::nullopt),
          timing_bytes_text(fate.declared));
      break;
    case TimingFate::Kind::kBodyDropped:
      status = fmt::format("{}", fate.status);
      timing = fmt::format("headers in {}ms, then body not read to its end",
                           timing_millis_text(fate.before_headers));
      // Unlike a failed body, the received count is printed without asking whether it is known;
      // only the declared length may be "?B".
      size = fmt::format("{}B of {}", fate.received, timing_bytes_text(fate.declared));
      break;
  }
  return fmt::format("varn-net: #{} {} {} -> {} {}; sent {}B, answer {}; host {}; t+{}ms", number,
                     http_method_word(route_method(route)), route_path(route), status, timing, sent,
                     size, timing_host(url), sent_at_ms);
}

// None means the URL may be posted to. White space around it is ignored, and the scheme is
// compared as written, so an upper-case one is refused.
std::optional<EndpointRefusal> json_post_url_refusal(std::string_view url) {
  const std::string_view trimmed = codec::trim_white_space(url);
  if (trimmed.empty()) return EndpointRefusal::kEmpty;
  const std::size_t scheme_end = trimmed.find("://");
  if (scheme_end == std::string_view::npos) return EndpointRefusal::kNotHttps;
  const std::string_view scheme = trimmed.substr(0, scheme_end);
  const std::string_view rest = trimmed.substr(scheme_end + 3);
  if (scheme == "https") return std::nullopt;
  // The colon or slash after the literal keeps out longer host names that merely begin with it.
  // Other names for the local machine are refused over plain http.
  if (scheme == "http" && (rest.starts_with("127.0.0.1:") || rest.starts_with("127.0.0.1/"))) {
    // The whole authority must be the loopback literal and a port: "127.0.0.1:1@host" names
    // `host`, which plain http would reach in the clear.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The literal with its colon is 10 characters. Without a port the authority has only 9, and
    // the minimum keeps substr from throwing; the port is then empty.
    const std::string_view port = authority.substr(std::min(authority.size(), std::size_t{10}));
    // True for an empty port too, since there is no character to fail the test.
    const bool digits_only =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (authority == "127.0.0.1" || (authority.starts_with("127.0.0.1:") && digits_only))
      return std::nullopt;
  }
  return EndpointRefusal::kNotHttps;
}

// These names go into the refusal text that json_post_refusal returns.
std::string_view endpoint_refusal_name(EndpointRefusal refusal) {
  return refusal == EndpointRefusal::kEmpty ? "Empty" : "NotHttps";
}

// Gives no text when json_post_url_refusal has no objection, so a caller can test the result
// before it posts.
std::optional<std::string> json_post_refusal(std::string_view url) {
  const auto refusal = json_post_url_refusal(url);
  if (!refusal) return std::nullopt;
  return fmt::format("refusing to post telemetry to {}: {}", url, endpoint_refusal_name(*refusal));
}

}  // namespace varn::net
