#pragma once
// The primitives every binary document is written with and read back through: little-endian
// integers, 32-bit counts and lengths, raw fixed-size arrays, optional values as a presence byte,
// and the two-byte format header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"

namespace varn::codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The version writers put in every format header; readers accept 1 up to it.
inline constexpr std::uint8_t kFormatVersion = 14;
inline constexpr std::uint8_t kOldestFormatVersion = 1;

// Short input, whatever the document.
CodecError truncated_error();
// A count or length that does not fit the format's 32-bit field.
CodecError count_overflow_error();

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// An owned copy of the text's bytes.
inline Bytes bytes_of_text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Builds a document in one growable buffer. A count or length above 2^32-1 cannot be encoded:
// the first such value makes the writer failed, and finish() reports it instead of the bytes.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

  void write_u8(std::uint8_t v) { buf_.push_back(v); }
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  void write_raw(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  template <std::size_t N, class Tag>
  void write_fixed(const FixedBytes<N, Tag>& v) {
    write_raw(v);
  }
  // 14, 0.
  void write_format_header() {
    write_u8(kFormatVersion);
    write_u8(0);
  }
  // A count or length; above 2^32-1 the writer fails.
  void write_u32_len(std::size_t n);
  void write_len_bytes(ByteView bytes);
  void write_text(std::string_view text) { write_len_bytes(as_bytes(text)); }
  // A path: lossy UTF-8 with every backslash written as a slash.
  void write_path_text(std::string_view path);
  void write_presence(bool present) { write_u8(present ? 1 : 0); }
  void write_opt_u64(const std::optional<std::uint64_t>& v) {
    write_presence(v.has_value());
    if (v) write_u64(*v);
  }
  template <std::size_t N, class Tag>
  void write_opt_fixed(const std::optional<FixedBytes<N, Tag>>& v) {
    write_presence(v.has_value());
    if (v) write_fixed(*v);
  }

  // Records a failure; the first one is kept.
  void fail(CodecError error) {
    if (!error_) error_ = std::move(error);
  }
  bool ok() const { return !error_.has_value(); }
  const std::optional<CodecError>& error() const { return error_; }

  std::size_t size() const { return buf_.size(); }
  Bytes& buffer() { return buf_; }
  const Bytes& buffer() const { return buf_; }
  // The document, or the first failure.
  CodecResult<Bytes> finish() &&;

 private:
  Bytes buf_;
  std::optional<CodecError> error_;
};

struct FormatHeader {
  std::uint8_t version = kFormatVersion;
  std::uint8_t reserved = 0;
};

// Reads one document it borrows. Every read checks the bytes left before it allocates or copies;
// after a failed read the position is of no further use.
class ByteCursor {
 public:
  explicit ByteCursor(ByteView bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  ByteView document() const { return bytes_; }
  ByteView rest() const { return bytes_.subspan(pos_); }

  CodecResult<std::uint8_t> read_u8();
  CodecResult<std::uint32_t> read_u32();
  CodecResult<std::uint64_t> read_u64();
  // A view of the next n bytes inside the document.
  CodecResult<ByteView> read_bytes(std::size_t n);
  CodecResult<void> skip(std::size_t n);
  template <class Fixed>
  CodecResult<Fixed> read_fixed() {
    auto b = read_bytes(Fixed::kSize);
    if (!b) return std::unexpected(std::move(b.error()));
    return *Fixed::from_span(*b);
  }
  CodecResult<Nonce> read_nonce12() { return read_fixed<Nonce>(); }
  CodecResult<Oid> read_id32() { return read_fixed<Oid>(); }
  // A count, then that many bytes, as a view.
  CodecResult<ByteView> read_len_slice();
  // A count, then that many bytes, copied.
  CodecResult<Bytes> read_len_bytes();
  // A count, then that many bytes of UTF-8.
  CodecResult<std::string> read_len_string();
  // A count then bytes that must be UTF-8, as a view (no copy).
  CodecResult<std::string_view> read_len_str_view();
  // A text read as a path: UTF-8, with every backslash turned into a slash.
  CodecResult<std::string> read_path_text();
  // Any non-zero presence byte means present.
  CodecResult<bool> read_presence();
  CodecResult<std::optional<std::uint64_t>> read_opt_u64();
  template <class Fixed>
  CodecResult<std::optional<Fixed>> read_opt_fixed() {
    auto present = read_presence();
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::optional<Fixed>{};
    auto v = read_fixed<Fixed>();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<Fixed>(*v);
  }
  // Version 1 to 14 and the reserved byte; other versions are UnsupportedFormat.
  CodecResult<FormatHeader> read_format_header();

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

// Room to reserve for a list whose count was read from a document: never more than the kind's
// cap, nor more items than the bytes left could hold.
inline std::size_t reserve_for_count(std::uint32_t count, std::size_t cap, std::size_t remaining,
                                     std::size_t min_item_bytes) {
  std::size_t by_bytes = min_item_bytes ? remaining / min_item_bytes : remaining;
  return std::min<std::size_t>({count, cap, by_bytes});
}

// Reads a count, then that many items with read_item(cursor) -> CodecResult<T>.
template <class T, class ReadItem>
CodecResult<std::vector<T>> read_list(ByteCursor& cursor, std::size_t cap,
                                      std::size_t min_item_bytes, ReadItem&& read_item) {
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<T> items;
  items.reserve(reserve_for_count(*count, cap, cursor.remaining(), min_item_bytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto item = read_item(cursor);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace varn::codec
