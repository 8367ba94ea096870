#pragma once
// bcrypt-pbkdf: the passphrase key derivation of OpenSSH private-key files (PBKDF2's structure
// with SHA-512 and a Blowfish-based core in place of HMAC).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "varn-codec/crypto.hpp"

namespace varn::identity {

// The largest output the derivation defines (32 blocks of 32 bytes).
inline constexpr std::size_t kBcryptPbkdfMaxOutput = 1024;

// `length` bytes derived from the passphrase and salt with `rounds` iterations. Nothing when the
// parameters are outside what the derivation defines: no rounds, an empty passphrase or salt, an
// empty or over-long output, or a salt over 1 MiB.
std::optional<codec::crypto::SecretBytes> bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                                       std::span<const std::uint8_t> salt,
                                                       std::uint32_t rounds, std::size_t length);

}  // namespace varn::identity
