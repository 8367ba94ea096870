/*
 * Turns ids and keys into text and back, and reads public keys typed by a user. Hex and the k-to-z
 * letters both put the high nibble first. A typed key is trimmed, then sent by its prefix or
 * length to the OpenSSH reader or the hex parser. Bad text is reported through the return value;
 * only a failure to mint a change id stops the program.
 */
#include "varn-codec/ids.hpp"

#include <fmt/format.h>

#include "varn-codec/crypto.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::codec {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A fixed ASCII set that does not depend on the locale. Unicode spaces are not separators here;
// the argument reader trims them from the ends beforehand.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with optional '=' padding; none on any other character or a dangling bit.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes. One left over holds only 6 bits, which cannot make a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top of acc without harm: at most 12 low bits are still waiting
    // to be used. For "Zg", 25 and 32 give 1632 with 12 bits; 1632 >> 4 is 0x66, and 4 bits
    // remain.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits must be zero: "Zg" leaves 0000 and passes, "Zh" leaves 0001 and is refused.
  // Otherwise several texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// An SSH wire string: 32-bit big-endian length, then the bytes.
std::optional<std::span<const std::uint8_t>> ssh_string(std::span<const std::uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit
  // an int.
  std::size_t n = (std::size_t{in[0]} << 24) | (std::size_t{in[1]} << 16) |
                  (std::size_t{in[2]} << 8) | std::size_t{in[3]};
  // The size is at least 4 here, so the subtraction cannot wrap, whatever length the input claims.
  if (in.size() - 4 < n) return std::nullopt;
  // The result is a view into the caller's bytes. The input moves past the string only on success,
  // so the next call reads the next string.
  auto s = in.subspan(4, n);
  in = in.subspan(4 + n);
  return s;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 32>> parse_hex_key32(std::string_view text) {
  // An untagged 32-byte type borrows the length and digit checks of the typed ids.
  auto id = parse_hex_id<FixedBytes<32, void>>(text);
  if (!id) return std::nullopt;
  return id->bytes;
}

std::string oid_short_hex(const Oid& oid) {
  return hex_encode(std::span(oid.data(), 8));
}

std::string oid_debug(const Oid& oid) {
  return "Oid(" + hex_encode(oid) + ")";
}

std::string letters_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = static_cast<char>('k' + (bytes[i] >> 4));
    out[2 * i + 1] = static_cast<char>('k' + (bytes[i] & 0x0f));
  }
  return out;
}

std::optional<ChangeId> parse_change_id(std::string_view text) {
  if (text.size() != 2 * ChangeId::kSize) return std::nullopt;
  ChangeId id;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c < 'k' || c > 'z') return std::nullopt;
    auto nibble = static_cast<std::uint8_t>(c - 'k');
    // An even position overwrites the byte with its high nibble and an odd one adds the low
    // nibble: "lz" gives 0x10, then 0x10 | 0x0f = 0x1f.
    id[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? nibble << 4 : id[i / 2] | nibble);
  }
  return id;
}

ChangeId mint_change_id() {
  ChangeId id;
  if (auto filled = crypto::try_random_fill(id.bytes); !filled) {
    invariant_broken("OS RNG unavailable while minting a change id: " + filled.error());
  }
  return id;
}

std::expected<PublicKey, SshKeyLineError> parse_openssh_public_key_line(std::string_view line) {
  auto fail = [](std::string text) {
    // False marks a line that could not be read, as opposed to a well-formed key of another type.
    return std::unexpected(SshKeyLineError{false, std::move(text)});
  };
  // A leading space leaves the type empty and the line is refused, so callers trim first.
  std::size_t type_end = 0;
  while (type_end < line.size() && !is_space(line[type_end])) ++type_end;
  std::string_view type = line.substr(0, type_end);
  if (type.empty()) return fail("missing key type");
  std::size_t data_start = type_end;
  while (data_start < line.size() && is_space(line[data_start])) ++data_start;
  // Whatever follows the second field is the comment and is ignored.
  std::size_t data_end = data_start;
  while (data_end < line.size() && !is_space(line[data_end])) ++data_end;
  std::string_view data = line.substr(data_start, data_end - data_start);
  if (data.empty()) return fail("missing key data after the key type");
  auto blob = base64_decode(data);
  if (!blob) return fail("key data is not valid base64");
  // Shrinks as each string is read. It and the strings taken from it point into blob, which must
  // stay alive until the key is built.
  std::span<const std::uint8_t> rest(*blob);
  auto blob_type = ssh_string(rest);
  if (!blob_type) return fail("key data is truncated");
  std::string_view blob_type_text(reinterpret_cast<const char*>(blob_type->data()),
                                  blob_type->size());
  // Compared before the ed25519 test, so that a mislabelled line counts as damaged and wrong_type
  // is kept for lines whose two type names agree.
  if (blob_type_text != type) return fail("key type does not match the key data");
  if (type != "ssh-ed25519") return std::unexpected(SshKeyLineError{true, "key is not ed25519"});
  auto key = ssh_string(rest);
  if (!key) return fail("key data is truncated");
  // Exactly one 32-byte string may follow the type. This check is also what allows the result
  // below to be dereferenced untested.
  if (key->size() != PublicKey::kSize || !rest.empty())
    return fail("ed25519 key data has the wrong length");
  return *PublicKey::from_span(*key);
}

std::expected<PublicKey, std::string> parse_public_key_arg(std::string_view text) {
  // White space in the Unicode sense, as a pasted key may carry a no-break space.
  std::string_view t = trim_white_space(text);
  // Decided before the length test, so an OpenSSH line that happens to be 64 bytes long is not
  // taken for hex.
  if (t.size() >= 4 && t.starts_with("ssh-")) {
    auto key = parse_openssh_public_key_line(t);
    if (key) return *key;
    return std::unexpected(fmt::format("'{}' is not an ed25519 public key: key format error: {}", t,
                                       key.error().description));
  }
  // The right length with a wrong digit gets its own message; other lengths are told about both
  // accepted forms.
  if (t.size() == 64) {
    if (auto key = parse_hex_id<PublicKey>(t)) return *key;
    return std::unexpected(fmt::format("invalid hex in public key '{}'", t));
  }
  return std::unexpected(
      fmt::format("public key must be 64 hex chars (32 bytes), got {} chars — or pass the "
                  "`ssh-ed25519 <base64> [comment]` line that `varn whoami --pubkey` prints",
                  t.size()));
}

}  // namespace varn::codec
