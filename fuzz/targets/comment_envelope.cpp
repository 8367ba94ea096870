// A comment envelope as a forge hands it over: opened and read (a signature a fuzzer forges is
// refused, never trusted), and the payload reader alone on the same bytes, whose result is
// written back and must read the same.

#include "fuzz/fuzz.hpp"
#include "varn-codec/proposal_thread.hpp"
#include "varn-net/forge_client.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = varn::fuzz::input(data, size);
  auto verified = varn::net::verify_comment_envelope(bytes);
  if (verified) {
    VARN_FUZZ_EXPECT(verified->payload.act == kActComment ||
                     verified->payload.act == kActCommentEdit);
  }
  auto first = decode_comment_payload(bytes);
  if (!first) return 0;
  auto encoded = encode_comment_payload(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_comment_payload(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
