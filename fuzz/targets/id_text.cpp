// The text forms of ids and keys: hex, change-id letters, OpenSSH public-key lines and key
// arguments. What parses prints back to a text that parses to the same value.

#include <string_view>

#include "fuzz/fuzz.hpp"
#include "varn-codec/ids.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = as_text(varn::fuzz::input(data, size));
  if (auto decoded = hex_decode(text)) {
    auto again = hex_decode(hex_encode(*decoded));
    VARN_FUZZ_EXPECT(again.has_value() && *again == *decoded);
  }
  if (auto id = parse_change_id(text)) {
    VARN_FUZZ_EXPECT(change_id_text(*id) == text);
  }
  if (auto key = parse_public_key_arg(text)) {
    auto again = parse_public_key_arg(hex_encode(*key));
    VARN_FUZZ_EXPECT(again.has_value() && *again == *key);
  }
  (void)parse_openssh_public_key_line(text);
  (void)parse_hex_id<Oid>(text);
  return 0;
}
