/*
 * Finds the first place where bytes stop being UTF-8, and builds on that one scan the strict
 * check, the fault text and the lossy conversion. The scan skips ASCII quickly and checks other
 * sequences byte by byte. Slash conversion is separate, and to_slash_path applies it after the
 * lossy step.
 */
#include "varn-codec/utf8.hpp"

#include <cstring>

#include <fmt/format.h>

namespace varn::codec {

namespace {

// Zero means the byte cannot start a multi-byte sequence: continuation bytes, c0 and c1 (which
// could only begin overlong forms), and f5 upwards.
std::size_t sequence_width(std::uint8_t first) {
  if (first >= 0xc2 && first <= 0xdf) return 2;
  if (first >= 0xe0 && first <= 0xef) return 3;
  if (first >= 0xf0 && first <= 0xf4) return 4;
  return 0;
}

bool is_continuation(std::uint8_t b) {
  return (b & 0xc0) == 0x80;
}

// The second byte of a multi-byte sequence has a narrower range for some lead bytes: this refuses
// overlong forms, surrogates and values above U+10FFFF.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  // At the edges, e0 9f would encode a value below U+0800, ed a0 starts the surrogates at U+D800,
  // f0 8f stays below U+10000, and f4 90 reaches U+110000.
  switch (first) {
    case 0xe0:
      return second >= 0xa0 && second <= 0xbf;
    case 0xed:
      return second >= 0x80 && second <= 0x9f;
    case 0xf0:
      return second >= 0x90 && second <= 0xbf;
    case 0xf4:
      return second >= 0x80 && second <= 0x8f;
    default:
      return is_continuation(second);
  }
}

// Checks the sequence starting at i. Returns 0 when it is valid (and sets width), otherwise the
// fault found there.
std::optional<Utf8Fault> check_at(std::span<const std::uint8_t> s, std::size_t i,
                                  std::size_t& width) {
  std::uint8_t first = s[i];
  width = sequence_width(first);
  if (width == 0) return Utf8Fault{i, 1};
  for (std::size_t k = 1; k < width; ++k) {
    // The input ended while every byte so far fitted, so the fault has no length.
    if (i + k >= s.size()) return Utf8Fault{i, std::nullopt};
    bool ok = k == 1 ? second_byte_ok(first, s[i + k]) : is_continuation(s[i + k]);
    // Only the k bytes that fitted are counted. In e2 82 'x' the length is 2, and the 'x' is left
    // to be read again as a possible start.
    if (!ok) return Utf8Fault{i, k};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Plain ASCII runs are the common case: step over them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask tests the top bit of each of the eight bytes, so byte order does not matter.
      // After the break the single-byte step below walks up to the non-ASCII byte.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // Sixteen ASCII bytes leave i equal to n here, and bytes[i] would then be out of range.
    if (i >= n) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (auto fault = check_at(bytes, i, width)) return fault;
    i += width;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                       fault.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

CodecResult<std::string_view> require_utf8(std::span<const std::uint8_t> bytes) {
  if (auto fault = find_utf8_fault(bytes))
    return std::unexpected(CodecError::backend(utf8_fault_text(*fault)));
  // The view borrows the caller's bytes, which must outlive it.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string utf8_lossy(std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto fault = find_utf8_fault(bytes);
  if (!fault) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t start = 0;
  while (fault) {
    // The fault index counts from start, not from the beginning of the text. For e2 82 'x' ff the
    // first fault is at 0 with length 2, so start becomes 2; the next is at 1, so at is 3 and the
    // 'x' between them is copied.
    std::size_t at = start + fault->valid_up_to;
    out.append(text.substr(start, at - start));
    out += "\xef\xbf\xbd";
    if (!fault->error_len) return out;  // an incomplete tail is one replacement
    start = at + *fault->error_len;
    fault = find_utf8_fault(bytes.subspan(start));
  }
  out.append(text.substr(start));
  return out;
}

// Bytewise replacement cannot split a character, since a backslash byte never occurs inside a
// multi-byte sequence.
void slash_path_in_place(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

std::string slash_path_cow(std::string_view path) {
  std::string out(path);
  slash_path_in_place(out);
  return out;
}

std::string to_slash_path(std::string_view path) {
  std::string out = utf8_lossy(path);
  slash_path_in_place(out);
  return out;
}

}  // namespace varn::codec
