// A host's /info answer as the client reads it: whatever reads is written back compact and reads
// back to the same record, and a refusal always says why.

#include <string_view>

#include "fuzz/fuzz.hpp"
#include "varn-net/relay_records.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = codec::as_text(fuzz::input(data, size));
  auto info = net::read_relay_info(text);
  if (!info) {
    VARN_FUZZ_EXPECT(!info.error().empty());
    return 0;
  }
  const std::string written = net::write_relay_info(*info);
  auto again = net::read_relay_info(written);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *info);
  VARN_FUZZ_EXPECT(net::write_relay_info(*again) == written);
  return 0;
}
