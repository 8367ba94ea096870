#pragma once
// SSH signatures ("SSHSIG"), the detached signature form that `ssh-keygen -Y` and git use: the
// git mirror signs commits with the identity key this way.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/keypair.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::identity {

// The armoured signature ("-----BEGIN SSH SIGNATURE-----" ...) over the message in the namespace,
// with the SHA-512 message hash.
std::expected<std::string, IdentityError> sshsig_sign(const codec::IdentityKeypair& keypair,
                                                      std::string_view name_space,
                                                      std::span<const std::uint8_t> message);

}  // namespace varn::identity
