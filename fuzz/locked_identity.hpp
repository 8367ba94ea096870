#pragma once
// A passphrase-locked identity for the unlock-session target and its seeds: the identity whose
// seed bytes are all 0x5a (the one the custody targets open with), its `.varn/id` encrypted under
// "fuzz passphrase" and its `.varn/id.pub`. The encrypted file is kept as text because writing
// one runs bcrypt, far too slow to repeat per input; opening custody through a session reads the
// file's container only, and its bytes are what a session is sealed under.

#include <array>
#include <cstdint>
#include <string_view>

#include "varn-codec/keypair.hpp"

namespace varn::fuzz {

inline constexpr std::string_view kLockedId =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABAtQqiW8d\n"
    "FDRgxX/WrdimZqAAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIA11UHVOCACl0jfu\n"
    "9YJgNXZrmz5aFYaKlAqyiZWHiOOwAAAAkJrmtoMP3LqZ28u5dNZeAvSG8ArSO0i+VNyssi\n"
    "7aQ8EmFntuwH4+djGjV0G8EK2kt+e1nePiJitvgWCnw9WLYPe8bLw3awi57PMi30oR5Cfj\n"
    "iyrPK8nhlFkgSo6esP9sjTCPX/+7LXygYsqNYJvbcCUg5T+88eOUjy+bOl+v4edmZt4Nwm\n"
    "c0ZWQ3uTW5UX1MCw==\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

inline constexpr std::string_view kLockedIdPub =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA11UHVOCACl0jfu9YJgNXZrmz5aFYaKlAqyiZWHiOOw fuzz@varn\n";

// This machine's token as the target's session host reports it.
inline constexpr std::string_view kFuzzMachineToken = "0123456789abcdef0123456789abcdef";

inline codec::IdentityKeypair locked_identity() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x5a);
  return codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed));
}

}  // namespace varn::fuzz
