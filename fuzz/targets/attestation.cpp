// One attestation record, and the landmark record its role may hold: both round-trip.

#include "varn-codec/attestation.hpp"
#include "fuzz/fuzz.hpp"
#include "varn-codec/reserved_role.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteCursor in(varn::fuzz::input(data, size));
  auto first = read_attestation(in);
  // Bytes left in the input after the record are tolerated, as only the second read is checked for
  // reaching its end.
  if (!first) return 0;
  (void)verify_attestation(*first);
  ByteWriter out;
  write_attestation(out, *first);
  auto encoded = std::move(out).finish();
  VARN_FUZZ_EXPECT(encoded.has_value());
  ByteCursor again(*encoded);
  auto second = read_attestation(again);
  VARN_FUZZ_EXPECT(second.has_value());
  // Equal records alone would not show that the writer had emitted extra bytes after what the
  // reader takes.
  VARN_FUZZ_EXPECT(again.at_end());
  VARN_FUZZ_EXPECT(*second == *first);

  if (auto landmark = landmark_role_of(first->body)) {
    // Landmarks are compared, not their written forms, so the body may spell one differently from
    // format_role.
    auto reparsed = landmark_role_of(format_role(*landmark));
    VARN_FUZZ_EXPECT(reparsed.has_value());
    VARN_FUZZ_EXPECT(*reparsed == *landmark);
  }
  return 0;
}
