// A /fetch request as the relay reads it: header, counted have ids, counted wanted addresses, an
// optional depth. A false count must fail on the bytes present, and what reads is written back
// no longer than it came and reads the same.

#include "fuzz/fuzz.hpp"
#include "varn-net/wire_codecs.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = net::decode_fetch_request(fuzz::input(data, size));
  if (!request) {
    VARN_FUZZ_EXPECT(request.error().kind == net::NetError::Kind::kHttp);
    VARN_FUZZ_EXPECT(!request.error().message.empty());
    return 0;
  }
  VARN_FUZZ_EXPECT(size >= 2 && fuzz::valid_version(data[0]));
  auto again = net::encode_fetch_request(request->haves, request->wanted, request->depth);
  VARN_FUZZ_EXPECT(again.has_value());
  const std::size_t expected = 2 + 4 + 32 * request->haves.size() + 4 +
                               32 * request->wanted.size() + (request->depth != 0 ? 4 : 0);
  VARN_FUZZ_EXPECT(again->size() == expected && again->size() <= size);
  auto second = net::decode_fetch_request(*again);
  VARN_FUZZ_EXPECT(second.has_value() && *second == *request);
  return 0;
}
