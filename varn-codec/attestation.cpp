/*
 * Builds, verifies, indexes and encodes attestations, and formats the landmark records carried in
 * their bodies. Verification first derives a record's address and looks it up in a process-wide
 * memo guarded by a mutex; only a miss pays for the Ed25519 check, and only a success is added.
 * The bytes that are signed also serve as the map key, so their layout decides both which
 * signatures verify and how a subject's records are ordered.
 */
#include "varn-codec/attestation.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "varn-codec/crypto.hpp"

namespace varn::codec {

// The body needs no length or separator because it comes last, after two fields of 32 bytes each:
// `reviewed` gives 64 + 8 = 72 bytes. Changing this layout would invalidate existing signatures.
Bytes attestation_signed_bytes(const Oid& subject, const PublicKey& signer, std::string_view body) {
  Bytes out;
  out.reserve(64 + body.size());
  out.insert(out.end(), subject.begin(), subject.end());
  out.insert(out.end(), signer.begin(), signer.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// The domain text and its terminating zero byte: 27 bytes.
constexpr std::string_view kAttestationAddressDomain{"varn attestation record v1\0", 27};

// A relay runs for long and stows what peers send: past this many the memory is dropped and
// records are checked afresh, so it never grows without bound.
constexpr std::size_t kValidMemoCap = std::size_t{1} << 20;

// `mutex` guards `addresses`, which holds only records found valid; a failed check leaves no
// trace.
struct ValidAttestationMemo {
  std::mutex mutex;
  std::unordered_set<Oid> addresses;
};

// A function-local static is built once, on first use, even when several threads arrive together.
ValidAttestationMemo& valid_attestation_memo() {
  static ValidAttestationMemo memo;
  return memo;
}

// The caller must hold `memo.mutex`; locking it again here would deadlock, since std::mutex is not
// recursive. The size is tested before the insert, so the set never exceeds 1,048,576 entries.
void remember_valid_locked(ValidAttestationMemo& memo, const Oid& address) {
  if (memo.addresses.size() >= kValidMemoCap) memo.addresses.clear();
  memo.addresses.insert(address);
}

}  // namespace

Oid attestation_address(const Attestation& a) {
  std::array<std::uint8_t, 8> body_len{};
  // Writes the length as eight little-endian bytes, so 300 becomes 2C 01 and six zeros. Widening
  // to 64 bits first keeps shifts of up to 56 defined where size_t is narrower.
  for (std::size_t i = 0; i < body_len.size(); ++i)
    body_len[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(a.body.size()) >> (8 * i));
  return crypto::blake3_parts({as_bytes(kAttestationAddressDomain), a.subject, a.signer, body_len,
                               as_bytes(a.body), a.signature});
}

// False means only that the address is not remembered, not that the record is bad; a known address
// is also forgotten when the memo is cleared.
bool attestation_known_valid(const Oid& address) {
  ValidAttestationMemo& memo = valid_attestation_memo();
  std::lock_guard guard(memo.mutex);
  return memo.addresses.contains(address);
}

void remember_valid_attestations(std::span<const Oid> addresses) {
  ValidAttestationMemo& memo = valid_attestation_memo();
  std::lock_guard guard(memo.mutex);
  for (const Oid& address : addresses) remember_valid_locked(memo, address);
}

bool verify_attestation(const Attestation& a) {
  const Oid address = attestation_address(a);
  // The address covers the signature as well as the signed fields, so a record altered in any of
  // them misses the memo and is checked in full.
  if (attestation_known_valid(address)) return true;
  if (!crypto::ed25519_public_key_is_valid(a.signer)) return false;
  if (!crypto::ed25519_verify(a.signer, attestation_signed_bytes(a.subject, a.signer, a.body),
                              a.signature)) {
    return false;
  }
  // The lock is not held during the signature check, so two threads may verify the same record at
  // once; both then insert the same address, which the set keeps once.
  ValidAttestationMemo& memo = valid_attestation_memo();
  std::lock_guard guard(memo.mutex);
  remember_valid_locked(memo, address);
  return true;
}

AttestationKey attestation_key(const Oid& subject, const PublicKey& signer, std::string_view body) {
  return attestation_signed_bytes(subject, signer, body);
}

void attestation_map_insert(AttestationMap& map, Attestation attestation) {
  // The key is built before the record is moved from, as it reads the record's fields.
  auto key = attestation_key(attestation.subject, attestation.signer, attestation.body);
  map.insert_or_assign(key, std::move(attestation));
}

// On a shared key the record from `other` replaces the one in `map`.
void attestation_map_extend(AttestationMap& map, const AttestationMap& other) {
  for (const auto& [key, a] : other) attestation_map_insert(map, a);
}

std::vector<Attestation> attestations_for_subject(const AttestationMap& map, const Oid& subject) {
  std::vector<Attestation> out;
  // The subject alone sorts before every key that begins with it.
  const AttestationKey low(subject.begin(), subject.end());
  for (auto it = map.lower_bound(low); it != map.end(); ++it) {
    // Keys are at least 64 bytes long, so comparing 32 is within bounds. One subject's keys are
    // adjacent, so the first mismatch ends the run.
    if (std::memcmp(it->first.data(), subject.data(), 32) != 0) break;
    out.push_back(it->second);
  }
  return out;
}

// The field order must match read_attestation. With the body `reviewed` the record takes 32 + 32 +
// 4 + 8 + 64 = 140 bytes.
void write_attestation(ByteWriter& out, const Attestation& a) {
  out.write_fixed(a.subject);
  out.write_fixed(a.signer);
  out.write_text(a.body);
  out.write_fixed(a.signature);
}

// Stops at the first field that fails and passes its error on. The signature is read but not
// checked; that is left to verify_attestation.
CodecResult<Attestation> read_attestation(ByteCursor& in) {
  Attestation a;
  auto subject = in.read_id32();
  if (!subject) return std::unexpected(std::move(subject.error()));
  a.subject = *subject;
  auto signer = in.read_fixed<PublicKey>();
  if (!signer) return std::unexpected(std::move(signer.error()));
  a.signer = *signer;
  auto body = in.read_len_string();
  if (!body) return std::unexpected(std::move(body.error()));
  a.body = std::move(*body);
  auto signature = in.read_fixed<Signature>();
  if (!signature) return std::unexpected(std::move(signature.error()));
  a.signature = *signature;
  return a;
}

// A record reads back unchanged only if its name is non-empty and holds no separator, since the
// parser ends the name at the first one.
std::string format_role(const LandmarkRecord& record) {
  std::string out;
  out += kRoleSeparator;
  out += "landmark";
  out += kRoleSeparator;
  out += record.retire ? "retire" : "note";
  out += kRoleSeparator;
  out += record.name;
  out += kRoleSeparator;
  out += record.text;
  return out;
}

std::optional<LandmarkRecord> parse_landmark_role(std::string_view payload) {
  std::size_t first = payload.find(kRoleSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view kind = payload.substr(0, first);
  LandmarkRecord record;
  if (kind == "retire")
    record.retire = true;
  else if (kind != "note")
    return std::nullopt;
  std::string_view rest = payload.substr(first + 1);
  std::size_t second = rest.find(kRoleSeparator);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, second);
  if (name.empty()) return std::nullopt;
  record.name = std::string(name);
  // Everything after the second separator is text, so it may be empty or hold further separators.
  record.text = std::string(rest.substr(second + 1));
  return record;
}

// Looks at the whole text, not just its start, so a separator at the end of `abc` counts too.
bool has_reserved_marker(std::string_view text) {
  return text.find(kRoleSeparator) != std::string_view::npos;
}

}  // namespace varn::codec
