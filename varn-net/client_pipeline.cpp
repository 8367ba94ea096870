/*
 * Sends prepared route calls through libcurl and turns what comes back into a body, a rejection or
 * a transport failure. Route calls go through send_call, which picks the cached client of the
 * deadline, runs the exchange and fills a RouteAnswer::State; check_route_status and the readers
 * then work from that state. Reading does not look at the status, so a caller that cares checks
 * first. A timed call's line is written once, by whichever step ends the call. The client cache,
 * the timing sink and the set of zstd relays are process-wide, each behind its own mutex. The JSON
 * post bypasses send_call and the cache.
 */
#include "varn-net/client_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "varn-codec/invariant.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-net/client_timing_sink.hpp"
#include "varn-net/curl_library.hpp"
#include "varn-net/http_exchange.hpp"
#include "varn-net/routes.hpp"
#include "varn-net/timing.hpp"
#include "varn-net/wire_zstd.hpp"

namespace varn::net {

std::uint64_t answer_cap(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kJson:
      return std::uint64_t{4} << 20;
    case AnswerKind::kList:
      return std::uint64_t{256} << 20;
    case AnswerKind::kBundle:
      // The shift needs the 64-bit operand: 4 << 30 is 4,294,967,296, one more than 32 unsigned
      // bits can hold.
      return std::uint64_t{4} << 30;
  }
  invariant_broken("an answer kind is one of the three");
}

namespace {

// Keyed by the deadline's exact nanosecond count. Nothing removes an entry, so the map grows by
// one client per distinct deadline asked for.
struct HttpClientCache {
  std::mutex lock;
  std::map<Nanos::rep, std::shared_ptr<HttpClient>> clients;
};

// Never destroyed: a call on another thread may still hold a client while the process exits.
HttpClientCache& http_client_cache() {
  static HttpClientCache* cache = new HttpClientCache;
  return *cache;
}

// Drops the reason a load failed. send_call asks curl_library itself first and reports that reason
// before it builds a client.
const CurlLibrary* curl_or_null() {
  const auto curl = curl_library();
  return curl ? *curl : nullptr;
}

// The timing lines: standard error by the switch, or a test's sink.
struct ClientTimingOutput {
  std::mutex lock;
  ClientTimingSink sink;
  // Tells whether sink holds a callable, so the common case of no sink costs one atomic load and
  // no lock.
  std::atomic<bool> sink_set{false};
  std::atomic<std::uint64_t> counter{0};
};

ClientTimingOutput& client_timing_output() {
  static ClientTimingOutput* output = new ClientTimingOutput;
  return *output;
}

bool client_timing_on() {
  return client_timing_output().sink_set.load(std::memory_order_acquire) || net_timing_enabled();
}

// The flag is a quick look without the lock; the sink is tested again under it, because it may
// have been cleared in between, and then the line goes to standard error. The sink runs with the
// lock held, so it must not call set_client_timing_sink itself.
void emit_client_timing_line(const std::string& line) {
  ClientTimingOutput& output = client_timing_output();
  if (output.sink_set.load(std::memory_order_acquire)) {
    std::lock_guard guard(output.lock);
    if (output.sink) {
      output.sink(line);
      return;
    }
  }
  // One write, so lines of calls on several threads do not interleave.
  const std::string with_newline = line + "\n";
  std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
}

// The relays that said they take zstd request bodies, by base URL, for the life of the process.
struct ZstdHosts {
  std::mutex lock;
  std::set<std::string> hosts;
};

ZstdHosts& zstd_hosts() {
  static ZstdHosts* hosts = new ZstdHosts;
  return *hosts;
}

// The call's base URL: its URL without the route's path.
std::string zstd_host_key(const RouteCall& call) {
  const std::string_view path = route_path(call.route);
  std::string_view url = call.url;
  if (url.ends_with(path)) url.remove_suffix(path.size());
  return std::string(url);
}

// False for a relay not heard from yet, so the first large body to it goes uncompressed.
bool host_takes_zstd(const std::string& key) {
  ZstdHosts& known = zstd_hosts();
  std::lock_guard guard(known.lock);
  return known.hosts.contains(key);
}

void remember_zstd_host(std::string key) {
  ZstdHosts& known = zstd_hosts();
  std::lock_guard guard(known.lock);
  known.hosts.insert(std::move(key));
}

// Only a relay's own routes negotiate zstd: forge and runner endpoints are spoken to as they are.
bool negotiates_zstd(const RouteCall& call) {
  return call.kind == HostKind::kRelay && relay_serves(call.route);
}

}  // namespace

// An empty sink turns the sink off. Taking the lock waits for a line being delivered, so once this
// returns the previous sink is no longer running and what it captured may be destroyed.
void set_client_timing_sink(ClientTimingSink sink) {
  ClientTimingOutput& output = client_timing_output();
  std::lock_guard guard(output.lock);
  // Worked out before the move below, which may leave the parameter empty.
  output.sink_set.store(static_cast<bool>(sink), std::memory_order_release);
  output.sink = std::move(sink);
}

// The lock is held while a client is built, so two threads that ask for the same new deadline get
// the same one. Callers share ownership with the cache.
std::shared_ptr<HttpClient> build_http_client(Nanos total_timeout) {
  HttpClientCache& cache = http_client_cache();
  std::lock_guard guard(cache.lock);
  // Inserts a null pointer when the key is new, to be filled in on the next line; an existing
  // client is left as it is.
  auto [at, inserted] = cache.clients.try_emplace(total_timeout.count());
  if (inserted) at->second = std::make_shared<HttpClient>(total_timeout, curl_or_null());
  return at->second;
}

std::size_t http_client_cache_size() {
  HttpClientCache& cache = http_client_cache();
  std::lock_guard guard(cache.lock);
  return cache.clients.size();
}

// Filled by send_call and drained by the readers: read_answer_body moves the body or the staging
// file out, so a body can be taken once.
struct RouteAnswer::State {
  RouteCall call;
  int status = 0;
  codec::Bytes body;
  // A 2xx body written to its staging file, and how many bytes it holds.
  std::optional<core::OwnedFd> staged;
  std::uint64_t staged_size = 0;
  // The length the answer announced, if it did. It appears in the timing line as the "of 100B" in
  // "10B of 100B".
  std::optional<std::uint64_t> declared;
  // A failure of the body after the headers, reported when the body is read.
  std::optional<TransportReport> body_failure;
  // A rejection's body cut at its 64 KiB, the rest dropped.
  bool partial = false;
  TimingClock::time_point started;
  // Splits the call's time in two for the timing line: started to headers_at, then headers_at to
  // ended.
  TimingClock::time_point headers_at;
  TimingClock::time_point ended;
  // The timing line: whether this call writes one, its number and whether it is written.
  bool timed = false;
  bool line_written = false;
  std::uint64_t number = 0;
  std::uint64_t sent = 0;
  std::uint64_t sent_at_ms = 0;

  // A zstd answer's bytes as they came: the timing line counts what crossed the wire.
  std::optional<std::uint64_t> coded_received;

  // Ask before the staged descriptor is reset: afterwards this would count the in-memory body
  // instead of the file.
  std::uint64_t received() const { return staged ? staged_size : body.size(); }

  // Completes a fate with what is common to answered calls and writes it at most once, so the
  // destructor may call this blindly after a reader has. A coded count replaces the caller's: 100
  // bytes decoded from 40 on the wire are logged as 40.
  void write_line(TimingFate fate) {
    if (!timed || line_written) return;
    line_written = true;
    if (coded_received) fate.received = *coded_received;
    fate.status = status;
    fate.declared = declared;
    fate.before_headers = headers_at - started;
    fate.body = ended - headers_at;
    emit_client_timing_line(
        client_timing_line(number, call.route, fate, sent, call.url, sent_at_ms));
  }
};

RouteAnswer::RouteAnswer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move leaves the source's state null, which is how the destructor knows there is nothing to
// report.
RouteAnswer::RouteAnswer(RouteAnswer&&) noexcept = default;
RouteAnswer& RouteAnswer::operator=(RouteAnswer&& other) noexcept {
  // Without this test, assigning an answer to itself would move its state into dropped and lose
  // it.
  if (this != &other) {
    // The answer given up here is dropped like any other.
    RouteAnswer dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
// Has an effect on the timing line only when no reader wrote it. The count is 0 unless a
// rejection's body was cut, since a dropped body was not taken by anyone; a coded count still
// takes precedence.
RouteAnswer::~RouteAnswer() {
  if (state_ == nullptr) return;
  TimingFate fate;
  fate.kind = TimingFate::Kind::kBodyDropped;
  fate.received = state_->partial ? state_->body.size() : 0;
  state_->write_line(fate);
}
int RouteAnswer::status() const {
  return state_->status;
}

namespace {

// Splits failures into a host that gave no answer in time and one whose exchange broke in another
// way. post_route_bytes turns the first into PostUnreachable and the second into PostFailed.
bool class_is_unreachable(TransportClass klass) {
  switch (klass) {
    case TransportClass::kUnreachable:
    case TransportClass::kCallerDeadline:
    case TransportClass::kAnswerNotBegun:
    case TransportClass::kAnswerStalled:
    case TransportClass::kTimedOutEarly:
      return true;
    case TransportClass::kCutShort:
    case TransportClass::kIncomplete:
      return false;
  }
  return false;
}

// Keeps the class and the wait record beside the message, so callers can decide by class instead
// of parsing text. A body over its cap is flagged separately because the class alone does not tell
// it apart.
RouteFailure transport_failure(const RouteCall& call, const TransportReport& report) {
  const TransportClass klass = classify_transport(report);
  return RouteFailure{
      NetError::http(transport_failure_message(call, klass, report.wait, report.error,
                                               report.cause == TransportReport::Cause::kOverCap)),
      klass, report.wait};
}

// Callers fill this by position, so reordering the fields would silently change what their
// arguments mean.
struct SendMode {
  AnswerKind kind = AnswerKind::kJson;
  // Set when the caller wants no body of a 2xx answer; no staging file is opened then.
  bool headers_only = false;
  std::optional<Nanos> caller_deadline;
  std::uint64_t floor_bytes_per_second = 0;
  std::optional<std::uint64_t> caller_cap = std::nullopt;
};

// Runs one exchange. An error means no headers came; once they have, the result is a RouteAnswer
// even for a rejection or a broken body, and the body's failure waits in the state until someone
// reads it.
std::expected<RouteAnswer, RouteFailure> send_call(const RouteCall& call, codec::ByteView body,
                                                   const SendMode& mode) {
  // Opened before the call's clock starts: loading libcurl is the process's cost, once, and
  // would otherwise read in the first call's timing line as a slow host.
  const auto curl = curl_library();
  const auto start = TimingClock::now();
  const bool get = route_method(call.route) == HttpMethod::kGet;
  auto state = std::make_unique<RouteAnswer::State>();
  state->call = call;
  state->started = start;
  // A relay that said it takes zstd gets a body worth compressing compressed; the deadline stays
  // the one of the body's own size.
  const bool zstd = negotiates_zstd(call);
  const std::string zstd_key = zstd ? zstd_host_key(call) : std::string();
  codec::Bytes packed;
  codec::ByteView wire = body;
  // Compression needs an earlier announcement from this relay, because a relay that does not know
  // zstd could not read the body.
  if (zstd && !get && body.size() > kRequestZstdThreshold && host_takes_zstd(zstd_key)) {
    packed = zstd_compress_request(body);
    // A body that does not shrink (a list of random addresses) goes as it is.
    if (packed.size() < body.size()) {
      // From here wire points into packed, which therefore has to stay alive and unchanged until
      // run_exchange returns.
      wire = packed;
    } else {
      // Emptiness is the mark for "not compressed": body_zstd is set from it below, and a leftover
      // buffer would label a plain body as zstd.
      packed.clear();
    }
  }
  // Counts what crosses the wire, so a compressed body is logged at its packed size.
  state->sent = get ? 0 : wire.size();
  // Decided once per call, so a sink set halfway through does not produce a line without a number.
  // Numbers are taken at sending and follow the order of starts, not the order in which lines are
  // written.
  if (client_timing_on()) {
    state->timed = true;
    state->number = client_timing_output().counter.fetch_add(1) + 1;
    state->sent_at_ms = timing_offset_ms(start);
  }
  // Ends a call that got no headers. It writes the line itself, because write_line would add a
  // status and a header time that do not exist here.
  const auto no_answer = [&](const TransportReport& report, TimingClock::time_point at) {
    TimingFate fate;
    fate.kind = TimingFate::Kind::kNoAnswer;
    fate.error = report.error;
    fate.before_headers = at - start;
    if (state->timed) {
      state->line_written = true;
      emit_client_timing_line(client_timing_line(state->number, call.route, fate, state->sent,
                                                 call.url, state->sent_at_ms));
    }
    return std::unexpected(transport_failure(call, report));
  };

  // A missing libcurl is reported like any transport failure of the route, so callers need no
  // separate path for it.
  if (!curl) {
    const auto now = TimingClock::now();
    return no_answer(TransportReport{TransportReport::Cause::kOther,
                                     {WaitRecord::Kind::kClientHeaders, call.timeout, now - start},
                                     curl.error()},
                     now);
  }
  // A post's deadline grows with its uncompressed size: with a 7 s time-out, 262,143 bytes get 7 s
  // and 262,144 bytes get 14 s.
  const Nanos deadline = get ? call.timeout : post_deadline(call.timeout, body.size());
  // Held here for the whole exchange, since the request carries just a raw pointer.
  const std::shared_ptr<HttpClient> client = build_http_client(deadline);
  ExchangeRequest request;
  request.client = client.get();
  request.url = call.url;
  request.post = !get;
  request.body = wire;
  request.body_zstd = !packed.empty();
  request.accept_zstd = zstd;
  request.limit = deadline;
  request.caller_deadline = mode.caller_deadline;
  request.floor_bytes_per_second = mode.floor_bytes_per_second;
  request.cap = answer_cap(mode.kind);
  // Taking the smaller value means a caller can tighten the kind's cap but not widen it: 1 MiB on
  // a list gives 1 MiB, 1 GiB leaves 256 MiB.
  if (mode.caller_cap) request.cap = std::min(request.cap, *mode.caller_cap);
  request.cap_path = route_path(call.route);
  request.rejection_cap = kRejectionBodyCap;
  request.headers_only = mode.headers_only;
  // A list or a bundle may be as large as its cap: it goes to disk as it arrives.
  std::optional<core::OwnedFd> staging;
  const std::string stage_dir = answer_staging_dir().string();
  if (mode.kind != AnswerKind::kJson && !mode.headers_only) {
    auto opened = open_staging_file();
    if (!opened) {
      const auto now = TimingClock::now();
      return no_answer(TransportReport{TransportReport::Cause::kOther,
                                       {WaitRecord::Kind::kClientHeaders, deadline, now - start},
                                       std::move(opened.error())},
                       now);
    }
    staging.emplace(std::move(*opened));
    request.stage_fd = staging->get();
    request.stage_dir = stage_dir;
  }
  request.start = start;
  ExchangeResult exchange = run_exchange(**curl, request);
  // Done before the outcome is examined, so a rejection or a broken body also teaches that the
  // relay takes zstd.
  if (zstd && exchange.announced_zstd) remember_zstd_host(zstd_key);
  // Relies on run_exchange setting failure whenever answered is false.
  if (!exchange.answered) return no_answer(*exchange.failure, exchange.ended);
  state->status = exchange.status;
  state->declared = exchange.declared;
  // A rejection's text is read from the in-memory body, so its staging file is not kept and closes
  // with the local descriptor.
  if (staging && status_is_answer(exchange.status)) {
    state->staged = std::move(staging);
    state->staged_size = exchange.staged;
  }
  state->body = std::move(exchange.body);
  state->body_failure = std::move(exchange.failure);
  state->partial = exchange.partial;
  state->coded_received = exchange.coded_received;
  state->headers_at = exchange.headers_at;
  state->ended = exchange.ended;
  return RouteAnswer(std::move(state));
}

// Hands the body over and writes the timing line. It does not check the status, so a rejection's
// body would come back as if it were an answer.
std::expected<AnswerBody, RouteFailure> read_answer_body(RouteAnswer& answer,
                                                         const RouteCall& call) {
  RouteAnswer::State& state = answer.state();
  if (state.body_failure) {
    TimingFate fate;
    fate.kind = TimingFate::Kind::kBodyFailed;
    fate.error = state.body_failure->error;
    fate.received = state.received();
    state.write_line(fate);
    // The staging file goes with its descriptor: it never had a name to leave behind.
    state.staged.reset();
    return std::unexpected(transport_failure(call, *state.body_failure));
  }
  // Written before the file is mapped: the network's part is over, and a mapping failure below is
  // the caller's error but not part of the line.
  TimingFate fate;
  fate.kind = TimingFate::Kind::kBodyRead;
  fate.received = state.received();
  state.write_line(fate);
  if (!state.staged) return AnswerBody(std::move(state.body));
  core::OwnedFd staged = std::move(*state.staged);
  // Moving out of an optional leaves it engaged; the reset makes the state show that the file is
  // gone.
  state.staged.reset();
  auto mapped = core::MappedFile::of_open_file(std::move(staged), state.staged_size);
  if (!mapped) {
    const auto now = TimingClock::now();
    return std::unexpected(transport_failure(
        call,
        TransportReport{TransportReport::Cause::kOther,
                        {WaitRecord::Kind::kClientBody, call.timeout, now - state.ended},
                        fmt::format("the staged answer could not be read back from {}: {}",
                                    answer_staging_dir().string(), mapped.error().message())}));
  }
  return AnswerBody(std::move(*mapped));
}

NetResult<RouteAnswer> without_class(std::expected<RouteAnswer, RouteFailure> sent) {
  if (!sent) return std::unexpected(std::move(sent.error().error));
  return std::move(*sent);
}

}  // namespace

NetResult<RouteAnswer> send_route_request(const RouteCall& call, codec::ByteView body,
                                          AnswerKind kind, std::optional<Nanos> caller_deadline,
                                          std::uint64_t floor_bytes_per_second,
                                          std::optional<std::uint64_t> caller_cap) {
  return without_class(send_call(
      call, body, SendMode{kind, false, caller_deadline, floor_bytes_per_second, caller_cap}));
}

// Takes the answer by value, so a rejected one ends here. Its line is written before the return,
// and the destructor then adds nothing.
NetResult<RouteAnswer> check_route_status(RouteAnswer answer, const RouteCall& call) {
  RouteAnswer::State& state = answer.state();
  if (status_is_answer(state.status)) return answer;
  // A rejection's body that could not be read counts as empty.
  std::string text;
  TimingFate fate;
  if (state.body_failure) {
    fate.kind = TimingFate::Kind::kBodyFailed;
    fate.error = state.body_failure->error;
  } else {
    text = codec::utf8_lossy(codec::as_text(state.body));
    fate.kind = state.partial ? TimingFate::Kind::kBodyDropped : TimingFate::Kind::kBodyRead;
  }
  fate.received = state.body.size();
  state.write_line(fate);
  return std::unexpected(NetError::http(rejection_message(call, state.status, text)));
}

// Looks without taking: the body stays in the state and no timing line is written, so that is left
// to the destructor.
std::string read_error_body(RouteAnswer& answer) {
  const RouteAnswer::State& state = answer.state();
  if (state.body_failure) return {};
  return codec::utf8_lossy(codec::as_text(state.body));
}

NetResult<AnswerBody> read_route_answer(RouteAnswer& answer, const RouteCall& call) {
  auto body = read_answer_body(answer, call);
  if (!body) return std::unexpected(std::move(body.error().error));
  return std::move(*body);
}

NetResult<codec::Bytes> read_route_body(RouteAnswer& answer, const RouteCall& call) {
  auto body = read_route_answer(answer, call);
  if (!body) return std::unexpected(std::move(body.error()));
  return body->to_bytes();
}

// On success the checked answer is dropped here, which logs "body not read to its end". A
// rejection still carries its body's text.
NetResult<void> post_route_checked(const RouteCall& call, codec::ByteView body) {
  auto answer =
      without_class(send_call(call, body, SendMode{AnswerKind::kJson, true, std::nullopt}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

// A failure before the headers or within the body is sorted by its class. A rejected status is
// PostFailed outright, because the host did answer.
PostOutcome post_route_bytes(const RouteCall& call, codec::ByteView body, AnswerKind kind,
                             std::optional<Nanos> caller_deadline) {
  const auto failed = [](const RouteFailure& failure) -> PostOutcome {
    const std::string text = net_error_display(failure.error);
    if (failure.transport && class_is_unreachable(*failure.transport)) return PostUnreachable{text};
    return PostFailed{text};
  };
  auto answer = send_call(call, body, SendMode{kind, false, caller_deadline});
  if (!answer) return failed(answer.error());
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return PostFailed{net_error_display(checked.error())};
  auto read = read_answer_body(*checked, call);
  if (!read) return failed(read.error());
  return std::move(*read);
}

std::expected<RouteAnswer, RouteFailure> post_route_json(const RouteCall& call,
                                                         codec::ByteView body) {
  return send_call(call, body, SendMode{AnswerKind::kJson, false, std::nullopt});
}

// The caller's time-out is passed as an extra deadline on the exchange; the client is still chosen
// by the call's own time-out.
NetResult<codec::Bytes> get_route(const RouteCall& call, std::optional<Nanos> caller_timeout) {
  auto answer =
      without_class(send_call(call, {}, SendMode{AnswerKind::kJson, false, caller_timeout}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return read_route_body(*checked, call);
}

// Succeeds with whatever status came back, but fails on any transport failure, even one after the
// headers.
std::expected<JsonPostAnswer, std::string> post_json(std::string_view url,
                                                     std::string_view document, Nanos timeout) {
  if (auto refusal = json_post_refusal(url)) return std::unexpected(std::move(*refusal));
  const auto curl = curl_library();
  if (!curl) return std::unexpected(curl.error());
  // A client of its own, not one of the cache's: this post is not a route call.
  const HttpClient client(timeout, *curl);
  ExchangeRequest request;
  request.client = &client;
  request.url = std::string(codec::trim_white_space(url));
  request.post = true;
  request.body = codec::as_bytes(document);
  request.json_content_type = true;
  request.limit = timeout;
  // The time-out is the whole request's: a collector that trickles its body must not keep the
  // verb it runs after alive past it.
  request.caller_deadline = timeout;
  request.cap = answer_cap(AnswerKind::kJson);
  request.cap_path = request.url;
  request.status_blind = true;
  request.start = TimingClock::now();
  ExchangeResult exchange = run_exchange(**curl, request);
  if (exchange.failure) return std::unexpected(std::move(exchange.failure->error));
  return JsonPostAnswer{exchange.status, std::move(exchange.body)};
}

}  // namespace varn::net
