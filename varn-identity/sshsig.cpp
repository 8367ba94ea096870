/*
 * Signs a message in OpenSSH's SSHSIG form and returns the armoured text. The key signs a small
 * record built around the message's hash, not the message; a second record then carries the public
 * key, the same fields and the signature.
 */
#include "varn-identity/sshsig.hpp"

#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-identity/openssh_key.hpp"
#include "varn-identity/ssh_wire.hpp"

namespace varn::identity {

namespace {

constexpr std::string_view kMagic = "SSHSIG";
constexpr std::uint32_t kVersion = 1;
constexpr std::string_view kHashAlgorithm = "sha512";
constexpr std::string_view kLabel = "SSH SIGNATURE";

}  // namespace

std::expected<std::string, IdentityError> sshsig_sign(const codec::IdentityKeypair& keypair,
                                                      std::string_view name_space,
                                                      std::span<const std::uint8_t> message) {
  if (name_space.empty())
    return std::unexpected(IdentityError::key_format("sshsig: empty namespace"));
  const auto digest = codec::crypto::sha512(message);

  // What the key signs: the magic, the namespace, an empty reserved field, the hash algorithm and
  // the message's hash.
  std::vector<std::uint8_t> signed_data;
  ssh::Writer sd(signed_data);
  // Written raw, so the magic has no length in front, unlike the fields after it.
  sd.raw(ssh::bytes_of(kMagic));
  sd.string(name_space);
  sd.string(std::string_view());
  sd.string(kHashAlgorithm);
  sd.string(digest);
  const auto signature = keypair.sign(signed_data);

  // The signature is a blob of its own, algorithm name then signature bytes, and goes into the
  // body as one string.
  std::vector<std::uint8_t> signature_blob;
  ssh::Writer sb(signature_blob);
  sb.string(openssh::kEd25519);
  sb.string(signature.span());

  std::vector<std::uint8_t> body;
  ssh::Writer w(body);
  w.raw(ssh::bytes_of(kMagic));
  w.u32(kVersion);
  w.string(openssh::public_key_blob(keypair.public_key));
  // These fields must match the signed ones above, since a verifier rebuilds the signed bytes from
  // them and the message's hash.
  w.string(name_space);
  w.string(std::string_view());
  w.string(kHashAlgorithm);
  w.string(signature_blob);
  return ssh::armour(kLabel, body);
}

}  // namespace varn::identity
