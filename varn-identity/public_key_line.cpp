#include "varn-identity/public_key_line.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/plain_text.hpp"

namespace varn::identity {

namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding, as OpenSSH writes it.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const std::uint32_t triple =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(triple >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(triple));
  }
  return out;
}

// One SSH wire string: a 32-bit big-endian length, then that many bytes.
std::optional<std::span<const std::uint8_t>> read_string(std::span<const std::uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  const std::size_t length = (std::size_t{in[0]} << 24) | (std::size_t{in[1]} << 16) |
                             (std::size_t{in[2]} << 8) | std::size_t{in[3]};
  if (in.size() - 4 < length) return std::nullopt;
  auto s = in.subspan(4, length);
  in = in.subspan(4 + length);
  return s;
}

}  // namespace

std::expected<PublicKeyBytes, IdentityError> parse_public_key_line(std::string_view line) {
  const auto words = codec::split_white_space(line);
  if (words.empty()) return std::unexpected(IdentityError::key_format("empty public key line"));
  if (words.size() < 2) {
    return std::unexpected(IdentityError::key_format("no key data after the key type"));
  }
  const auto blob = base64_decode(words[1]);
  if (!blob) return std::unexpected(IdentityError::key_format("key data is not valid base64"));
  std::span<const std::uint8_t> in(*blob);
  const auto type = read_string(in);
  if (!type) return std::unexpected(IdentityError::key_format("key data is truncated"));
  const std::string_view blob_type(reinterpret_cast<const char*>(type->data()), type->size());
  if (blob_type != words[0]) {
    return std::unexpected(
        IdentityError::key_format("the key type of the line and of its key data differ"));
  }
  if (blob_type != kEd25519)
    return std::unexpected(IdentityError::key_format("key is not ed25519"));
  const auto key = read_string(in);
  if (!key || !in.empty()) {
    return std::unexpected(IdentityError::key_format("key data is truncated or overlong"));
  }
  if (key->size() != 32) {
    return std::unexpected(IdentityError::key_format("ed25519 key data is not 32 bytes"));
  }
  PublicKeyBytes out;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

}  // namespace varn::identity
