#include "varn-net/http_exchange.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "varn-codec/invariant.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-net/curl_library.hpp"
#include "varn-net/wire_zstd.hpp"

namespace varn::net {

HttpClient::HttpClient(Nanos total_timeout, const CurlLibrary* curl)
    : total_timeout_(total_timeout) {
  static_assert(CURL_LOCK_DATA_LAST <= std::tuple_size_v<decltype(locks_)>);
  if (curl == nullptr) return;
  curl_ = curl;
  CURLSH* share = curl->curl_share_init();
  if (share == nullptr) invariant_broken("the HTTP client builds");
  share_ = share;
  // One lock for each kind of data shared, whatever the access asked.
  const curl_lock_function lock_function = [](CURL*, curl_lock_data data, curl_lock_access,
                                              void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  };
  const curl_unlock_function unlock_function = [](CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  };
  bool built = curl->curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_function) == CURLSHE_OK;
  built =
      built && curl->curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_function) == CURLSHE_OK;
  built = built && curl->curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    built = built && curl->curl_share_setopt(share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  if (!built) invariant_broken("the HTTP client builds");
}

HttpClient::~HttpClient() {
  if (share_ != nullptr) curl_->curl_share_cleanup(static_cast<CURLSH*>(share_));
}

namespace {

enum class TransferStop : std::uint8_t {
  kNone,
  kHeadersOnly,    // the caller reads no body: stopped at its headers
  kRejectionFull,  // a rejection's body kept to its 64 KiB
  kCapDeclared,    // the declared length is over the cap: no byte of it read
  kCapPassed,      // more bytes came than the cap
  kStageFailed,    // the staging file took no more bytes
  kBadCoding,      // the body is coded in a way this build does not read, or does not decode
};

// What the callbacks see and fill in while libcurl runs the exchange.
struct Transfer {
  const ExchangeRequest* request = nullptr;
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  bool headers_done = false;
  int status = 0;
  std::optional<std::uint64_t> declared;
  TimingClock::time_point headers_at;
  TimingClock::time_point last_byte_at;
  TimingClock::time_point ended;
  codec::Bytes body;
  std::uint64_t staged = 0;
  int stage_errno = 0;
  TransferStop stop = TransferStop::kNone;
  // The answer's Content-Encoding as named, and its decoder when it is zstd.
  std::string coding;
  std::unique_ptr<ZstdDecoder> decoder;
  std::string coding_error;
  bool announced_zstd = false;
  std::uint64_t coded_received = 0;

  // The bytes of the body kept so far, in memory or staged.
  std::uint64_t kept() const { return staged + body.size(); }
  bool staging() const { return request->stage_fd >= 0 && !rejection(); }
  bool rejection() const { return !request->status_blind && !status_is_answer(status); }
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

// The value of a header line with that lower-case name, without its line end.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value;
}

std::size_t on_transfer_header(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") {
    if (const auto length = content_length_of(line)) t.declared = length;
    if (const auto coding = header_value(line, "content-encoding"))
      t.coding = content_coding(*coding);
    if (const auto accepted = header_value(line, "accept-encoding"))
      t.announced_zstd = t.announced_zstd || accepts_zstd(*accepted);
    return n;
  }
  long code = 0;
  t.curl->curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code <= 199) {
    // An interim answer: the one that counts follows on the same connection.
    t.declared.reset();
    t.coding.clear();
    t.announced_zstd = false;
    return n;
  }
  if (t.coding == kZstdCoding) {
    // The window is the relay's widest: a frame that needs more is refused, not allocated.
    t.decoder = std::make_unique<ZstdDecoder>(kAnswerZstdWindowLog);
  } else if (!t.coding.empty() && t.coding != "identity") {
    t.headers_done = true;
    t.status = static_cast<int>(code);
    t.headers_at = t.last_byte_at = TimingClock::now();
    t.coding_error = fmt::format("the answer is coded as \"{}\", which this build did not ask for",
                                 codec::cage_control_chars(t.coding));
    t.stop = TransferStop::kBadCoding;
    return 0;
  }
  t.headers_done = true;
  t.status = static_cast<int>(code);
  t.headers_at = t.last_byte_at = TimingClock::now();
  if (!t.rejection()) {
    if (t.request->headers_only) {
      t.stop = TransferStop::kHeadersOnly;
      return 0;
    }
    if (t.declared && *t.declared > t.request->cap) {
      t.stop = TransferStop::kCapDeclared;
      return 0;
    }
  }
  return n;
}

// Keeps one piece of the body as decoded; false when a limit or the staging file stopped it.
bool keep_body(Transfer& t, const char* data, std::size_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t.rejection()) {
    const std::size_t room = t.request->rejection_cap - t.body.size();
    const std::size_t take = std::min(n, room);
    t.body.insert(t.body.end(), bytes, bytes + take);
    if (take < n) {
      t.stop = TransferStop::kRejectionFull;
      return false;
    }
    return true;
  }
  if (n > t.request->cap - t.kept()) {
    t.stop = TransferStop::kCapPassed;
    return false;
  }
  if (t.staging()) {
    std::size_t written = 0;
    while (written < n) {
      const ssize_t w = ::write(t.request->stage_fd, data + written, n - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t.stage_errno = w < 0 ? errno : ENOSPC;
        t.stop = TransferStop::kStageFailed;
        return false;
      }
      written += static_cast<std::size_t>(w);
    }
    t.staged += n;
    return true;
  }
  // Doubling as a vector does would reserve up to twice the cap for an answer that stops at it.
  if (t.body.size() + n > t.body.capacity()) {
    const std::uint64_t doubled = std::max<std::uint64_t>(2 * t.body.capacity(), t.body.size() + n);
    t.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(doubled, t.request->cap)));
  }
  t.body.insert(t.body.end(), bytes, bytes + n);
  return true;
}

std::size_t on_transfer_body(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_byte_at = TimingClock::now();
  if (!t.decoder) return keep_body(t, data, n) ? n : 0;
  t.coded_received += n;
  // The limits count the body as decoded, so a small answer cannot decode into a large one.
  auto fed = t.decoder->feed(
      codec::ByteView(reinterpret_cast<const std::uint8_t*>(data), n), [&](codec::ByteView piece) {
        return keep_body(t, reinterpret_cast<const char*>(piece.data()), piece.size());
      });
  if (fed) return n;
  if (!fed.error().empty()) {
    t.coding_error = "the answer's zstd body does not decode: " + fed.error();
    t.stop = TransferStop::kBadCoding;
  }
  return 0;
}

// The deadline over the whole exchange: the caller's, or the one the speed floor gives.
std::optional<Nanos> transfer_whole_deadline(const Transfer& t) {
  if (t.request->caller_deadline) return t.request->caller_deadline;
  const std::uint64_t floor = t.request->floor_bytes_per_second;
  if (floor == 0) return std::nullopt;
  const std::uint64_t seconds = t.kept() / floor;
  return t.request->limit + std::chrono::duration_cast<Nanos>(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<Nanos>(std::chrono::seconds(1)) *
             static_cast<std::int64_t>(t.kept() % floor) / static_cast<std::int64_t>(floor);
}

// The record of a wait that ran out, or of the wait a failing read was in.
WaitRecord transfer_wait(const Transfer& t, TimingClock::time_point now) {
  if (const std::optional<Nanos> whole = transfer_whole_deadline(t))
    return {WaitRecord::Kind::kCallerDeadline, *whole, now - t.request->start};
  if (!t.headers_done)
    return {WaitRecord::Kind::kClientHeaders, t.request->limit, now - t.request->start};
  return {WaitRecord::Kind::kClientBody, t.request->limit, now - t.last_byte_at};
}

// How long until the first wait runs out; none left when one has.
std::optional<Nanos> transfer_time_left(const Transfer& t, TimingClock::time_point now) {
  Nanos left = t.headers_done ? t.request->limit - (now - t.last_byte_at)
                              : t.request->limit - (now - t.request->start);
  if (const std::optional<Nanos> whole = transfer_whole_deadline(t))
    left = std::min(left, *whole - (now - t.request->start));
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
  const ExchangeRequest& request = *t.request;
  const auto other = [&](std::string text) {
    t.ended = TimingClock::now();
    return TransportReport{TransportReport::Cause::kOther, transfer_wait(t, t.ended),
                           std::move(text)};
  };
  CurlHeaderList headers(curl);
  bool listed = true;
  if (request.post) {
    // No content type of its own and no 100-continue round trip: the body goes as it is.
    listed = headers.add(request.json_content_type ? "content-type: application/json"
                                                   : "Content-Type:") &&
             headers.add("Expect:");
    if (request.body_zstd) listed = listed && headers.add("Content-Encoding: zstd");
  }
  if (request.accept_zstd) listed = listed && headers.add("Accept-Encoding: zstd");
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
  opt(CURLOPT_URL, request.url.c_str());
  // http and https only, and no redirect: one would send a signed body to another host.
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Traffic to this machine never leaves it through a proxy the environment names.
  opt(CURLOPT_NOPROXY, "127.0.0.0/8,localhost,::1");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, error_text.data());
  opt(CURLOPT_HEADERFUNCTION, &on_transfer_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  opt(CURLOPT_WRITEFUNCTION, &on_transfer_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (request.client != nullptr && request.client->share() != nullptr)
    opt(CURLOPT_SHARE, static_cast<CURLSH*>(request.client->share()));
  if (request.post) {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDS,
        request.body.empty() ? kNoBody : reinterpret_cast<const char*>(request.body.data()));
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  if (headers.get() != nullptr) opt(CURLOPT_HTTPHEADER, headers.get());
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
          t.headers_done ? now - t.request->start : wait.waited);
      failure = TransportReport{TransportReport::Cause::kTimedOut, wait,
                                fmt::format("Operation timed out after {} milliseconds with {} "
                                            "bytes received",
                                            waited_ms.count(), t.kept())};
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
          TransportReport::Cause::kOverCap, transfer_wait(t, t.ended),
          fmt::format("the answer passed {} bytes, the most this build reads for {}", request.cap,
                      request.cap_path)};
    case TransferStop::kStageFailed:
      return TransportReport{
          TransportReport::Cause::kOther, transfer_wait(t, t.ended),
          fmt::format("the answer could not be staged in {} after {} bytes: {}", request.stage_dir,
                      t.staged, std::strerror(t.stage_errno))};
    case TransferStop::kBadCoding:
      return TransportReport{TransportReport::Cause::kBody, transfer_wait(t, t.ended),
                             t.coding_error};
    case TransferStop::kNone:
      break;
  }
  // A zstd body whose last frame never ended was cut short, whatever the framing said.
  if (result == CURLE_OK && t.decoder && !t.rejection() &&
      (!t.decoder->started() || !t.decoder->at_frame_end())) {
    return TransportReport{TransportReport::Cause::kBody, transfer_wait(t, t.ended),
                           "the answer's zstd body ends inside a frame"};
  }
  if (result == CURLE_OK) return std::nullopt;
  std::string text = error_text[0] != 0 ? std::string(error_text.data())
                                        : std::string(curl.curl_easy_strerror(result));
  return TransportReport{cause_of_curl_code(result), transfer_wait(t, t.ended), std::move(text)};
}

}  // namespace

ExchangeResult run_exchange(const CurlLibrary& curl, const ExchangeRequest& request) {
  Transfer t;
  t.request = &request;
  ExchangeResult result;
  result.failure = run_transfer(curl, t);
  result.answered = t.headers_done;
  result.status = t.status;
  result.declared = t.declared;
  result.body = std::move(t.body);
  result.staged = t.staged;
  result.partial = t.stop == TransferStop::kRejectionFull;
  result.headers_at = t.headers_at;
  result.ended = t.ended;
  result.announced_zstd = t.announced_zstd;
  if (t.decoder) result.coded_received = t.coded_received;
  if (!result.answered && !result.failure)
    result.failure = TransportReport{TransportReport::Cause::kOther, transfer_wait(t, t.ended),
                                     "the exchange ended without an answer"};
  return result;
}

}  // namespace varn::net
