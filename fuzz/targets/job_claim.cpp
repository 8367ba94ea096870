// A forge's answer to a runner's job claim: no job, or a job whose trigger and kind this build
// names; the same bytes always read the same.

#include "fuzz/fuzz.hpp"
#include "varn-net/runner_client.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  auto claim = net::decode_job_claim(bytes);
  if (!claim) {
    VARN_FUZZ_EXPECT(claim.error().kind == net::NetError::Kind::kHttp);
    return 0;
  }
  VARN_FUZZ_EXPECT(size >= 3);
  if (!*claim) return 0;
  VARN_FUZZ_EXPECT(size >= 3 + 32 + 4 + 8);
  VARN_FUZZ_EXPECT(static_cast<int>((*claim)->trigger) <= 1);
  VARN_FUZZ_EXPECT(static_cast<int>((*claim)->kind) <= 1);
  auto again = net::decode_job_claim(bytes);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *claim);
  return 0;
}
