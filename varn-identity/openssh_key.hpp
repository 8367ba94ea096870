#pragma once
// The OpenSSH private-key file ("openssh-key-v1" inside PEM armour), read and written for one
// Ed25519 key: plain (cipher and key derivation "none") or under a passphrase ("aes256-ctr" with
// "bcrypt"). Errors are short descriptions in this reader's own words; the key-file layer puts
// them into its key-format error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/keypair.hpp"

namespace varn::identity::openssh {

inline constexpr std::string_view kPrivateKeyLabel = "OPENSSH PRIVATE KEY";
inline constexpr std::string_view kEd25519 = "ssh-ed25519";
// What this program writes under a passphrase.
inline constexpr std::uint32_t kBcryptRounds = 16;
inline constexpr std::size_t kBcryptSaltSize = 16;
// The most bcrypt rounds a file may ask for. Every round costs the same fixed work, and the count
// comes from the file, so a hostile key (an imported export, a planted `.varn/id`) could
// otherwise hold a verb for days. ssh-keygen writes 16 unless told otherwise; this leaves ample
// room for keys made deliberately slow.
inline constexpr std::uint32_t kMaxBcryptRounds = 4096;

// The outer container: everything that can be read without the passphrase.
struct PrivateKeyFile {
  std::string cipher;              // "none" or "aes256-ctr"
  std::string kdf;                 // "none" or "bcrypt"
  std::vector<std::uint8_t> salt;  // bcrypt only
  std::uint32_t rounds = 0;        // bcrypt only
  std::string public_key_type;     // from the public key blob
  std::vector<std::uint8_t> public_blob;
  // Still encrypted when `encrypted()`; otherwise it holds the private key, so it wipes itself.
  codec::crypto::SecretBytes private_section;

  bool encrypted() const { return cipher != "none"; }
};

// Parses the armour and the container. Checks what can be checked before decryption: the magic,
// one key, a known cipher and key derivation that agree with each other, a bcrypt round count
// no larger than kMaxBcryptRounds, and a private section whose length fits the cipher's block
// size.
std::expected<PrivateKeyFile, std::string> parse_private_key_file(std::string_view text);

// The key a private section holds. For a key type other than Ed25519 only the type is known.
struct PrivateKey {
  std::string key_type;
  std::optional<codec::IdentityKeypair> keypair;  // Ed25519 only
  std::string comment;
};

// The key of a plain file. An encrypted file is an error here.
std::expected<PrivateKey, std::string> read_plain(const PrivateKeyFile& file);

// Decrypts and reads the key of an encrypted file. A wrong passphrase shows as a failed check of
// the section's two check numbers and is reported like any other damage.
std::expected<PrivateKey, std::string> decrypt(const PrivateKeyFile& file,
                                               std::string_view passphrase);

// The armoured file text for the keypair with the comment; encrypted under the passphrase when
// one is given (a fresh random salt each time). An empty passphrase is refused.
std::expected<std::string, std::string> write_private_key(
    const codec::IdentityKeypair& keypair, std::string_view comment,
    std::optional<std::string_view> passphrase);

// The public-key blob: the key type and the 32-byte key, each as an SSH string.
std::vector<std::uint8_t> public_key_blob(const codec::PublicKey& key);

// "ssh-ed25519 <base64 blob>", then a blank and the comment when the comment is not empty. A
// comment with a line break is refused: the line must stay one line.
std::expected<std::string, std::string> public_key_line(const codec::PublicKey& key,
                                                        std::string_view comment);

}  // namespace varn::identity::openssh
