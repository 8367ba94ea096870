#include "varn-identity/bcrypt_pbkdf.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "varn-identity/blowfish.hpp"

namespace varn::identity {

namespace crypto = codec::crypto;

namespace {

constexpr std::size_t kHashSize = 32;
constexpr std::size_t kHashWords = kHashSize / 4;
// The text the core encrypts: 32 bytes, fixed by the derivation.
constexpr std::string_view kMagic = "OxychromaticBlowfishSwatDynamite";
static_assert(kMagic.size() == kHashSize);

using Block = std::array<std::uint8_t, kHashSize>;

// The core: an expensive Blowfish key schedule over the hashed passphrase and salt, then 64
// encryptions of the magic text. The output words are stored little-endian.
void bcrypt_hash(std::span<const std::uint8_t, 64> sha_pass,
                 std::span<const std::uint8_t, 64> sha_salt, Block& out) {
  blowfish::State state;
  blowfish::expand(state, sha_salt, sha_pass);
  for (int i = 0; i < 64; ++i) {
    blowfish::expand0(state, sha_salt);
    blowfish::expand0(state, sha_pass);
  }
  const auto magic = std::span(reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size());
  std::array<std::uint32_t, kHashWords> words;
  std::size_t at = 0;
  for (auto& w : words) w = blowfish::stream_to_word(magic, at);
  for (int i = 0; i < 64; ++i) {
    for (std::size_t k = 0; k < kHashWords; k += 2)
      blowfish::encipher(state, words[k], words[k + 1]);
  }
  for (std::size_t k = 0; k < kHashWords; ++k) {
    out[4 * k] = static_cast<std::uint8_t>(words[k]);
    out[4 * k + 1] = static_cast<std::uint8_t>(words[k] >> 8);
    out[4 * k + 2] = static_cast<std::uint8_t>(words[k] >> 16);
    out[4 * k + 3] = static_cast<std::uint8_t>(words[k] >> 24);
  }
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(words.data()), sizeof words));
}

}  // namespace

std::optional<crypto::SecretBytes> bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                                std::span<const std::uint8_t> salt,
                                                std::uint32_t rounds, std::size_t length) {
  if (rounds < 1 || passphrase.empty() || salt.empty() || length == 0 ||
      length > kBcryptPbkdfMaxOutput || salt.size() > (std::size_t{1} << 20))
    return std::nullopt;

  // Output bytes are spread across the blocks: byte i of block b lands at i * stride + b, so
  // every block contributes to the whole key rather than to one stretch of it.
  const std::size_t stride = (length + kHashSize - 1) / kHashSize;
  const std::size_t per_block = (length + stride - 1) / stride;

  crypto::SecretBytes key(length);
  auto sha_pass = crypto::sha512(passphrase);
  std::vector<std::uint8_t> count_salt(salt.begin(), salt.end());
  count_salt.resize(salt.size() + 4);

  std::size_t remaining = length;
  Block tmp;
  Block acc;
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    count_salt[salt.size()] = static_cast<std::uint8_t>(count >> 24);
    count_salt[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
    count_salt[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
    count_salt[salt.size() + 3] = static_cast<std::uint8_t>(count);

    auto sha_salt = crypto::sha512(count_salt);
    bcrypt_hash(sha_pass, sha_salt, tmp);
    acc = tmp;
    for (std::uint32_t r = 1; r < rounds; ++r) {
      sha_salt = crypto::sha512(tmp);
      bcrypt_hash(sha_pass, sha_salt, tmp);
      for (std::size_t i = 0; i < kHashSize; ++i) acc[i] ^= tmp[i];
    }
    crypto::wipe(sha_salt);

    const std::size_t take = std::min(per_block, remaining);
    std::size_t i = 0;
    for (; i < take; ++i) {
      const std::size_t dest = i * stride + (count - 1);
      if (dest >= length) break;
      key.data()[dest] = acc[i];
    }
    remaining -= i;
  }
  crypto::wipe(sha_pass);
  crypto::wipe(tmp);
  crypto::wipe(acc);
  return key;
}

}  // namespace varn::identity
