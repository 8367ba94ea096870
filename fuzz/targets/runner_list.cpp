// A forge's runner list answer, as the runner client reads it: a list that decodes names only the
// kinds this build knows and never more runners than its bytes could hold.

#include "fuzz/fuzz.hpp"
#include "varn-net/runner_client.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = net::decode_runner_list(fuzz::input(data, size));
  if (!list) {
    VARN_FUZZ_EXPECT(list.error().kind == net::NetError::Kind::kHttp);
    return 0;
  }
  VARN_FUZZ_EXPECT(list->size() * 84 <= size);
  for (const net::RunnerEntry& entry : *list) VARN_FUZZ_EXPECT(entry.kinds.bits <= 3);
  return 0;
}
