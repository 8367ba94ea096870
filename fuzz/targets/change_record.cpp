// One change record: the first byte is the format version it was written in, the rest the record.
// What decodes is written in the current format and must read back the same.

#include "varn-codec/change_record.hpp"
#include "fuzz/fuzz.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = varn::fuzz::input(data, size);
  if (bytes.empty() || !varn::fuzz::valid_version(bytes[0])) return 0;
  ByteCursor in(bytes.subspan(1));
  auto first = read_change_record(in, bytes[0]);
  if (!first) return 0;
  first->from_unsigned_format = false;
  varn::fuzz::to_carried_form(*first);
  ByteWriter out;
  write_change_record(out, *first);
  auto encoded = std::move(out).finish();
  VARN_FUZZ_EXPECT(encoded.has_value());
  ByteCursor again(*encoded);
  auto second = read_change_record(again, kFormatVersion);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(again.at_end());
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
