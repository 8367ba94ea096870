// The text forms of ids and keys: hex, change-id letters, OpenSSH public-key lines and key
// arguments. What parses prints back to a text that parses to the same value: hex to bytes to
// hex (lower case, so the input lower-cased), and a key line to a key, printed as a line (with
// and without a comment) that reads back as that key, as a line and as a key argument.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "varn-codec/ids.hpp"
#include "varn-identity/openssh_key.hpp"

using namespace varn::codec;
namespace openssh = varn::identity::openssh;

namespace {

std::string id_text_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <class Id>
void id_text_check_hex_id(std::string_view text) {
  const auto id = parse_hex_id<Id>(text);
  if (!id) return;
  const std::string printed = hex_encode(*id);
  VARN_FUZZ_EXPECT(printed == id_text_lower(text));
  VARN_FUZZ_EXPECT(parse_hex_id<Id>(printed) == id);
}

void id_text_check_key(const PublicKey& key) {
  for (const std::string_view comment : {std::string_view{}, std::string_view{"fuzz@varn"}}) {
    const auto line = openssh::public_key_line(key, comment);
    VARN_FUZZ_EXPECT(line.has_value());
    const auto again = parse_openssh_public_key_line(*line);
    VARN_FUZZ_EXPECT(again.has_value() && *again == key);
    const auto argument = parse_public_key_arg(*line);
    VARN_FUZZ_EXPECT(argument.has_value() && *argument == key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = as_text(varn::fuzz::input(data, size));
  if (auto decoded = hex_decode(text)) {
    const std::string printed = hex_encode(*decoded);
    VARN_FUZZ_EXPECT(printed == id_text_lower(text));
    auto again = hex_decode(printed);
    VARN_FUZZ_EXPECT(again.has_value() && *again == *decoded);
  }
  id_text_check_hex_id<Oid>(text);
  id_text_check_hex_id<ChangeId>(text);
  if (auto key32 = parse_hex_key32(text)) {
    VARN_FUZZ_EXPECT(parse_hex_key32(hex_encode(*key32)) == key32);
  }
  if (auto id = parse_change_id(text)) {
    VARN_FUZZ_EXPECT(change_id_text(*id) == text);
  }
  if (auto key = parse_public_key_arg(text)) {
    auto again = parse_public_key_arg(hex_encode(*key));
    VARN_FUZZ_EXPECT(again.has_value() && *again == *key);
    id_text_check_key(*key);
  }
  if (auto key = parse_openssh_public_key_line(text)) {
    const auto argument = parse_public_key_arg(text);
    VARN_FUZZ_EXPECT(argument.has_value() && *argument == *key);
    id_text_check_key(*key);
  }
  return 0;
}
