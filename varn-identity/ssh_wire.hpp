#pragma once
// The byte and text forms OpenSSH files share: big-endian 32-bit integers, length-prefixed
// strings, base64 and PEM-style armour.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::identity::ssh {

using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends to a byte buffer that the caller owns (so a buffer holding secrets can be wiped).
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u32(std::uint32_t v);
  // A 32-bit length, then the bytes. Lengths past 32 bits are a broken invariant: nothing here
  // writes anything near that size.
  void string(ByteView bytes);
  void string(std::string_view text) { string(bytes_of(text)); }
  void raw(ByteView bytes);

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads from a view; every read fails (nothing) when too few bytes are left, and never reads
// past the end.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  std::optional<std::uint32_t> u32();
  std::optional<ByteView> string();
  std::optional<ByteView> raw(std::size_t n);
  ByteView rest() const { return in_; }
  bool empty() const { return in_.empty(); }

 private:
  ByteView in_;
};

// Standard base64 with '=' padding.
std::string base64_encode(ByteView bytes);
// Standard base64; padding optional. Nothing on any other character (white space included) or
// on a length that cannot end a base64 text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// "-----BEGIN <label>-----", the base64 body in lines of 70 characters, "-----END <label>-----",
// each line ended by a line feed.
std::string armour(std::string_view label, ByteView body);

// The body between the BEGIN and END lines of the label. White space around the armour and
// inside the body (carriage returns included) is ignored. On failure nothing, and a short
// description in `error` when given.
std::optional<std::vector<std::uint8_t>> unarmour(std::string_view label, std::string_view text,
                                                  std::string* error);

}  // namespace varn::identity::ssh
