// An ingest request as a forge receives it: what decodes is written back, must read the same, and
// writing that again gives the same bytes (the optional tails are left out the same way).

#include "fuzz/fuzz.hpp"
#include "varn-codec/forge_payloads.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_ingest_request(varn::fuzz::input(data, size));
  if (!first) return 0;
  auto encoded = encode_ingest_request(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_ingest_request(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);
  VARN_FUZZ_EXPECT(encode_ingest_request(*second) == encoded);
  return 0;
}
