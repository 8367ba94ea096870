/*
 * Negotiates zstd between HTTP peers, runs bodies through streaming zstd contexts and rations the
 * memory those contexts use. Header values are parsed without allocating until a coding name is
 * returned. Encoder and decoder both loop over a fixed scratch buffer and hand each filled part to
 * a sink, which can stop them by returning false. One counter shared by the whole process, guarded
 * by a mutex, records the bytes reserved. A reservation comes back as a move-only share whose
 * destructor returns the room, so the share has to live as long as the coder it pays for.
 */
#include "varn-net/wire_zstd.hpp"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "varn-codec/invariant.hpp"

namespace varn::net {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Only `text` is folded, so `lower` must already be lower case. The cast to unsigned char is
// needed because tolower is undefined for negative char values.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  return true;
}

// A q-value's weight in thousandths, as HTTP writes it ("0", "0.5", "1.000"); none when unreadable.
std::optional<int> q_thousandths(std::string_view value) {
  value = trim_blanks(value);
  if (value.empty() || (value[0] != '0' && value[0] != '1')) return std::nullopt;
  int whole = value[0] - '0';
  int fraction = 0;
  if (value.size() > 1) {
    // Five characters hold the longest form, one digit, a point and three decimals: "0.1234" is
    // refused, while "1." passes as 1000.
    if (value[1] != '.' || value.size() > 5) return std::nullopt;
    int scale = 100;
    for (char c : value.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      // Each digit counts a tenth of the one before: "0.25" adds 2 * 100 and then 5 * 10, giving
      // 250.
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  const int q = whole * 1000 + fraction;
  // A leading 1 allows only zero decimals: "1.001" comes to 1001 and is refused.
  return q > 1000 ? std::nullopt : std::optional(q);
}

struct Budget {
  std::mutex lock;
  std::condition_variable freed;
  std::uint64_t used = 0;
};

Budget& relay_budget() {
  // Never deleted, so a share destroyed late in process exit still finds a live mutex and counter.
  static Budget* budget = new Budget;
  return *budget;
}

bool try_take(std::uint64_t bytes) {
  Budget& budget = relay_budget();
  const std::lock_guard guard(budget.lock);
  // The test and the addition happen under one lock; otherwise two threads could both take the
  // last room.
  if (budget.used + bytes > kRelayZstdBudget) return false;
  budget.used += bytes;
  return true;
}

// What an encoder of that window holds: its window, its tables and its buffers, with room to
// spare.
std::uint64_t encoder_cost(int window_log) {
  // For a window log of 23 this is 8 + 2 + 4 = 14 MiB; for 27 it is 128 + 32 + 4 = 164 MiB, so the
  // 224 MiB budget holds only one of those at a time.
  const std::uint64_t window = std::uint64_t{1} << window_log;
  return window + window / 4 + (std::uint64_t{4} << 20);
}

std::uint64_t decoder_cost(int window_log) {
  return (std::uint64_t{1} << window_log) + (std::uint64_t{1} << 20);
}

constexpr std::size_t kCoderPiece = 128 * 1024;

}  // namespace

bool accepts_zstd(std::string_view accept_encoding) {
  std::size_t start = 0;
  while (start <= accept_encoding.size()) {
    std::size_t comma = accept_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    std::string_view item = accept_encoding.substr(start, comma - start);
    // Stepping past the comma before any `continue` keeps the loop moving. After the last item
    // `start` is size + 1, which ends it.
    start = comma + 1;
    std::string_view coding = item;
    std::string_view params;
    if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      coding = item.substr(0, semi);
      params = item.substr(semi + 1);
    }
    if (!equals_lower(trim_blanks(coding), kZstdCoding)) continue;
    int q = 1000;
    // Parameters other than q are ignored; a q that does not read refuses the coding.
    std::size_t at = 0;
    while (at <= params.size()) {
      std::size_t semi = params.find(';', at);
      if (semi == std::string_view::npos) semi = params.size();
      const std::string_view param = trim_blanks(params.substr(at, semi - at));
      at = semi + 1;
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos || !equals_lower(trim_blanks(param.substr(0, eq)), "q"))
        continue;
      const std::optional<int> read = q_thousandths(param.substr(eq + 1));
      // The last q wins when several are given. Zero does not end the search, so a later zstd item
      // can still be accepted.
      q = read ? *read : 0;
    }
    if (q > 0) return true;
  }
  return false;
}

std::string content_coding(std::string_view content_encoding) {
  std::string out(trim_blanks(content_encoding));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

codec::Bytes zstd_compress_request(codec::ByteView body) {
  codec::Bytes out;
  out.reserve(body.size() / 4 + 64);
  // The pledged size must equal what is written, or zstd fails the frame at its end. The one
  // `write` below passes exactly that many bytes.
  ZstdEncoder encoder(kRequestZstdWindowLog, 3, body.size());
  const ZstdSink keep = [&](codec::ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  };
  if (!encoder.valid() || !encoder.write(body, keep) || !encoder.finish(keep))
    invariant_broken("zstd compresses a request body in memory");
  return out;
}

ZstdEncoder::ZstdEncoder(int window_log, int level, std::optional<std::uint64_t> pledged) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (ctx == nullptr) return;
  bool set = !ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level));
  set = set && !ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window_log));
  // No long-distance matcher: on sync bundles, whose repeats are the previous version's record a
  // few dozen kilobytes back, it made the answer slower to build and no smaller.
  if (pledged) set = set && !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(ctx, *pledged));
  // A refused setting leaves `ctx_` null, so callers see it through `valid()`, and `drive` returns
  // false.
  if (!set) {
    ZSTD_freeCCtx(ctx);
    return;
  }
  ctx_ = ctx;
}

ZstdEncoder::~ZstdEncoder() {
  if (ctx_ != nullptr) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_));
}

bool ZstdEncoder::drive(codec::ByteView input, bool end, const ZstdSink& sink) {
  if (ctx_ == nullptr) return false;
  auto* ctx = static_cast<ZSTD_CCtx*>(ctx_);
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(kCoderPiece, ZSTD_CStreamOutSize()));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (true) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    // `in` keeps its position across rounds while `out` starts afresh, so the sink must use or
    // copy a piece before it returns.
    const std::size_t left =
        ZSTD_compressStream2(ctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return false;
    if (out.pos > 0 && !sink(codec::ByteView(buffer.data(), out.pos))) return false;
    // Ending a frame takes calls until zstd reports nothing left to flush. A plain write stops
    // once the input is taken, and its output may stay in the context until `finish`.
    if (end ? left == 0 : in.pos == in.size) return true;
  }
}

bool ZstdEncoder::write(codec::ByteView input, const ZstdSink& sink) {
  return drive(input, false, sink);
}

bool ZstdEncoder::finish(const ZstdSink& sink) {
  return drive({}, true, sink);
}

ZstdDecoder::ZstdDecoder(int window_log_max) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) invariant_broken("zstd makes a decoder");
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, window_log_max)))
    invariant_broken("zstd takes a decoder's window limit");
  ctx_ = ctx;
}

ZstdDecoder::~ZstdDecoder() {
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx_));
}

std::expected<void, std::string> ZstdDecoder::feed(codec::ByteView input, const ZstdSink& sink) {
  auto* ctx = static_cast<ZSTD_DCtx*>(ctx_);
  if (!input.empty()) started_ = true;
  std::vector<std::uint8_t> buffer(kCoderPiece);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (true) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t before = in.pos;
    const std::size_t hint = ZSTD_decompressStream(ctx, &out, &in);
    // A frame that needs a window above the constructor's limit also ends here.
    if (ZSTD_isError(hint)) return std::unexpected(std::string(ZSTD_getErrorName(hint)));
    // A call that moved nothing (asked again after a frame's end) leaves the answer as it was.
    if (in.pos != before || out.pos > 0) at_end_ = hint == 0;
    if (out.pos > 0 && !sink(codec::ByteView(buffer.data(), out.pos)))
      return std::unexpected(std::string());
    // A full output buffer may leave decoded bytes inside the decoder even when the input is used.
    if (in.pos == in.size && out.pos < out.size) return {};
  }
}

ZstdBudgetShare& ZstdBudgetShare::operator=(ZstdBudgetShare&& other) noexcept {
  if (this != &other) {
    // `gone` takes the room held so far and returns it when this block ends; without it, that room
    // would stay counted for good.
    ZstdBudgetShare gone(std::move(*this));
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

ZstdBudgetShare::~ZstdBudgetShare() {
  if (bytes_ == 0) return;
  Budget& budget = relay_budget();
  {
    const std::lock_guard guard(budget.lock);
    budget.used -= bytes_;
  }
  // Wakes every waiter because one share can make room for several: a 44 MiB encoder share covers
  // four 9 MiB request decoders.
  budget.freed.notify_all();
}

AnswerZstdRoom reserve_answer_zstd(std::optional<std::uint64_t> size) {
  int widest = kAnswerZstdWindowLog;
  if (size) {
    int fits = 17;
    while (fits < widest && (std::uint64_t{1} << fits) < *size) ++fits;
    widest = fits;
  }
  // With the budget untouched and no size given, successive calls get 27 (164 MiB), 25 (44 MiB)
  // and 23 (14 MiB). The 2 MiB left fits no encoder, so the next call holds nothing.
  for (int log = widest; log >= 17; log -= 2) {
    const std::uint64_t cost = encoder_cost(log);
    if (try_take(cost)) return {log, ZstdBudgetShare(cost)};
  }
  return {};
}

ZstdBudgetShare reserve_request_zstd() {
  const std::uint64_t cost = decoder_cost(kRequestZstdWindowLog);
  Budget& budget = relay_budget();
  std::unique_lock guard(budget.lock);
  // Waiting releases the lock, and the condition is checked again with it held, so the addition
  // below cannot pass the budget. The 9 MiB cost is under the whole budget, so the wait can be
  // met.
  budget.freed.wait(guard, [&] { return budget.used + cost <= kRelayZstdBudget; });
  budget.used += cost;
  return ZstdBudgetShare(cost);
}

}  // namespace varn::net
