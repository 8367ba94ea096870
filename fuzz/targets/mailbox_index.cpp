// The relay's grant mailbox index as the relay reads it, an operator having perhaps edited it by
// hand: text that reads holds only blob names of 64 lower-case hex digits and no empty list, and
// written back it reads back the same, a fixed point after one pass. Text that does not read is
// refused for not being UTF-8 or for a blob named another way, never taken for an empty index.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-net/grant_mailbox.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = net::parse_mailbox_index(text);
  if (!index) {
    const std::string& reason = index.error();
    const bool utf8 = !codec::find_utf8_fault(text).has_value();
    VARN_FUZZ_EXPECT(utf8 == reason.starts_with("line "));
    return 0;
  }
  for (const auto& [key, entries] : *index) {
    VARN_FUZZ_EXPECT(!entries.empty());
    for (const net::MailboxEntry& entry : entries) {
      VARN_FUZZ_EXPECT(entry.name.size() == 64);
      VARN_FUZZ_EXPECT(std::all_of(entry.name.begin(), entry.name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }));
    }
  }
  const std::string written = net::write_mailbox_index(*index);
  auto again = net::parse_mailbox_index(written);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *index);
  VARN_FUZZ_EXPECT(again.has_value() && net::write_mailbox_index(*again) == written);
  return 0;
}
