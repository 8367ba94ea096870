#pragma once
// Reading the one-line OpenSSH public key form: "ssh-ed25519 <base64> [comment]".

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "varn-identity/identity_error.hpp"

namespace varn::identity {

using PublicKeyBytes = std::array<std::uint8_t, 32>;

// The Ed25519 key of the line. Another key type fails with "key is not ed25519"; a line that
// does not parse fails with a key-format error describing what is wrong.
std::expected<PublicKeyBytes, IdentityError> parse_public_key_line(std::string_view line);

}  // namespace varn::identity
