// A host's /stow answer as the client reads it: whatever reads is written back and reads back to
// the same report, and a refusal always says why.

#include <string_view>

#include "fuzz/fuzz.hpp"
#include "varn-net/relay_records.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = codec::as_text(fuzz::input(data, size));
  auto report = net::read_stow_report(text);
  if (!report) {
    VARN_FUZZ_EXPECT(!report.error().empty());
    return 0;
  }
  const std::string written = net::write_stow_report(*report);
  auto again = net::read_stow_report(written);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *report);
  return 0;
}
