#pragma once
// Reading the one-line OpenSSH public key form: "ssh-ed25519 <base64> [comment]".

#include <expected>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::identity {

// The Ed25519 key of the line. Another key type fails with the key-format error
// "key is not ed25519"; a line that does not parse fails with a key-format error in the
// reader's own words.
std::expected<codec::PublicKey, IdentityError> parse_public_key_line(std::string_view line);

}  // namespace varn::identity
