// Rename pairs as a change record carries them: the first byte is the format version, the rest
// the pairs. They round-trip, and normalizing them twice changes nothing the first time did not.

#include "varn-codec/rename_pairs.hpp"
#include "fuzz/fuzz.hpp"
#include "varn-codec/change_record.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = varn::fuzz::input(data, size);
  if (bytes.empty() || !varn::fuzz::valid_version(bytes[0])) return 0;
  ByteCursor in(bytes.subspan(1));
  auto first = read_path_pairs_v12(in, bytes[0]);
  if (!first) return 0;
  ByteWriter out;
  write_path_pairs(out, *first);
  auto encoded = std::move(out).finish();
  VARN_FUZZ_EXPECT(encoded.has_value());
  ByteCursor again(*encoded);
  auto second = read_path_pairs_v12(again, kFormatVersion);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(again.at_end());
  VARN_FUZZ_EXPECT(*second == *first);

  auto normalized = normalize_rename_pairs(*first);
  VARN_FUZZ_EXPECT(normalize_rename_pairs(normalized) == normalized);
  return 0;
}
