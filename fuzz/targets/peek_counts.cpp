// A host's /grants/peek answer as the client reads it: a total from four bytes on, the count of
// standing self-grants from eight, and a short answer refused.

#include "fuzz/fuzz.hpp"
#include "varn-net/grant_list.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto peek = net::decode_peek_counts(fuzz::input(data, size));
  VARN_FUZZ_EXPECT(peek.has_value() == (size >= 4));
  if (!peek) {
    VARN_FUZZ_EXPECT(peek.error() == "peek response too short");
    return 0;
  }
  VARN_FUZZ_EXPECT(peek->self_grants.has_value() == (size >= 8));
  const auto u32_at = [&](std::size_t pos) {
    return static_cast<std::uint32_t>(data[pos]) | static_cast<std::uint32_t>(data[pos + 1]) << 8 |
           static_cast<std::uint32_t>(data[pos + 2]) << 16 |
           static_cast<std::uint32_t>(data[pos + 3]) << 24;
  };
  VARN_FUZZ_EXPECT(peek->total == u32_at(0));
  if (peek->self_grants) VARN_FUZZ_EXPECT(*peek->self_grants == u32_at(4));
  return 0;
}
