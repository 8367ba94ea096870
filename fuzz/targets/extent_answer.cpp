// What a forge answers a proposal with (the change id, the tip, the stack it derived and the
// base under it): what decodes is written back and must read the same.

#include "fuzz/fuzz.hpp"
#include "varn-codec/forge_payloads.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_propose_answer(varn::fuzz::input(data, size));
  if (!first) return 0;
  auto encoded = encode_propose_answer(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_propose_answer(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
