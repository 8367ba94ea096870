// A forge's proposal posture: what decodes is written back and must read the same.

#include "fuzz/fuzz.hpp"
#include "varn-codec/forge_payloads.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_posture(varn::fuzz::input(data, size));
  if (!first) return 0;
  VARN_FUZZ_EXPECT(size >= 4);
  auto second = decode_posture(encode_posture(*first));
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
