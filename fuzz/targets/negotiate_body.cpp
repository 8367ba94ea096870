// A /negotiate have list (bare 32-byte ids, no header, no count): it reads exactly when its length
// is a whole number of ids, and the ids are the input cut in order.

#include <algorithm>

#include "fuzz/fuzz.hpp"
#include "varn-net/wire_codecs.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  auto ids = net::parse_negotiate_body(bytes);
  VARN_FUZZ_EXPECT(ids.has_value() == (size % 32 == 0));
  if (!ids) {
    VARN_FUZZ_EXPECT(ids.error().kind == net::NetError::Kind::kHttp);
    return 0;
  }
  VARN_FUZZ_EXPECT(ids->size() == size / 32);
  for (std::size_t i = 0; i < ids->size(); ++i)
    VARN_FUZZ_EXPECT(std::equal((*ids)[i].begin(), (*ids)[i].end(), bytes.begin() + 32 * i));
  return 0;
}
