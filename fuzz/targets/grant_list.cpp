// A host's /pull-grants answer as the client reads it: what reads is every byte of the answer,
// blob by blob and then the cursor, and a refusal is one of the three texts.

#include <algorithm>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "varn-net/grant_list.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  auto list = net::decode_grant_list(bytes);
  if (!list) {
    const std::string_view error = list.error();
    VARN_FUZZ_EXPECT((error == "grant response too short") == (size < 4));
    VARN_FUZZ_EXPECT(error == "grant response too short" ||
                     error == "grant response truncated at length" ||
                     error == "grant response truncated at blob");
    return 0;
  }
  codec::ByteWriter again;
  again.write_u32(static_cast<std::uint32_t>(list->blobs.size()));
  for (const codec::Bytes& blob : list->blobs) again.write_len_bytes(blob);
  again.write_raw(list->rest);
  const codec::Bytes& written = again.buffer();
  VARN_FUZZ_EXPECT(std::ranges::equal(written, bytes));
  return 0;
}
