#pragma once
// What every fuzz target shares: the libFuzzer entry point's signature, a view of the input, and
// the abort that turns a broken round trip into a crash every engine records.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "varn-codec/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace varn::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, what);
  std::abort();
}

// An engine may hand a null pointer with an empty input.
inline codec::ByteView input(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? codec::ByteView{} : codec::ByteView{data, size};
}

// Decoders that read a field set by format version take it from the input's first byte; anything
// outside the versions a reader accepts is not an input for them.
inline bool valid_version(std::uint8_t byte) {
  return byte >= 1 && byte <= codec::kFormatVersion;
}

}  // namespace varn::fuzz

#define VARN_FUZZ_EXPECT(cond)                                  \
  do {                                                          \
    if (!(cond)) ::varn::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)
