/*
 * Trims a key line, hands it to the codec's OpenSSH parser and passes on a failure's description
 * as a key-format error.
 */
#include "varn-identity/public_key_line.hpp"

#include "varn-codec/plain_text.hpp"

namespace varn::identity {

std::expected<codec::PublicKey, IdentityError> parse_public_key_line(std::string_view line) {
  auto key = codec::parse_openssh_public_key_line(codec::trim_white_space(line));
  if (!key) return std::unexpected(IdentityError::key_format(std::move(key.error().description)));
  return *key;
}

}  // namespace varn::identity
