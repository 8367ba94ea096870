#pragma once
// The identity keypair and its two files in a store directory: `id`, the OpenSSH private key
// (plain or under a passphrase), and `id.pub`, its one-line public key; the pairs archived by a
// rotation; and the checks the verbs make on them. Every operation works on a store directory
// the caller gives; none finds the repository by itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "varn-codec/crypto.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/peers.hpp"
#include "varn-identity/secret_text.hpp"

namespace varn::identity {

using codec::IdentityKeypair;

// A fresh keypair from the secure random source (a failing source stops the program).
IdentityKeypair generate_keypair();
IdentityKeypair keypair_from_seed(const codec::crypto::Ed25519Seed& seed);

// Whether `<store>/id` exists, as any kind of entry.
bool keypair_file_exists(const std::filesystem::path& store_dir);

// A key file's text, wiped when dropped: Io with the file error's text when it cannot be read,
// is larger than any key file (kMaxKeyFileBytes) or is not UTF-8.
std::expected<SecretText, IdentityError> read_key_text(const std::filesystem::path& path);

// An export file's text, read before any passphrase is asked for: Io naming the file when it does
// not exist, is not a regular file, is larger than any key file, or cannot be read as text.
std::expected<SecretText, IdentityError> read_export_file(const std::filesystem::path& path);

// The plain key of `<store>/id`; NoKeypair when there is no such file.
std::expected<IdentityKeypair, IdentityError> load_identity_keypair(
    const std::filesystem::path& store_dir);
// The key of an unencrypted Ed25519 key file; any other key, an encrypted one included, is
// KeyFormat "expected ed25519 key".
std::expected<IdentityKeypair, IdentityError> read_plain_private_key(
    const std::filesystem::path& path);

// Writes `<store>/id` (owner-only, replaced atomically), then `<store>/id.pub`.
std::expected<void, IdentityError> save_keypair_plain(const IdentityKeypair& keypair,
                                                      const std::filesystem::path& store_dir,
                                                      std::string_view comment);
// As save_keypair_plain, with `<store>/id` encrypted under the passphrase.
std::expected<void, IdentityError> save_keypair_encrypted(const IdentityKeypair& keypair,
                                                          const std::filesystem::path& store_dir,
                                                          std::string_view passphrase,
                                                          std::string_view comment);
// A fresh keypair saved plain; returned only when both files were written.
std::expected<IdentityKeypair, IdentityError> generate_and_save_keypair(
    const std::filesystem::path& store_dir, std::string_view comment);

// The passphrase-encrypted private key alone, at the path (owner-only, replaced atomically).
std::expected<void, IdentityError> write_encrypted_private_key(const IdentityKeypair& keypair,
                                                               const std::filesystem::path& path,
                                                               std::string_view passphrase,
                                                               std::string_view comment);
// Reads and decrypts a passphrase-encrypted key file.
std::expected<IdentityKeypair, IdentityError> read_encrypted_key_file(
    const std::filesystem::path& path, std::string_view passphrase);

// Whether `<store>/id` is passphrase-encrypted (it is read and parsed, not decrypted).
std::expected<bool, IdentityError> keypair_is_encrypted(const std::filesystem::path& store_dir);

// The same three readings of a key file's text already read, with the same errors: for a caller
// that reads `<store>/id` once and asks several questions of it.
std::expected<bool, IdentityError> key_text_is_encrypted(std::string_view text);
std::expected<IdentityKeypair, IdentityError> plain_keypair_from_text(std::string_view text);
std::expected<IdentityKeypair, IdentityError> decrypt_key_text(std::string_view text,
                                                               std::string_view passphrase);

// The Ed25519 key of an `id.pub` text (trimmed first).
std::expected<codec::PublicKey, IdentityError> parse_id_pub_key(std::string_view text);
// The X25519 form of the key of an `id.pub` text.
std::expected<codec::X25519PublicKey, IdentityError> read_id_pub_x25519(std::string_view text);

// This identity's current public key and every archived one. Never fails: what cannot be read
// is left out.
std::set<codec::PublicKey> own_public_keys(const std::filesystem::path& store_dir);

// Where archive_keypair moved the pair.
struct ArchivedKeypair {
  std::filesystem::path private_key;
  std::optional<std::filesystem::path> public_key;
};
// Keeps `id` and `id.pub` as `id.rotated-<stamp>` and `id.pub.rotated-<stamp>` (or the first
// free "-2", "-3", ... suffix), by hard link or copy: the current pair stays where it is, so no
// reader ever finds the store without `id`.
std::expected<ArchivedKeypair, IdentityError> archive_keypair(
    const std::filesystem::path& store_dir, std::uint64_t stamp);

// Puts a new plain key pair in place of the current one: `id.pub` is removed, then `id` and the
// new `id.pub` are each written beside and renamed over their path. `id` is never missing.
std::expected<void, IdentityError> replace_keypair_plain(const codec::IdentityKeypair& keypair,
                                                         const std::filesystem::path& store_dir,
                                                         std::string_view comment);

// What the comment of an `id.pub` line says about the identity it was made for.
struct CommentCheck {
  enum class Kind : std::uint8_t { kMatch, kOther, kNoName };
  Kind kind = Kind::kNoName;
  std::string name;  // kOther: the name found
  bool operator==(const CommentCheck&) const = default;
};
CommentCheck id_pub_comment_name(std::string_view expected_name, std::string_view line);

// The comment a key made for the identity carries: "<identity>@varn".
std::string key_comment(std::string_view identity_name);

// The OpenSSH public-key line of the key with the comment.
std::expected<std::string, IdentityError> openssh_public_key_text(const codec::PublicKey& key,
                                                                  std::string_view comment);

// `<store>/runners`, read as the peer registry is.
PeerRegistry load_runners(const std::filesystem::path& store_dir);
// `<store>/runners` read strictly: missing is empty, unreadable the file error.
std::expected<PeerRegistry, FileError> load_runners_strictly(
    const std::filesystem::path& store_dir);

}  // namespace varn::identity
