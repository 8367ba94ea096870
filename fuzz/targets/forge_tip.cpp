// A forge's tip answer (format header, generation, counted id list): what decodes is written back
// and must read the same.

#include "varn-codec/forge_tip.hpp"
#include "fuzz/fuzz.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_forge_tip(varn::fuzz::input(data, size));
  if (!first) return 0;
  ByteWriter out;
  out.write_format_header();
  out.write_u64(first->generation);
  write_id_list(out, first->heads);
  auto encoded = std::move(out).finish();
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_forge_tip(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
