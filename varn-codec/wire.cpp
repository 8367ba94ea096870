/*
 * Writes and reads the primitives that documents are made of. ByteWriter appends to one buffer and
 * holds its first failure until finish(), while ByteCursor reports a failure at the read that hits
 * it. The larger reads are stacked on the smaller: a string is read as a checked view, that as a
 * slice, and that as a 32-bit length and its bytes. Integers are built with shifts, so the host's
 * byte order does not matter.
 */
#include "varn-codec/wire.hpp"

#include "varn-codec/utf8.hpp"

namespace varn::codec {

CodecError truncated_error() {
  return CodecError::backend("bundle truncated");
}

CodecError count_overflow_error() {
  return CodecError::backend(
      "count exceeds u32::MAX — varn wire format uses 32-bit length prefixes");
}

void ByteWriter::write_u32(std::uint32_t v) {
  // Lowest byte first: 0x01020304 is written as 04 03 02 01.
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  buf_.insert(buf_.end(), b, b + 4);
}

void ByteWriter::write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  buf_.insert(buf_.end(), b, b + 8);
}

void ByteWriter::write_u32_len(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    fail(count_overflow_error());
    // Keep the layout's width so later offsets stay meaningful; the document is refused anyway.
    write_u32(0);
    return;
  }
  write_u32(static_cast<std::uint32_t>(n));
}

void ByteWriter::write_len_bytes(ByteView bytes) {
  write_u32_len(bytes.size());
  // On overflow write_u32_len has already written a length of 0 and failed the writer, so the
  // bytes are left out to agree with that length.
  if (bytes.size() <= std::numeric_limits<std::uint32_t>::max()) write_raw(bytes);
}

void ByteWriter::write_path_text(std::string_view path) {
  write_text(to_slash_path(path));
}

CodecResult<Bytes> ByteWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  // The explicit move hands over the buffer; returning the member by name would copy it.
  return std::move(buf_);
}

CodecResult<std::uint8_t> ByteCursor::read_u8() {
  if (remaining() < 1) return std::unexpected(truncated_error());
  return bytes_[pos_++];
}

CodecResult<std::uint32_t> ByteCursor::read_u32() {
  if (remaining() < 4) return std::unexpected(truncated_error());
  const std::uint8_t* p = bytes_.data() + pos_;
  pos_ += 4;
  // Each byte is widened before its shift; a plain byte would be promoted to a signed int, where a
  // shift by 24 can reach the sign bit.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

CodecResult<std::uint64_t> ByteCursor::read_u64() {
  if (remaining() < 8) return std::unexpected(truncated_error());
  const std::uint8_t* p = bytes_.data() + pos_;
  pos_ += 8;
  std::uint64_t v = 0;
  // Starts at the last byte, the highest, and each later step pushes it further up: 01 followed by
  // seven zeros gives 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

CodecResult<ByteView> ByteCursor::read_bytes(std::size_t n) {
  // Comparing with what is left, not pos_ + n with the size, cannot overflow for a huge n. It also
  // keeps pos_ within the document, which the subtraction in remaining() relies on.
  if (remaining() < n) return std::unexpected(truncated_error());
  // The view points into the borrowed document and is valid only as long as those bytes are.
  ByteView out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

CodecResult<void> ByteCursor::skip(std::size_t n) {
  if (remaining() < n) return std::unexpected(truncated_error());
  pos_ += n;
  return {};
}

CodecResult<ByteView> ByteCursor::read_len_slice() {
  auto n = read_u32();
  if (!n) return std::unexpected(std::move(n.error()));
  return read_bytes(*n);
}

CodecResult<Bytes> ByteCursor::read_len_bytes() {
  auto s = read_len_slice();
  if (!s) return std::unexpected(std::move(s.error()));
  return Bytes(s->begin(), s->end());
}

CodecResult<std::string_view> ByteCursor::read_len_str_view() {
  auto s = read_len_slice();
  if (!s) return std::unexpected(std::move(s.error()));
  // Here the text is checked; read_len_slice and read_len_bytes return whatever bytes they find.
  return require_utf8(*s);
}

CodecResult<std::string> ByteCursor::read_len_string() {
  auto s = read_len_str_view();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

CodecResult<std::string> ByteCursor::read_path_text() {
  auto s = read_len_string();
  // An error passes through untouched. In UTF-8 a backslash byte is never part of a longer
  // character, so replacing it keeps the text valid.
  if (s) slash_path_in_place(*s);
  return s;
}

CodecResult<bool> ByteCursor::read_presence() {
  auto b = read_u8();
  if (!b) return std::unexpected(std::move(b.error()));
  return *b != 0;
}

CodecResult<std::optional<std::uint64_t>> ByteCursor::read_opt_u64() {
  auto present = read_presence();
  if (!present) return std::unexpected(std::move(present.error()));
  // An absent value takes one byte in all, a present one nine.
  if (!*present) return std::optional<std::uint64_t>{};
  auto v = read_u64();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::uint64_t>(*v);
}

CodecResult<FormatHeader> ByteCursor::read_format_header() {
  if (remaining() < 2) return std::unexpected(truncated_error());
  FormatHeader h{bytes_[pos_], bytes_[pos_ + 1]};
  // Checked before pos_ moves, so a refused header is not consumed. Version 0 is refused like 15
  // and above, while the reserved byte is returned whatever its value.
  if (h.version < kOldestFormatVersion || h.version > kFormatVersion)
    return std::unexpected(CodecError::unsupported_format(h.version, kFormatVersion));
  pos_ += 2;
  return h;
}

}  // namespace varn::codec
