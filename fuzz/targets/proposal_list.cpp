// A forge's proposal list: what decodes is written back and must read the same.

#include "fuzz/fuzz.hpp"
#include "varn-codec/forge_payloads.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_proposal_list(varn::fuzz::input(data, size));
  if (!first) return 0;
  auto encoded = encode_proposal_list(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_proposal_list(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
