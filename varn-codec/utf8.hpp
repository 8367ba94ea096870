#pragma once
// UTF-8 checks, the lossy conversion of a path to text, and its slash form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/codec_error.hpp"

namespace varn::codec {

// Where a byte string stops being UTF-8: the index of the first bad sequence, and its length, or
// no length when the input ends inside a sequence that could still have been valid.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  return find_utf8_fault(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from
// index {}".
std::string utf8_fault_text(const Utf8Fault& fault);

// The bytes as text, or Backend with the fault's text.
CodecResult<std::string_view> require_utf8(std::span<const std::uint8_t> bytes);

// Each maximal ill-formed sequence becomes U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Every backslash becomes a slash, in place.
void slash_path_in_place(std::string& path);
// The text with every backslash turned into a slash.
std::string slash_path_cow(std::string_view path);
// A path as the text stored, hashed and shown everywhere: lossy UTF-8, backslashes as slashes.
std::string to_slash_path(std::string_view path);

}  // namespace varn::codec
