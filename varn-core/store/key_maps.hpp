#pragma once
// The key-map records of `keyring` and `escrow`, plain and sealed. Plain records begin with the
// format header, sealed ones with 0x80, 0x01 and the recipient key every envelope is sealed to;
// the first byte alone tells them apart. Entries are written in ascending address order; a
// repeated address on reading replaces the earlier entry.

#include <cstdint>
#include <map>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

using PlainKeyring = std::map<codec::Oid, codec::crypto::ContentKey>;
using SealedKeyring = std::map<codec::Oid, codec::KeyEnvelope>;
// Address to the content key and its reveal time.
using PlainEscrow = std::map<codec::Oid, std::pair<codec::crypto::ContentKey, std::uint64_t>>;
using SealedEscrow = std::map<codec::Oid, std::pair<codec::KeyEnvelope, std::uint64_t>>;

inline constexpr std::uint8_t kSealedRecordMark = 0x80;
inline constexpr std::uint8_t kSealedRecordVersion = 1;

Bytes encode_keyring(const PlainKeyring& keys);
codec::CodecResult<PlainKeyring> decode_keyring(codec::ByteView bytes);
Bytes encode_sealed_keyring(const codec::X25519PublicKey& recipient, const SealedKeyring& keys);
codec::CodecResult<std::pair<codec::X25519PublicKey, SealedKeyring>> decode_sealed_keyring(
    codec::ByteView bytes);
Bytes encode_escrow(const PlainEscrow& keys);
codec::CodecResult<PlainEscrow> decode_escrow(codec::ByteView bytes);
Bytes encode_sealed_escrow(const codec::X25519PublicKey& recipient, const SealedEscrow& keys);
codec::CodecResult<std::pair<codec::X25519PublicKey, SealedEscrow>> decode_sealed_escrow(
    codec::ByteView bytes);
// The two header bytes of a sealed record and its recipient key.
codec::CodecResult<codec::X25519PublicKey> read_sealed_header(codec::ByteCursor& cursor);
// Whether a key-map record is sealed: its first byte alone tells.
inline bool is_sealed_record(codec::ByteView bytes) {
  return !bytes.empty() && bytes[0] == kSealedRecordMark;
}

}  // namespace varn::core
