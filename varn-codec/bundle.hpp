#pragma once
// Bundles: the one container in which content, history and keys leave a repository. A sync
// bundle carries purge records, sealed objects, clear keys, change records and attestations; a
// grant bundle carries the same body for one grantee, named (targeted) or with a sealed key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/change_node.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

struct BundleBody {
  // By content address, which readers recompute from each object.
  std::map<Oid, SealedObject> objects;
  // Keys that travel in the clear beside their objects.
  std::map<Oid, crypto::ContentKey> keys;
  std::vector<ChangeNode> changes;
  std::vector<Attestation> attestations;
  bool operator==(const BundleBody&) const = default;
};

enum class BundleKind : std::uint8_t { Sync = 0, TargetedGrant = 1, SealedKeyGrant = 3 };

struct SyncBundle {
  std::vector<PurgeRecord> purges;
  bool operator==(const SyncBundle&) const = default;
};

struct TargetedGrant {
  std::string grantee;
  bool operator==(const TargetedGrant&) const = default;
};

struct SealedKeyGrant {
  PublicKey grantee_key;
  KeyEnvelope envelope;
  Oid content_address;
  std::uint64_t granted_at = 0;
  std::optional<std::uint64_t> expires_at;
  bool operator==(const SealedKeyGrant&) const = default;
};

struct Bundle {
  std::variant<SyncBundle, TargetedGrant, SealedKeyGrant> fields;
  BundleBody body;

  BundleKind kind() const;
  bool operator==(const Bundle&) const = default;
};

// A bundle read without copying its objects' bodies: each object's ciphertext stays a view into
// the bytes read, its address not yet computed, and every other part is read as decode_bundle_exact
// reads it. It fails exactly where decode_bundle_exact fails, with the same error: a reader of a
// large bundle checks what it carries before its bodies cost memory.
struct ObjectOutline {
  Nonce nonce;
  bool compressed = false;
  ByteView ciphertext;
  Visibility visibility;
  std::vector<std::string> recipients;
};
struct BundleOutline {
  std::variant<SyncBundle, TargetedGrant, SealedKeyGrant> fields;
  std::vector<ObjectOutline> objects;  // in the order the bundle carries them
  std::map<Oid, crypto::ContentKey> keys;
  std::vector<ChangeNode> changes;
  std::vector<Attestation> attestations;
};
CodecResult<BundleOutline> outline_bundle_exact(ByteView bytes);

// Always the current layout (format 14). Fails only when a count or length does not fit 32 bits.
CodecResult<Bytes> encode_bundle(const Bundle& bundle);
// Any format from 1 to 14. Checks structure only: signatures, keys and recipients are the
// appliers' to check. Change-record paths must pass the repository path check.
CodecResult<Bundle> decode_bundle(ByteView bytes);
// The same, for bytes that must be one bundle and nothing more (a file, a host's answer): bytes
// after the bundle's end mean the bytes are not what was sent.
CodecResult<Bundle> decode_bundle_exact(ByteView bytes);

void encode_bundle_body(ByteWriter& out, const BundleBody& body);
CodecResult<BundleBody> decode_bundle_body(ByteCursor& in, std::uint8_t version);
CodecResult<BundleBody> decode_bundle_body(ByteView bytes, std::uint8_t version);

// Whether bytes that failed to decode look like a bundle from a newer build: format 14 with a
// tag this build does not know.
bool bundle_tag_is_newer(ByteView bytes);

}  // namespace varn::codec
