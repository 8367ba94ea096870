#pragma once
// The key maps of a position and their records on disk. The keyring maps a sealed object's
// address to its content key; the escrow holds the keys of embargoed content with their reveal
// times until they come due. Each record has a plain form (keys in the clear, behind the format
// header) and a sealed form (each key in an envelope to the identity's X25519 key, behind the
// bytes 0x80, 0x01 and that recipient key). The first byte alone tells the forms apart.

#include <cstdint>
#include <map>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

namespace crypto = codec::crypto;

using Keyring = codec::Keyring;

struct EscrowEntry {
  crypto::ContentKey key;
  std::uint64_t reveal_at = 0;
  bool operator==(const EscrowEntry&) const = default;
};
using Escrow = std::map<codec::Oid, EscrowEntry>;

using SealedKeyring = std::map<codec::Oid, codec::KeyEnvelope>;
struct SealedEscrowEntry {
  codec::KeyEnvelope envelope;
  std::uint64_t reveal_at = 0;
  bool operator==(const SealedEscrowEntry&) const = default;
};
using SealedEscrow = std::map<codec::Oid, SealedEscrowEntry>;

// A sealed record as read: the recipient every envelope was sealed to, and the entries.
template <class Map>
struct SealedRecord {
  codec::X25519PublicKey recipient;
  Map entries;
  bool operator==(const SealedRecord&) const = default;
};

inline constexpr std::uint8_t kSealedRecordMarker = 0x80;
inline constexpr std::uint8_t kSealedRecordVersion = 1;

// Whether the bytes are a sealed record: not empty, and the first byte is 0x80.
bool is_sealed_key_record(codec::ByteView bytes);

codec::Bytes encode_keyring(const Keyring& keyring);
codec::CodecResult<Keyring> decode_keyring(codec::ByteView bytes);
codec::Bytes encode_sealed_keyring(const codec::X25519PublicKey& recipient,
                                   const SealedKeyring& keyring);
codec::CodecResult<SealedRecord<SealedKeyring>> decode_sealed_keyring(codec::ByteView bytes);

codec::Bytes encode_escrow(const Escrow& escrow);
codec::CodecResult<Escrow> decode_escrow(codec::ByteView bytes);
codec::Bytes encode_sealed_escrow(const codec::X25519PublicKey& recipient,
                                  const SealedEscrow& escrow);
codec::CodecResult<SealedRecord<SealedEscrow>> decode_sealed_escrow(codec::ByteView bytes);

// Reads 0x80, the sealed form's version (1) and the recipient key.
codec::CodecResult<codec::X25519PublicKey> read_sealed_header(codec::ByteCursor& cursor);

// Moves every escrowed key whose reveal time is at or before `now` into the keyring, replacing a
// key held there under the same address.
void release_due_escrow(Escrow& escrow, Keyring& keyring, std::uint64_t now);

}  // namespace varn::core
