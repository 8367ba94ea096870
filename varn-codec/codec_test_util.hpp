#pragma once
// Helpers shared by the codec's unit tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec::testing {

inline Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// An id with every byte `n`.
inline Oid oid_of(int n) {
  Oid o;
  o.bytes.fill(static_cast<std::uint8_t>(n));
  return o;
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The display text of a failed result, or a note that it did not fail.
template <class T>
std::string error_text(const CodecResult<T>& r) {
  if (r) return "<succeeded>";
  return codec_error_display(r.error());
}

template <class T>
std::string backend_text(const CodecResult<T>& r) {
  if (r) return "<succeeded>";
  if (r.error().kind() != CodecErrorKind::Backend) return codec_error_debug(r.error());
  return std::string(r.error().backend_message());
}

// Every proper prefix of a valid encoding must fail cleanly with a codec error (no crash, no
// partial success). decode(bytes) -> CodecResult<T>.
template <class Decode>
void expect_every_prefix_fails(const Bytes& full, Decode&& decode) {
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = decode(prefix);
    EXPECT_FALSE(r.has_value()) << "prefix of " << n << " of " << full.size() << " bytes decoded";
  }
}

}  // namespace varn::codec::testing
