// A forge's answer to a runner's job fetch: the version's bundle and the deposit rows (sealed-key
// grants) left for the runner. What decodes holds no more bytes than the answer carried.

#include "fuzz/fuzz.hpp"
#include "varn-net/runner_client.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fetched = net::decode_job_fetch(fuzz::input(data, size));
  if (!fetched) {
    VARN_FUZZ_EXPECT(fetched.error().kind == net::NetError::Kind::kHttp);
    return 0;
  }
  std::size_t carried = 2 + 4 + fetched->bundle.size() + 4;
  for (const codec::Bytes& grant : fetched->grants) carried += 4 + grant.size();
  VARN_FUZZ_EXPECT(carried <= size);
  return 0;
}
