#include "varn-net/client_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "varn-codec/invariant.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-net/client_timing_sink.hpp"
#include "varn-net/curl_library.hpp"
#include "varn-net/routes.hpp"
#include "varn-net/timing.hpp"

namespace varn::net {

std::uint64_t answer_cap(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kJson:
      return std::uint64_t{4} << 20;
    case AnswerKind::kList:
      return std::uint64_t{256} << 20;
    case AnswerKind::kBundle:
      return std::uint64_t{4} << 30;
  }
  invariant_broken("an answer kind is one of the three");
}

// A connection cache and name look-ups shared by every call with one deadline, on any thread:
// libcurl asks for a lock around each use of what is shared.
class HttpClient {
 public:
  HttpClient(Nanos total_timeout, const CurlLibrary* curl) : total_timeout_(total_timeout) {
    if (curl == nullptr) return;
    curl_ = curl;
    share_ = curl->curl_share_init();
    if (share_ == nullptr) invariant_broken("the HTTP client builds");
    bool built =
        curl->curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock) == CURLSHE_OK;
    built = built && curl->curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) ==
                         CURLSHE_OK;
    built = built && curl->curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK;
    for (curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      built = built && curl->curl_share_setopt(share_, CURLSHOPT_SHARE, data) == CURLSHE_OK;
    if (!built) invariant_broken("the HTTP client builds");
  }
  ~HttpClient() {
    if (share_ != nullptr) curl_->curl_share_cleanup(share_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Nanos total_timeout() const { return total_timeout_; }
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  Nanos total_timeout_;
  const CurlLibrary* curl_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

namespace {

struct HttpClientCache {
  std::mutex lock;
  std::map<Nanos::rep, std::shared_ptr<HttpClient>> clients;
};

// Never destroyed: a call on another thread may still hold a client while the process exits.
HttpClientCache& http_client_cache() {
  static HttpClientCache* cache = new HttpClientCache;
  return *cache;
}

const CurlLibrary* curl_or_null() {
  const auto curl = curl_library();
  return curl ? *curl : nullptr;
}

// The timing lines: standard error by the switch, or a test's sink.
struct ClientTimingOutput {
  std::mutex lock;
  ClientTimingSink sink;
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

}  // namespace

void set_client_timing_sink(ClientTimingSink sink) {
  ClientTimingOutput& output = client_timing_output();
  std::lock_guard guard(output.lock);
  output.sink_set.store(static_cast<bool>(sink), std::memory_order_release);
  output.sink = std::move(sink);
}

std::shared_ptr<HttpClient> build_http_client(Nanos total_timeout) {
  HttpClientCache& cache = http_client_cache();
  std::lock_guard guard(cache.lock);
  auto [at, inserted] = cache.clients.try_emplace(total_timeout.count());
  if (inserted) at->second = std::make_shared<HttpClient>(total_timeout, curl_or_null());
  return at->second;
}

std::size_t http_client_cache_size() {
  HttpClientCache& cache = http_client_cache();
  std::lock_guard guard(cache.lock);
  return cache.clients.size();
}

struct RouteAnswer::State {
  RouteCall call;
  int status = 0;
  codec::Bytes body;
  std::optional<std::uint64_t> declared;
  // A failure of the body after the headers, reported when the body is read.
  std::optional<TransportReport> body_failure;
  // A rejection's body past its 64 KiB, or a body the caller asked not to read: not all of it
  // was taken.
  bool partial = false;
  TimingClock::time_point started;
  TimingClock::time_point headers_at;
  TimingClock::time_point ended;
  // The timing line: whether this call writes one, its number and whether it is written.
  bool timed = false;
  bool line_written = false;
  std::uint64_t number = 0;
  std::uint64_t sent = 0;
  std::uint64_t sent_at_ms = 0;

  void write_line(TimingFate fate) {
    if (!timed || line_written) return;
    line_written = true;
    fate.status = status;
    fate.declared = declared;
    fate.before_headers = headers_at - started;
    fate.body = ended - headers_at;
    emit_client_timing_line(
        client_timing_line(number, call.route, fate, sent, call.url, sent_at_ms));
  }
};

RouteAnswer::RouteAnswer(std::unique_ptr<State> state) : state_(std::move(state)) {}
RouteAnswer::RouteAnswer(RouteAnswer&&) noexcept = default;
RouteAnswer& RouteAnswer::operator=(RouteAnswer&& other) noexcept {
  if (this != &other) {
    // The answer given up here is dropped like any other.
    RouteAnswer dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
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

bool status_is_answer(int status) {
  return status >= 200 && status <= 299;
}

enum class TransferStop : std::uint8_t {
  kNone,
  kHeadersOnly,    // the caller reads no body: stopped at its headers
  kRejectionFull,  // a rejection's body kept to its 64 KiB
  kCapDeclared,    // the declared length is over the cap: no byte of it read
  kCapPassed,      // more bytes came than the cap
};

struct TransferSpec {
  const HttpClient* client = nullptr;
  std::string url;
  bool post = false;
  codec::ByteView body;
  bool json_content_type = false;
  // The client's limit on waiting for the headers and on each silence in the body.
  Nanos limit{};
  // A caller's deadline over the whole exchange.
  std::optional<Nanos> caller_deadline;
  std::uint64_t cap = 0;
  std::string_view cap_path;
  bool headers_only = false;
  // The status is not looked at: any answer's body is read up to the cap.
  bool status_blind = false;
  TimingClock::time_point start;
};

// What the callbacks see and fill in while libcurl runs the exchange.
struct Transfer {
  const TransferSpec* spec = nullptr;
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  bool headers_done = false;
  int status = 0;
  std::optional<std::uint64_t> declared;
  TimingClock::time_point headers_at;
  TimingClock::time_point last_byte_at;
  TimingClock::time_point ended;
  codec::Bytes body;
  TransferStop stop = TransferStop::kNone;

  bool rejection() const { return !spec->status_blind && !status_is_answer(status); }
};

std::optional<std::uint64_t> content_length_of(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size()) return std::nullopt;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return std::nullopt;
  }
  std::uint64_t value = 0;
  bool digits = false;
  for (char c : line.substr(kName.size())) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  return digits ? std::optional(value) : std::nullopt;
}

std::size_t on_transfer_header(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") {
    if (const auto length = content_length_of(line)) t.declared = length;
    return n;
  }
  long code = 0;
  t.curl->curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code <= 199) {
    // An interim answer: the one that counts follows on the same connection.
    t.declared.reset();
    return n;
  }
  t.headers_done = true;
  t.status = static_cast<int>(code);
  t.headers_at = t.last_byte_at = TimingClock::now();
  if (!t.rejection()) {
    if (t.spec->headers_only) {
      t.stop = TransferStop::kHeadersOnly;
      return 0;
    }
    if (t.declared && *t.declared > t.spec->cap) {
      t.stop = TransferStop::kCapDeclared;
      return 0;
    }
  }
  return n;
}

std::size_t on_transfer_body(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_byte_at = TimingClock::now();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t.rejection()) {
    const std::size_t room = kRejectionBodyCap - t.body.size();
    const std::size_t take = std::min(n, room);
    t.body.insert(t.body.end(), bytes, bytes + take);
    if (take < n) {
      t.stop = TransferStop::kRejectionFull;
      return 0;
    }
    return n;
  }
  if (n > t.spec->cap - t.body.size()) {
    t.stop = TransferStop::kCapPassed;
    return 0;
  }
  t.body.insert(t.body.end(), bytes, bytes + n);
  return n;
}

// The record of a wait that ran out, or of the wait a failing read was in.
WaitRecord transfer_wait(const Transfer& t, TimingClock::time_point now) {
  if (t.spec->caller_deadline)
    return {WaitRecord::Kind::kCallerDeadline, *t.spec->caller_deadline, now - t.spec->start};
  if (!t.headers_done)
    return {WaitRecord::Kind::kClientHeaders, t.spec->limit, now - t.spec->start};
  return {WaitRecord::Kind::kClientBody, t.spec->limit, now - t.last_byte_at};
}

// How long until the first wait runs out; none left when one has.
std::optional<Nanos> transfer_time_left(const Transfer& t, TimingClock::time_point now) {
  Nanos left = t.headers_done ? t.spec->limit - (now - t.last_byte_at)
                              : t.spec->limit - (now - t.spec->start);
  if (t.spec->caller_deadline)
    left = std::min(left, *t.spec->caller_deadline - (now - t.spec->start));
  if (left <= Nanos::zero()) return std::nullopt;
  return left;
}

TransportReport::Cause cause_of_curl_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportReport::Cause::kNoConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportReport::Cause::kTimedOut;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
      return TransportReport::Cause::kBody;
    default:
      return TransportReport::Cause::kOther;
  }
}

class CurlHeaderList {
 public:
  explicit CurlHeaderList(const CurlLibrary& curl) : curl_(curl) {}
  ~CurlHeaderList() {
    if (list_ != nullptr) curl_.curl_slist_free_all(list_);
  }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  bool add(const char* header) {
    curl_slist* grown = curl_.curl_slist_append(list_, header);
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlLibrary& curl_;
  curl_slist* list_ = nullptr;
};

// Runs the exchange to its end, to a stop of the callbacks, or to the first wait that runs out.
// The failure, if any: before the headers it is the call's, after them the body's.
std::optional<TransportReport> run_transfer(const CurlLibrary& curl, Transfer& t) {
  const TransferSpec& spec = *t.spec;
  const auto other = [&](std::string text) {
    t.ended = TimingClock::now();
    return TransportReport{TransportReport::Cause::kOther, transfer_wait(t, t.ended),
                           std::move(text)};
  };
  CurlHeaderList headers(curl);
  bool listed = true;
  if (spec.post) {
    // No content type of its own and no 100-continue round trip: the body goes as it is.
    listed =
        headers.add(spec.json_content_type ? "content-type: application/json" : "Content-Type:") &&
        headers.add("Expect:");
  }
  if (!listed) return other("out of memory building the request headers");

  CURL* easy = curl.curl_easy_init();
  if (easy == nullptr) return other("libcurl could not start a transfer");
  t.easy = easy;
  t.curl = &curl;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  static const char kNoBody[1] = {0};

  bool set = true;
  const auto opt = [&](CURLoption option, auto value) {
    set = set && curl.curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  opt(CURLOPT_URL, spec.url.c_str());
  // http and https only, and no redirect: one would send a signed body to another host.
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Traffic to this machine never leaves it through a proxy the environment names.
  opt(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, error_text.data());
  opt(CURLOPT_HEADERFUNCTION, &on_transfer_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  opt(CURLOPT_WRITEFUNCTION, &on_transfer_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (spec.client != nullptr && spec.client->share() != nullptr)
    opt(CURLOPT_SHARE, spec.client->share());
  if (spec.post) {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDS,
        spec.body.empty() ? kNoBody : reinterpret_cast<const char*>(spec.body.data()));
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
    opt(CURLOPT_HTTPHEADER, headers.get());
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  if (!set) {
    curl.curl_easy_cleanup(easy);
    return other("libcurl refused an option of the request");
  }

  CURLM* multi = curl.curl_multi_init();
  if (multi == nullptr || curl.curl_multi_add_handle(multi, easy) != CURLM_OK) {
    if (multi != nullptr) curl.curl_multi_cleanup(multi);
    curl.curl_easy_cleanup(easy);
    return other("libcurl could not start a transfer");
  }

  std::optional<TransportReport> failure;
  bool timed_out = false;
  while (true) {
    int running = 0;
    CURLMcode step = curl.curl_multi_perform(multi, &running);
    if (step != CURLM_OK) {
      failure = other(curl.curl_multi_strerror(step));
      break;
    }
    if (running == 0) break;
    const auto now = TimingClock::now();
    const std::optional<Nanos> left = transfer_time_left(t, now);
    if (!left) {
      // The client's own waits: libcurl's time-outs bound the whole exchange, these bound the
      // wait for the headers and each silence after them.
      const WaitRecord wait = transfer_wait(t, now);
      const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          t.headers_done ? now - t.spec->start : wait.waited);
      failure = TransportReport{TransportReport::Cause::kTimedOut, wait,
                                fmt::format("Operation timed out after {} milliseconds with {} "
                                            "bytes received",
                                            waited_ms.count(), t.body.size())};
      timed_out = true;
      break;
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    step = curl.curl_multi_poll(
        multi, nullptr, 0, static_cast<int>(std::clamp<std::int64_t>(wait_ms, 1, 1000)), nullptr);
    if (step != CURLM_OK) {
      failure = other(curl.curl_multi_strerror(step));
      break;
    }
  }
  t.ended = TimingClock::now();

  CURLcode result = CURLE_OK;
  if (!failure) {
    int queued = 0;
    while (CURLMsg* message = curl.curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
        result = message->data.result;
  }
  curl.curl_multi_remove_handle(multi, easy);
  curl.curl_easy_cleanup(easy);
  curl.curl_multi_cleanup(multi);
  t.easy = nullptr;

  if (failure) {
    if (timed_out) failure->wait = transfer_wait(t, t.ended);
    return failure;
  }
  switch (t.stop) {
    case TransferStop::kHeadersOnly:
    case TransferStop::kRejectionFull:
      return std::nullopt;
    case TransferStop::kCapDeclared:
    case TransferStop::kCapPassed:
      return TransportReport{
          TransportReport::Cause::kBody, transfer_wait(t, t.ended),
          fmt::format("the answer passed {} bytes, the most this build reads for {}", spec.cap,
                      spec.cap_path)};
    case TransferStop::kNone:
      break;
  }
  if (result == CURLE_OK) return std::nullopt;
  std::string text = error_text[0] != 0 ? std::string(error_text.data())
                                        : std::string(curl.curl_easy_strerror(result));
  return TransportReport{cause_of_curl_code(result), transfer_wait(t, t.ended), std::move(text)};
}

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

RouteFailure transport_failure(const RouteCall& call, const TransportReport& report) {
  const TransportClass klass = classify_transport(report);
  return RouteFailure{
      NetError::http(transport_failure_message(call, klass, report.wait, report.error)), klass,
      report.wait};
}

struct SendMode {
  AnswerKind kind = AnswerKind::kJson;
  bool headers_only = false;
  std::optional<Nanos> caller_deadline;
};

std::expected<RouteAnswer, RouteFailure> send_call(const RouteCall& call, codec::ByteView body,
                                                   const SendMode& mode) {
  const auto start = TimingClock::now();
  const bool get = route_method(call.route) == HttpMethod::kGet;
  auto state = std::make_unique<RouteAnswer::State>();
  state->call = call;
  state->started = start;
  state->sent = get ? 0 : body.size();
  if (client_timing_on()) {
    state->timed = true;
    state->number = client_timing_output().counter.fetch_add(1) + 1;
    state->sent_at_ms = timing_offset_ms(start);
  }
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

  const auto curl = curl_library();
  if (!curl) {
    const auto now = TimingClock::now();
    return no_answer(TransportReport{TransportReport::Cause::kOther,
                                     {WaitRecord::Kind::kClientHeaders, call.timeout, now - start},
                                     curl.error()},
                     now);
  }
  TransferSpec spec;
  const Nanos deadline = get ? call.timeout : post_deadline(call.timeout, body.size());
  const std::shared_ptr<HttpClient> client = build_http_client(deadline);
  spec.client = client.get();
  spec.url = call.url;
  spec.post = !get;
  spec.body = body;
  spec.limit = deadline;
  spec.caller_deadline = mode.caller_deadline;
  spec.cap = answer_cap(mode.kind);
  spec.cap_path = route_path(call.route);
  spec.headers_only = mode.headers_only;
  spec.start = start;
  Transfer t;
  t.spec = &spec;
  std::optional<TransportReport> failure = run_transfer(**curl, t);
  if (!t.headers_done) {
    if (!failure)
      failure = TransportReport{TransportReport::Cause::kOther, transfer_wait(t, t.ended),
                                "the exchange ended without an answer"};
    return no_answer(*failure, t.ended);
  }
  state->status = t.status;
  state->declared = t.declared;
  state->body = std::move(t.body);
  state->body_failure = std::move(failure);
  state->partial = t.stop == TransferStop::kRejectionFull;
  state->headers_at = t.headers_at;
  state->ended = t.ended;
  return RouteAnswer(std::move(state));
}

std::expected<codec::Bytes, RouteFailure> read_answer_body(RouteAnswer& answer,
                                                           const RouteCall& call) {
  RouteAnswer::State& state = answer.state();
  if (state.body_failure) {
    TimingFate fate;
    fate.kind = TimingFate::Kind::kBodyFailed;
    fate.error = state.body_failure->error;
    fate.received = state.body.size();
    state.write_line(fate);
    return std::unexpected(transport_failure(call, *state.body_failure));
  }
  TimingFate fate;
  fate.kind = TimingFate::Kind::kBodyRead;
  fate.received = state.body.size();
  state.write_line(fate);
  return std::move(state.body);
}

NetResult<RouteAnswer> without_class(std::expected<RouteAnswer, RouteFailure> sent) {
  if (!sent) return std::unexpected(std::move(sent.error().error));
  return std::move(*sent);
}

}  // namespace

NetResult<RouteAnswer> send_route_request(const RouteCall& call, codec::ByteView body,
                                          AnswerKind kind) {
  return without_class(send_call(call, body, SendMode{kind, false, std::nullopt}));
}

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

NetResult<codec::Bytes> read_route_body(RouteAnswer& answer, const RouteCall& call) {
  auto body = read_answer_body(answer, call);
  if (!body) return std::unexpected(std::move(body.error().error));
  return std::move(*body);
}

NetResult<void> post_route_checked(const RouteCall& call, codec::ByteView body) {
  auto answer =
      without_class(send_call(call, body, SendMode{AnswerKind::kJson, true, std::nullopt}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

PostOutcome post_route_bytes(const RouteCall& call, codec::ByteView body, AnswerKind kind) {
  const auto failed = [](const RouteFailure& failure) -> PostOutcome {
    const std::string text = net_error_display(failure.error);
    if (failure.transport && class_is_unreachable(*failure.transport)) return PostUnreachable{text};
    return PostFailed{text};
  };
  auto answer = send_call(call, body, SendMode{kind, false, std::nullopt});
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

NetResult<codec::Bytes> get_route(const RouteCall& call, std::optional<Nanos> caller_timeout) {
  auto answer =
      without_class(send_call(call, {}, SendMode{AnswerKind::kJson, false, caller_timeout}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return read_route_body(*checked, call);
}

std::expected<JsonPostAnswer, std::string> post_json(std::string_view url,
                                                     std::string_view document, Nanos timeout) {
  if (auto refusal = json_post_refusal(url)) return std::unexpected(std::move(*refusal));
  const auto curl = curl_library();
  if (!curl) return std::unexpected(curl.error());
  // A client of its own, not one of the cache's: this post is not a route call.
  const HttpClient client(timeout, *curl);
  TransferSpec spec;
  spec.client = &client;
  spec.url = std::string(codec::trim_white_space(url));
  spec.post = true;
  spec.body = codec::as_bytes(document);
  spec.json_content_type = true;
  spec.limit = timeout;
  spec.cap = answer_cap(AnswerKind::kJson);
  spec.cap_path = spec.url;
  spec.status_blind = true;
  spec.start = TimingClock::now();
  Transfer t;
  t.spec = &spec;
  if (auto failure = run_transfer(**curl, t)) return std::unexpected(std::move(failure->error));
  if (!t.headers_done) return std::unexpected(std::string("the exchange ended without an answer"));
  return JsonPostAnswer{t.status, std::move(t.body)};
}

}  // namespace varn::net
