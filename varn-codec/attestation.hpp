#pragma once
// Attestations: signed statements by one identity about one change version (a sign-off role, a
// landmark, a note), held one per (subject, signer, role).

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

// U+0001: a role that begins with it is a structured record, not a sign-off.
inline constexpr char kRoleSeparator = '\x01';

struct Attestation {
  std::string body;
  Oid subject;
  PublicKey signer;
  Signature signature;
  bool operator==(const Attestation&) const = default;
};

// subject, signer, then the body's bytes, with nothing between.
Bytes attestation_signed_bytes(const Oid& subject, const PublicKey& signer, std::string_view body);
// Yes only when the signer is a valid key and the signature verifies (strictly). A record found
// valid once is remembered for the rest of the process by its address, so the many questions of
// one run that each ask about the same records pay for one check each.
bool verify_attestation(const Attestation& attestation);

// The record's content address: BLAKE3 over a domain text, the subject, the signer, the body's
// length and bytes, and the signature. Two records share it only when every byte is the same, so
// a signature found valid once stays valid under it.
Oid attestation_address(const Attestation& attestation);
// Whether a record with this address was found valid earlier in this process.
bool attestation_known_valid(const Oid& address);
// Takes the addresses as found valid without checking them again: only for a list that this
// program itself wrote of records it had checked (the statement lane's derived cache).
void remember_valid_attestations(std::span<const Oid> addresses);

// The subject, the signer and the role's bytes back to back: the two leading fields are fixed
// width, so comparing the keys bytewise orders by subject, then signer, then role, and one
// subject's attestations are adjacent. With the role in the key, one identity's landmark, its
// message and its sign-offs on one change are all kept.
using AttestationKey = Bytes;
using AttestationMap = std::map<AttestationKey, Attestation>;

AttestationKey attestation_key(const Oid& subject, const PublicKey& signer, std::string_view body);
// Replaces any attestation held for the same (subject, signer, role).
void attestation_map_insert(AttestationMap& map, Attestation attestation);
void attestation_map_extend(AttestationMap& map, const AttestationMap& other);
// In signer-key order, then role order.
std::vector<Attestation> attestations_for_subject(const AttestationMap& map, const Oid& subject);

// The record form: subject, signer, body as a text, signature.
void write_attestation(ByteWriter& out, const Attestation& attestation);
CodecResult<Attestation> read_attestation(ByteCursor& in);

struct LandmarkRecord {
  std::string name;  // never empty
  std::string text;  // the message, or the reason for a retirement
  bool retire = false;
  bool operator==(const LandmarkRecord&) const = default;
};

// SEP "landmark" SEP ("retire"|"note") SEP name SEP text.
std::string format_role(const LandmarkRecord& record);
// The text after SEP "landmark" SEP.
std::optional<LandmarkRecord> parse_landmark_role(std::string_view payload);
bool has_reserved_marker(std::string_view text);

}  // namespace varn::codec
