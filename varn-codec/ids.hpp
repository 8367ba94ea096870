#pragma once
// Fixed-size ids, addresses and keys (the types themselves are in fixed_bytes.hpp), and their
// text forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/fixed_bytes.hpp"

namespace varn::codec {

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either letter case; none for an odd length or any byte that is not a hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// Exactly 64 hex digits.
std::optional<std::array<std::uint8_t, 32>> parse_hex_key32(std::string_view text);

// Exactly 2*N hex digits as the typed id.
template <class Id>
std::optional<Id> parse_hex_id(std::string_view text) {
  if (text.size() != 2 * Id::kSize) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  return Id::from_span(*bytes);
}

// The first 8 bytes as 16 hex digits, the form used inside messages.
std::string oid_short_hex(const Oid& oid);
// "Oid(" + 64 hex digits + ")".
std::string oid_debug(const Oid& oid);

// Each byte as two letters from k to z: k plus the high nibble, then k plus the low nibble.
std::string letters_encode(std::span<const std::uint8_t> bytes);
// Exactly 32 lower-case letters k..z.
std::optional<ChangeId> parse_change_id(std::string_view text);
// The 32-letter text of a change id.
inline std::string change_id_text(const ChangeId& id) {
  return letters_encode(id);
}
// 16 bytes from the secure random source; a source that cannot deliver stops the program.
ChangeId mint_change_id();

// Why an OpenSSH public-key line was not accepted.
struct SshKeyLineError {
  bool wrong_type = false;  // parsed, but holds another key type
  std::string description;  // the reader's own words when it did not parse
};
// Reads "<type> <base64 blob> [comment]" into an Ed25519 key. The text is not trimmed.
std::expected<PublicKey, SshKeyLineError> parse_openssh_public_key_line(std::string_view line);

// A public key typed on a command line: an OpenSSH line or 64 hex digits. On failure the message
// to show the user.
std::expected<PublicKey, std::string> parse_public_key_arg(std::string_view text);

}  // namespace varn::codec
