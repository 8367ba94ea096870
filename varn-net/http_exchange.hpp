#pragma once
// One HTTP exchange as the client pipeline makes it, over libcurl: http and https only, no
// redirect followed, certificates checked, loopback never through a proxy. Two waits bound it,
// the wait for the answer's headers and each silence in its body, both the client's limit, and
// a caller's deadline may bound the whole; a body is kept up to its cap and no further. What the
// answer means (status, texts, timing) is the pipeline's.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/timing.hpp"

namespace varn::net {

struct CurlLibrary;

// A connection cache and name look-ups shared by every exchange made through it, on any thread:
// libcurl asks for a lock around each use of what is shared.
class HttpClient {
 public:
  // Without the library the client shares nothing (no exchange runs without it anyway). A share
  // libcurl cannot make stops the program: "the HTTP client builds".
  HttpClient(Nanos total_timeout, const CurlLibrary* curl);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Nanos total_timeout() const { return total_timeout_; }
  // The libcurl share handle, null without the library.
  void* share() const { return share_; }

 private:
  Nanos total_timeout_;
  const CurlLibrary* curl_ = nullptr;
  void* share_ = nullptr;
  // One for each kind of data libcurl shares (more than it has).
  std::array<std::mutex, 16> locks_;
};

// A status from 200 to 299.
inline bool status_is_answer(int status) {
  return status >= 200 && status <= 299;
}

struct ExchangeRequest {
  const HttpClient* client = nullptr;
  std::string url;
  bool post = false;
  codec::ByteView body;  // a POST's, sent unchanged with no content type
  bool json_content_type = false;
  // Ask for a zstd answer ("Accept-Encoding: zstd"); and say the body is zstd, as it already is.
  bool accept_zstd = false;
  bool body_zstd = false;
  // The client's limit on waiting for the headers and on each silence in the body.
  Nanos limit{};
  // A caller's deadline over the whole exchange; a time-out's record names it when given.
  std::optional<Nanos> caller_deadline;
  // With a floor, a deadline over the whole exchange that grows with what arrived: `limit`, plus
  // a second for each floor's worth of bytes, so a large answer may take its time and a trickled
  // one cannot hold the caller for ever. Ignored beside a caller's deadline.
  std::uint64_t floor_bytes_per_second = 0;
  // The most of a 2xx body kept, and the path its failure names; a rejection's body is kept to
  // rejection_cap and the rest dropped without error.
  std::uint64_t cap = 0;
  std::string_view cap_path;
  std::uint64_t rejection_cap = 0;
  // Where a 2xx body is written as it arrives, instead of memory: an open staging file.
  int stage_fd = -1;
  std::string_view stage_dir;  // the staging file's folder, which a failure to write names
  // Stop a 2xx answer at its headers: the caller reads no body.
  bool headers_only = false;
  // Any status's body is kept to the cap, as a 2xx's is.
  bool status_blind = false;
  TimingClock::time_point start;
};

struct ExchangeResult {
  bool answered = false;  // the headers of a final answer arrived
  int status = 0;
  std::optional<std::uint64_t> declared;  // the body length the answer declared
  codec::Bytes body;                      // what was kept in memory
  std::uint64_t staged = 0;               // the bytes written to the staging file
  bool partial = false;                   // a rejection's body cut at its cap
  TimingClock::time_point headers_at;
  TimingClock::time_point ended;
  // Before an answer, the exchange's failure; after one, its body's.
  std::optional<TransportReport> failure;
  // The answer said its host takes zstd request bodies.
  bool announced_zstd = false;
  // A zstd answer's body bytes as they came, before decoding (none for an answer sent as it is).
  std::optional<std::uint64_t> coded_received;
};

ExchangeResult run_exchange(const CurlLibrary& curl, const ExchangeRequest& request);

}  // namespace varn::net
