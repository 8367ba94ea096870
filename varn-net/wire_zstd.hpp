#pragma once
// zstd as an HTTP content coding between a client and a relay. Each side asks for it: a client
// names it in Accept-Encoding and gets compressed answers; a relay names it in Accept-Encoding on
// its answers and then gets compressed request bodies. A peer that names nothing gets identity
// bytes. Compression wraps the HTTP body only: a signed body's signature covers the payload as
// before.
//
// Memory is what bounds the choices here. A decoder holds its whole window, so each side's
// decoder refuses a window larger than the other side's encoder uses; a relay serving many
// readers at once shares one budget among its encoders and decoders and falls back to smaller
// windows, then to identity, rather than pass it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"

namespace varn::net {

// The widest window an answer may use, and the widest a client's decoder accepts. An answer built
// whole uses the smallest window that holds it.
inline constexpr int kAnswerZstdWindowLog = 27;
// A streamed answer's encoder holds its whole window for as long as the answer flows: 8 MiB keeps
// what one answer costs the relay to about ten, whatever the answer's size. Records of one
// version repeat the previous version's a few dozen kilobytes back, well within it (measured: a
// window of 2 MiB and one of 64 MiB compress a 1,000-version clone to within 0.1% of each other).
inline constexpr int kStreamZstdWindowLog = 23;
// Request bodies are at most the relay's 64 MiB body limit; the relay's decoder accepts no more
// than this window, so each body it reads costs it at most 8 MiB.
inline constexpr int kRequestZstdWindowLog = 23;
// Smaller request bodies go as they are: compressing them saves less than their headers cost.
inline constexpr std::size_t kRequestZstdThreshold = 1024;
inline constexpr std::string_view kZstdCoding = "zstd";
// Fast enough to keep up with a loopback socket; the window finds the repeats.
inline constexpr int kAnswerZstdLevel = 3;

// Whether an Accept-Encoding value admits zstd: a "zstd" token (any case) whose q-value, when
// given, is above zero. "*" does not count: a peer must name the coding.
bool accepts_zstd(std::string_view accept_encoding);

// A Content-Encoding value as one lower-case coding name, blanks trimmed: "" for none.
std::string content_coding(std::string_view content_encoding);

// Takes one piece of output; false stops the coder.
using ZstdSink = std::function<bool(codec::ByteView)>;

// A whole request body compressed in one frame with the request window.
codec::Bytes zstd_compress_request(codec::ByteView body);

// A streaming encoder of one frame. `pledged` (the input's whole size, when known) lets the frame
// record it and shrinks the window to fit small inputs.
class ZstdEncoder {
 public:
  ZstdEncoder(int window_log, int level, std::optional<std::uint64_t> pledged);
  ~ZstdEncoder();
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;
  bool valid() const { return ctx_ != nullptr; }
  // False when the sink stopped or the encoder failed.
  bool write(codec::ByteView input, const ZstdSink& sink);
  bool finish(const ZstdSink& sink);

 private:
  bool drive(codec::ByteView input, bool end, const ZstdSink& sink);
  void* ctx_ = nullptr;
};

// A streaming decoder of one or more frames whose windows are at most 2^window_log_max bytes.
class ZstdDecoder {
 public:
  explicit ZstdDecoder(int window_log_max);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  // Decodes the input through the sink: the decoder's error text when the bytes are not zstd
  // (or need a larger window); an empty text when the sink stopped.
  std::expected<void, std::string> feed(codec::ByteView input, const ZstdSink& sink);
  // Whether the input so far ends where a frame ends: a cut stream does not.
  bool at_frame_end() const { return at_end_; }
  // Whether any input was fed.
  bool started() const { return started_; }

 private:
  void* ctx_ = nullptr;
  bool at_end_ = true;
  bool started_ = false;
};

// The memory a relay lets its zstd coders hold at once, all requests together.
inline constexpr std::uint64_t kRelayZstdBudget = 224ull << 20;

// Takes room from the relay's budget for as long as it lives.
class ZstdBudgetShare {
 public:
  ZstdBudgetShare() = default;
  explicit ZstdBudgetShare(std::uint64_t bytes) : bytes_(bytes) {}
  ZstdBudgetShare(ZstdBudgetShare&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  ZstdBudgetShare& operator=(ZstdBudgetShare&& other) noexcept;
  ~ZstdBudgetShare();
  bool held() const { return bytes_ != 0; }

 private:
  std::uint64_t bytes_ = 0;
};

// The largest answer window, kAnswerZstdWindowLog down to 2^17 bytes, whose encoder fits in what
// is left of the budget (none fits: nothing held, and the answer goes as it is). A window wider
// than the answer's known size is not asked for.
struct AnswerZstdRoom {
  int window_log = 0;
  ZstdBudgetShare share;
};
AnswerZstdRoom reserve_answer_zstd(std::optional<std::uint64_t> size);
// Room for one request decoder, waiting for it while other requests hold the budget.
ZstdBudgetShare reserve_request_zstd();

}  // namespace varn::net
