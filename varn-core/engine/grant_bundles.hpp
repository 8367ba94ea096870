#pragma once
// Targeted grant bundles (bundle tag 1): one object and its content key in the clear, named for a
// grantee, written to a file the user carries over. Also the re-issue of every grant this
// identity holds, which a key rotation hands to the new key as such bundles, and the receiving
// side of sealed-key grants (bundle tag 3), whose key only this identity can open.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// The tag-1 bundle of the object for the grantee at `now`, after the due escrow was released.
// Unauthorized (naming the address) when no key is held or the object's own embargo still runs;
// the object store's read error unchanged. On success the file grant is recorded in the audit
// trail with the expiry, which the bundle itself cannot carry.
codec::CodecResult<codec::Bytes> build_grant_bundle(Engine& engine, const codec::Oid& address,
                                                    std::string_view grantee, std::uint64_t now,
                                                    std::optional<std::uint64_t> expires_at);

// One re-issued grant: the original expiry, the tag-1 bundle and the content address it grants.
struct ReissuedGrant {
  std::optional<std::uint64_t> expires_at;
  codec::Bytes bundle;
  codec::Oid address;
};

// The grants recorded under this identity's name, re-issued at one time. Each address appears in
// exactly one list, in address order.
struct GrantReissue {
  std::vector<ReissuedGrant> bundles;
  std::vector<codec::Oid> expired;
  // Addresses whose object is gone or whose key this repository cannot hand out.
  std::vector<codec::Oid> unavailable;
};

// Rebuilds a tag-1 bundle for every live grant recorded under this identity's name. An expired
// grant is never revived; a missing object or key is listed and the walk goes on; any other
// failure ends it with that error.
codec::CodecResult<GrantReissue> collect_sealed_grants(Engine& engine, std::uint64_t now);

// Files one grant row in the audit trail under the recording rule (a live row is never displaced).
void record_grant_row(Engine& engine, const codec::Oid& address, std::string_view grantee,
                      const codec::PublicKey& grantee_key, const codec::PublicKey& grantor_key,
                      std::uint64_t granted_at, std::optional<std::uint64_t> expires_at);

// Sealed-key grant bundles (tag 3) carry the content key sealed to the recipient's X25519 key, so
// only the recipient's identity opens it. The recipient's Ed25519 key travels in the bundle, the
// reveal time is 0 for content that is not embargoed, and the expiry is optional.

// The grant for one named grantee, delivered through a relay mailbox: the key from the keyring,
// or failing that from the escrow whatever its reveal time (an embargoed key is granted early and
// the bundle carries the reveal time instead), sealed to `recipient_x25519`, with the object.
// Unauthorized (naming the address) when neither holds the key; Backend when sealing fails; the
// object store's read error unchanged. Only on success is the grant recorded in the audit trail,
// from `grantor_key` to `grantee_key` at `now`.
codec::CodecResult<codec::Bytes> make_sealed_grant_bundle(
    Engine& engine, const codec::Oid& address, std::string_view grantee,
    const codec::PublicKey& grantee_key, const codec::PublicKey& grantor_key,
    const codec::X25519PublicKey& recipient_x25519, std::uint64_t reveal_at,
    std::optional<std::uint64_t> expires_at, std::uint64_t now);

// The same bundle for a deposit made at push time; nothing is recorded.
codec::CodecResult<codec::Bytes> make_deposit_bundle(Engine& engine, const codec::Oid& address,
                                                     const codec::PublicKey& recipient,
                                                     const codec::X25519PublicKey& recipient_x25519,
                                                     std::uint64_t reveal_at,
                                                     std::optional<std::uint64_t> expires_at);

// The key alone: from the keyring only (an escrowed key is Unauthorized), no object, reveal time
// 0 and no expiry. Reads no object; nothing is recorded.
codec::CodecResult<codec::Bytes> make_key_only_bundle(
    Engine& engine, const codec::Oid& address, const codec::PublicKey& recipient,
    const codec::X25519PublicKey& recipient_x25519);

// The two grants push deposits seal are these builders under the names the deposit rows use: a
// timed grant opens at its reveal time and carries the object; a standing self-custody grant
// hands this identity's own key to its other machines.
inline codec::CodecResult<codec::Bytes> seal_timed_grant(
    Engine& engine, const codec::Oid& address, const codec::PublicKey& recipient,
    const codec::X25519PublicKey& recipient_x25519, std::uint64_t reveal_at) {
  return make_deposit_bundle(engine, address, recipient, recipient_x25519, reveal_at, std::nullopt);
}
inline codec::CodecResult<codec::Bytes> seal_self_custody_grant(
    Engine& engine, const codec::Oid& address, const codec::PublicKey& own_key,
    const codec::X25519PublicKey& own_x25519) {
  return make_key_only_bundle(engine, address, own_key, own_x25519);
}

// A runner's deposit: the key alone sealed to the runner, time 0, never expiring.
inline codec::CodecResult<codec::Bytes> make_runner_grant_bundle(
    Engine& engine, const codec::Oid& address, const codec::PublicKey& runner_key,
    const codec::X25519PublicKey& runner_x25519) {
  return make_key_only_bundle(engine, address, runner_key, runner_x25519);
}

// Files a content key received in a grant. Nothing is filed when the keyring or the escrow already
// holds the address, or when the held object is there and the key does not open it. Otherwise the
// key is due at the later of `reveal_at` and the object's own embargo (0 when it records none or
// cannot be read): into the keyring once due, else into the escrow until then. Answers whether
// the key was filed.
bool file_granted_key(Engine& engine, const codec::Oid& address,
                      const codec::crypto::ContentKey& key, std::uint64_t reveal_at,
                      std::uint64_t now);

// Applies a sealed-key grant bundle addressed to this identity, sent by `sender`. Refuses any
// other bundle kind, a grant expired at `now`, a position whose hold is narrowed, an envelope
// this identity cannot open (Unauthorized naming the content address) and a change node whose
// signature does not verify, each before anything is filed. Then files the carried objects
// (strictly, never with a key of the bundle's own), files the opened key, and only when the key
// was newly filed records the received grant under this identity's name. Answers whether it was.
codec::CodecResult<bool> apply_sealed_grant(Engine& engine, codec::ByteView bundle_bytes,
                                            const codec::PublicKey& sender, std::uint64_t now,
                                            const codec::IdentityKeypair& identity);

}  // namespace varn::core
