/*
 * Reads and writes ed25519 private keys in the OpenSSH key file format, plain or encrypted with
 * aes256-ctr under a bcrypt-derived key. Reading takes two steps: parse_private_key_file checks
 * the outer layout and keeps the private section as stored, then read_plain or decrypt hands the
 * clear section to read_section, which checks the key itself. write_private_key builds the same
 * layout from the inside out: section, padding, optional encryption, outer fields, text armour.
 * Failures come back as message strings, and working buffers that may hold the key are wiped when
 * dropped.
 */
#include "varn-identity/openssh_key.hpp"

#include <array>
#include <cstring>
#include <string>

#include "varn-codec/crypto.hpp"
#include "varn-identity/bcrypt_pbkdf.hpp"
#include "varn-identity/ssh_wire.hpp"

namespace varn::identity::openssh {

namespace crypto = codec::crypto;

namespace {

// The length is given because the final NUL is part of the magic: 14 characters plus the NUL make
// 15. Without it the view would stop before the NUL.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kCipherNone = "none";
constexpr std::string_view kCipherAesCtr = "aes256-ctr";
constexpr std::string_view kKdfNone = "none";
constexpr std::string_view kKdfBcrypt = "bcrypt";
// Unencrypted sections are padded too, to multiples of 8.
constexpr std::size_t kPlainBlockSize = 8;
constexpr std::size_t kAesBlockSize = 16;
constexpr std::size_t kAesKeySize = 32;

using Bytes = std::vector<std::uint8_t>;

// A byte buffer that may hold a private key; wiped when dropped.
struct WipedBuffer {
  Bytes bytes;
  WipedBuffer() = default;
  // Moving the vector in takes over its storage, so no second copy of the bytes is left unwiped.
  explicit WipedBuffer(Bytes b) : bytes(std::move(b)) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { crypto::wipe(bytes); }
};

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Every name other than aes256-ctr gets 8, which fits because parse_private_key_file lets only
// that cipher and "none" through.
std::size_t block_size(std::string_view cipher) {
  return cipher == kCipherAesCtr ? kAesBlockSize : kPlainBlockSize;
}

// Reads the checked private section: two equal check numbers, one key, then the padding bytes
// 1, 2, 3, ... up to the end.
std::expected<PrivateKey, std::string> read_section(const PrivateKeyFile& file,
                                                    ssh::ByteView section) {
  ssh::Reader in(section);
  auto check1 = in.u32();
  auto check2 = in.u32();
  if (!check1 || !check2) return fail("private key section is truncated");
  // This is where a wrong passphrase normally shows. CTR decryption itself cannot detect one, but
  // the garbage it yields has two equal numbers only about once in 2^32 tries.
  if (*check1 != *check2) return fail("private key check numbers differ");
  auto type = in.string();
  if (!type) return fail("private key section is truncated");
  PrivateKey key;
  // Copied into a string because the section may be a buffer that decrypt wipes on return.
  key.key_type = std::string(ssh::text_of(*type));
  if (key.key_type != file.public_key_type)
    return fail("private key type does not match the public key");
  // Another key type is reported by its type alone; its fields are not needed.
  if (key.key_type != kEd25519) return key;

  auto pub = in.string();
  auto secret = in.string();
  auto comment = in.string();
  if (!pub || !secret || !comment) return fail("private key section is truncated");
  // Both lengths are checked before the fixed-size views and the offset of 32 below are used.
  if (pub->size() != codec::PublicKey::kSize)
    return fail("ed25519 public key has the wrong length");
  if (secret->size() != 64) return fail("ed25519 private key has the wrong length");
  // The 64-byte private key is the seed followed by the public key; the public key must be the
  // one the seed derives and the one the file names outside the encrypted section.
  auto seed = crypto::Ed25519Seed::from_span(secret->first(32));
  auto keypair = codec::IdentityKeypair::from_seed(*seed);
  const auto public_key = codec::PublicKey::from_span(*pub);
  if (keypair.public_key != *public_key ||
      !std::equal(pub->begin(), pub->end(), secret->begin() + 32))
    return fail("ed25519 private key does not match its public key");
  // The outer blob is not covered by the encryption, so it is compared with the key that the seed
  // really derives.
  if (public_key_blob(keypair.public_key) != file.public_blob)
    return fail("private key does not match the file's public key");
  key.comment = std::string(ssh::text_of(*comment));

  const ssh::ByteView padding = in.rest();
  // Padding only fills the last block, so at most 7 bytes may remain in a plain section and 15 in
  // an encrypted one. Five left-over bytes must read 1, 2, 3, 4, 5.
  if (padding.size() >= block_size(file.cipher)) return fail("private key padding is too long");
  for (std::size_t i = 0; i < padding.size(); ++i)
    if (padding[i] != static_cast<std::uint8_t>(i + 1))
      return fail("private key padding is invalid");
  // Set only after every check has passed; a key of another type was returned earlier without it.
  key.keypair = std::move(keypair);
  return key;
}

// The AES key and counter block bcrypt-pbkdf derives from the passphrase and the file's salt.
std::optional<crypto::SecretBytes> derive_cipher_key(std::string_view passphrase, const Bytes& salt,
                                                     std::uint32_t rounds) {
  // One derivation yields 48 bytes: 32 for the key, then 16 for the counter block.
  return bcrypt_pbkdf(ssh::bytes_of(passphrase), salt, rounds, kAesKeySize + kAesBlockSize);
}

// CTR mode XORs the data with a key stream, so the same call encrypts and decrypts, and no padding
// is added. write_private_key passes one buffer as both in and out.
bool aes_ctr(const crypto::SecretBytes& key_iv, ssh::ByteView in, std::span<std::uint8_t> out) {
  return crypto::aes256ctr_xor(
      std::span<const std::uint8_t, 32>(key_iv.data(), kAesKeySize),
      std::span<const std::uint8_t, 16>(key_iv.data() + kAesKeySize, kAesBlockSize), in, out);
}

}  // namespace

// Two SSH strings, the type name and the raw key. The same bytes go into the public key line and
// the private key file, and read_section compares against them, so the encoding must stay
// identical for all three.
std::vector<std::uint8_t> public_key_blob(const codec::PublicKey& key) {
  Bytes blob;
  ssh::Writer w(blob);
  w.string(kEd25519);
  w.string(key.span());
  return blob;
}

std::expected<std::string, std::string> public_key_line(const codec::PublicKey& key,
                                                        std::string_view comment) {
  // The result has to remain a single line; a break in the comment would start a second one.
  if (comment.find_first_of("\r\n") != std::string_view::npos)
    return fail("key comment holds a line break");
  std::string line = std::string(kEd25519) + " " + ssh::base64_encode(public_key_blob(key));
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

// Checks the layout without needing a passphrase. Whatever the result keeps is copied out of the
// decoded buffer, since that buffer is wiped on return.
std::expected<PrivateKeyFile, std::string> parse_private_key_file(std::string_view text) {
  std::string error;
  auto body = ssh::unarmour(kPrivateKeyLabel, text, &error);
  if (!body) return fail("not an OpenSSH private key: " + error);
  // For an unencrypted file the decoded bytes contain the key in clear.
  WipedBuffer held(std::move(*body));
  ssh::Reader in(held.bytes);
  // The magic has no length prefix, unlike the strings after it, so it is read as raw bytes.
  auto magic = in.raw(kMagic.size());
  if (!magic || ssh::text_of(*magic) != kMagic) return fail("not an openssh-key-v1 file");

  PrivateKeyFile file;
  auto cipher = in.string();
  auto kdf = in.string();
  auto kdf_options = in.string();
  auto count = in.u32();
  if (!cipher || !kdf || !kdf_options || !count) return fail("key file is truncated");
  file.cipher = std::string(ssh::text_of(*cipher));
  file.kdf = std::string(ssh::text_of(*kdf));
  if (*count != 1) return fail("key file must hold exactly one key");

  if (file.cipher == kCipherNone) {
    if (file.kdf != kKdfNone) return fail("key derivation given for an unencrypted key");
    if (!kdf_options->empty()) return fail("key derivation options given for an unencrypted key");
  } else if (file.cipher == kCipherAesCtr) {
    if (file.kdf != kKdfBcrypt) return fail("unsupported key derivation '" + file.kdf + "'");
    // The options are a string with its own inner fields, salt then round count, and nothing may
    // follow them.
    ssh::Reader opts(*kdf_options);
    auto salt = opts.string();
    auto rounds = opts.u32();
    if (!salt || !rounds || !opts.empty()) return fail("bcrypt options are malformed");
    if (salt->empty() || *rounds == 0) return fail("bcrypt options are malformed");
    // The count comes from the file and the derivation time grows with it, so it is limited here,
    // before decrypt spends any time on it.
    if (*rounds > kMaxBcryptRounds) {
      return fail("bcrypt round count " + std::to_string(*rounds) + " is above the " +
                  std::to_string(kMaxBcryptRounds) +
                  " this reader accepts — refusing a key file that would take too long to open");
    }
    file.salt.assign(salt->begin(), salt->end());
    file.rounds = *rounds;
  } else {
    return fail("unsupported cipher '" + file.cipher + "'");
  }

  auto blob = in.string();
  if (!blob) return fail("key file is truncated");
  file.public_blob.assign(blob->begin(), blob->end());
  // Only the leading type name is read out. The whole blob is kept for read_section to compare
  // with the decoded key.
  ssh::Reader blob_in(*blob);
  auto type = blob_in.string();
  if (!type) return fail("public key blob is truncated");
  file.public_key_type = std::string(ssh::text_of(*type));

  auto section = in.string();
  if (!section) return fail("key file is truncated");
  if (!in.empty()) return fail("unexpected bytes after the private key section");
  // Checked against the cipher's own block size: 136 bytes fit a plain section (17 blocks of 8)
  // but not an aes256-ctr one.
  if (section->empty() || section->size() % block_size(file.cipher) != 0)
    return fail("private key section length does not fit the cipher's block size");
  file.private_section = crypto::SecretBytes(*section);
  return file;
}

std::expected<PrivateKey, std::string> read_plain(const PrivateKeyFile& file) {
  if (file.encrypted()) return fail("key is passphrase-encrypted");
  return read_section(file, file.private_section.span());
}

std::expected<PrivateKey, std::string> decrypt(const PrivateKeyFile& file,
                                               std::string_view passphrase) {
  // Running the cipher over a plain section would scramble it, so such keys must go through
  // read_plain.
  if (!file.encrypted()) return fail("key is not passphrase-encrypted");
  if (passphrase.empty()) return fail("empty passphrase");
  auto key_iv = derive_cipher_key(passphrase, file.salt, file.rounds);
  if (!key_iv) return fail("bcrypt key derivation failed");
  // CTR output is as long as its input, so the buffer is sized from the stored section.
  WipedBuffer plain(Bytes(file.private_section.size()));
  if (!aes_ctr(*key_iv, file.private_section.span(), plain.bytes)) return fail("decryption failed");
  // A wrong passphrase gets this far and is reported by read_section, usually as differing check
  // numbers.
  return read_section(file, plain.bytes);
}

std::expected<std::string, std::string> write_private_key(
    const codec::IdentityKeypair& keypair, std::string_view comment,
    std::optional<std::string_view> passphrase) {
  // No passphrase means an unencrypted file, but an empty one is refused, so it cannot quietly
  // produce a key that decrypt would reject.
  if (passphrase && passphrase->empty()) return fail("empty passphrase");
  const bool encrypt = passphrase.has_value();
  const std::size_t block = encrypt ? kAesBlockSize : kPlainBlockSize;

  // The private section: check numbers, the key, the comment, then padding to the block size.
  WipedBuffer section;
  {
    ssh::Writer w(section.bytes);
    std::uint32_t check = 0;
    crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&check), sizeof check));
    // The same random number goes in twice; its value does not matter, only that the reader finds
    // both equal.
    w.u32(check);
    w.u32(check);
    w.string(kEd25519);
    w.string(keypair.public_key.span());
    // Seed first, then public key, the order read_section expects. The array is a plain copy of
    // the secret, so it is wiped once written.
    std::array<std::uint8_t, 64> secret;
    std::memcpy(secret.data(), keypair.seed.data(), 32);
    std::memcpy(secret.data() + 32, keypair.public_key.data(), 32);
    w.string(secret);
    crypto::wipe(secret);
    w.string(comment);
    // Runs before encryption so that the padding is encrypted too. A 131-byte section gets 1 to 5
    // for blocks of 8 (136 bytes) or 1 to 13 for blocks of 16 (144 bytes); one that already fits
    // gets none.
    for (std::uint8_t pad = 1; section.bytes.size() % block != 0; ++pad)
      section.bytes.push_back(pad);
  }

  Bytes kdf_options;
  Bytes salt;
  if (encrypt) {
    salt.resize(kBcryptSaltSize);
    // A new salt for each file gives a different key and counter block even when the passphrase is
    // reused; two sections under one key stream would reveal their XOR.
    crypto::random_fill(salt);
    ssh::Writer w(kdf_options);
    w.string(salt);
    // The stored count must be the one used in the derivation below, or decrypt would arrive at
    // another key.
    w.u32(kBcryptRounds);
    auto key_iv = derive_cipher_key(*passphrase, salt, kBcryptRounds);
    if (!key_iv) return fail("encrypt: bcrypt key derivation failed");
    if (!aes_ctr(*key_iv, section.bytes, section.bytes)) return fail("encrypt: cipher failed");
  }

  WipedBuffer file;
  ssh::Writer w(file.bytes);
  w.raw(ssh::bytes_of(kMagic));
  w.string(encrypt ? kCipherAesCtr : kCipherNone);
  w.string(encrypt ? kKdfBcrypt : kKdfNone);
  // Still empty for an unencrypted key, as parse_private_key_file demands alongside the two "none"
  // names.
  w.string(kdf_options);
  w.u32(1);
  w.string(public_key_blob(keypair.public_key));
  w.string(section.bytes);
  // Without a passphrase the returned text carries the seed in clear.
  return ssh::armour(kPrivateKeyLabel, file.bytes);
}

}  // namespace varn::identity::openssh
