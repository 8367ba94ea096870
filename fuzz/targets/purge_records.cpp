// A counted list of purge records: the first byte is the format version, the rest the list. What
// decodes is written in the current form and must read back the same; signatures are checked
// only so that any key the records carry reaches the verifier.

#include "fuzz/fuzz.hpp"
#include "varn-codec/purge_record.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = varn::fuzz::input(data, size);
  if (bytes.empty() || !varn::fuzz::valid_version(bytes[0])) return 0;
  ByteCursor in(bytes.subspan(1));
  auto first = read_purge_records(in, bytes[0]);
  if (!first) return 0;
  for (const auto& record : *first) (void)verify_purge_signature(record);
  ByteWriter out;
  write_purge_records(out, *first);
  auto encoded = std::move(out).finish();
  VARN_FUZZ_EXPECT(encoded.has_value());
  ByteCursor again(*encoded);
  auto second = read_purge_records(again, kFormatVersion);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(again.at_end());
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
