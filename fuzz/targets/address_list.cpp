// An address list as the relay's /offer and /wants read it (a format header, then whole 32-byte
// ids): it reads exactly when the version is one this build reads and the rest is whole ids, and
// what reads is written back as the same ids.

#include <algorithm>

#include "fuzz/fuzz.hpp"
#include "varn-net/wire_codecs.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  auto ids = net::decode_address_list(bytes);
  const bool readable = size >= 2 && fuzz::valid_version(data[0]) && (size - 2) % 32 == 0;
  VARN_FUZZ_EXPECT(ids.has_value() == readable);
  if (!ids) {
    VARN_FUZZ_EXPECT(!ids.error().empty());
    return 0;
  }
  VARN_FUZZ_EXPECT(ids->size() == (size - 2) / 32);
  const codec::Bytes again = net::encode_address_list(*ids);
  VARN_FUZZ_EXPECT(again.size() == size && again[0] == codec::kFormatVersion && again[1] == 0);
  VARN_FUZZ_EXPECT(std::equal(again.begin() + 2, again.end(), bytes.begin() + 2));
  return 0;
}
