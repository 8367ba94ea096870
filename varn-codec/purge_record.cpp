/*
 * Encodes and decodes burn and maroon records, builds the byte strings their signatures cover, and
 * checks those signatures. Decoding reads the tag byte, then the fields in the order
 * write_purge_record put them, and stops at the first failure. The signing bytes are a separate
 * form: they open with a domain prefix instead of a tag and leave the signature out. Decoding does
 * not check signatures, so a caller that needs a proven signer has to pass the decoded record to
 * verify_purge_signature.
 */
#include "varn-codec/purge_record.hpp"

#include <fmt/format.h>

#include "varn-codec/crypto.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::codec {

namespace {

// Lists reserve room in advance only up to this many records.
constexpr std::size_t kPurgeReserveCap = 4096;
// The smallest record (a maroon is larger): tag, target, empty path, tier, burner, time, signature.
constexpr std::size_t kSmallestPurgeRecord = 142;

// T must be named at the call, since the error argument says nothing of the result type wanted.
template <class T>
CodecResult<T> fail_with(CodecError e) {
  return std::unexpected(std::move(e));
}

}  // namespace

std::string_view purge_verdict_name(PurgeVerdict verdict) {
  switch (verdict) {
    case PurgeVerdict::Honor:
      return "Honor";
    case PurgeVerdict::Quarantine:
      return "Quarantine";
    case PurgeVerdict::Refuse:
      return "Refuse";
  }
  // Reached only by a value outside the enum, which is then named as a refusal.
  return "Refuse";
}

// Tag 0 is a burn, 1 a maroon. The order and widths of the fields are the format, so a change here
// needs the same change in read_purge_record and in kSmallestPurgeRecord.
void write_purge_record(ByteWriter& out, const PurgeRecord& record) {
  if (auto* burn = std::get_if<BurnRecord>(&record)) {
    out.write_u8(0);
    out.write_fixed(burn->target);
    // The path is the one field of varying width: "ab" makes a burn 144 bytes long instead of 142.
    out.write_text(utf8_lossy(burn->path));
    out.write_u8(static_cast<std::uint8_t>(burn->tier));
    out.write_fixed(burn->burner);
    out.write_u64(burn->at);
    out.write_fixed(burn->signature);
  } else {
    // With two alternatives, not a burn means a maroon. A third alternative would make this
    // std::get throw.
    const auto& maroon = std::get<MaroonRecord>(record);
    out.write_u8(1);
    out.write_fixed(maroon.target);
    out.write_fixed(maroon.cut_off);
    out.write_fixed(maroon.signer);
    out.write_u64(maroon.at);
    out.write_fixed(maroon.signature);
  }
}

// Strict on purpose: a byte of 2 is an error, not a yes, so each flag has a single encoding.
CodecResult<bool> decode_flag_byte(std::uint8_t byte) {
  if (byte == 0) return false;
  if (byte == 1) return true;
  return std::unexpected(CodecError::backend(fmt::format("unknown burn tier tag {}", byte)));
}

// Leaves the cursor just past the record and does not ask for the end of input, which lets records
// follow one another in a list.
CodecResult<PurgeRecord> read_purge_record(ByteCursor& in) {
  auto tag = in.read_u8();
  if (!tag) return fail_with<PurgeRecord>(std::move(tag.error()));
  if (*tag == 0) {
    BurnRecord burn;
    auto target = in.read_id32();
    if (!target) return fail_with<PurgeRecord>(std::move(target.error()));
    burn.target = *target;
    auto path = in.read_len_string();
    if (!path) return fail_with<PurgeRecord>(std::move(path.error()));
    burn.path = std::move(*path);
    auto tier_byte = in.read_u8();
    if (!tier_byte) return fail_with<PurgeRecord>(std::move(tier_byte.error()));
    auto tier = decode_flag_byte(*tier_byte);
    if (!tier) return fail_with<PurgeRecord>(std::move(tier.error()));
    // Agrees with the enum values the writer casts to a byte: 1 is BestEffort, 0 is Complete.
    burn.tier = *tier ? BurnTier::BestEffort : BurnTier::Complete;
    auto burner = in.read_fixed<PublicKey>();
    if (!burner) return fail_with<PurgeRecord>(std::move(burner.error()));
    burn.burner = *burner;
    auto at = in.read_u64();
    if (!at) return fail_with<PurgeRecord>(std::move(at.error()));
    burn.at = *at;
    auto signature = in.read_fixed<Signature>();
    if (!signature) return fail_with<PurgeRecord>(std::move(signature.error()));
    burn.signature = *signature;
    return burn;
  }
  if (*tag == 1) {
    MaroonRecord maroon;
    auto target = in.read_id32();
    if (!target) return fail_with<PurgeRecord>(std::move(target.error()));
    maroon.target = *target;
    auto cut_off = in.read_fixed<PublicKey>();
    if (!cut_off) return fail_with<PurgeRecord>(std::move(cut_off.error()));
    maroon.cut_off = *cut_off;
    auto signer = in.read_fixed<PublicKey>();
    if (!signer) return fail_with<PurgeRecord>(std::move(signer.error()));
    maroon.signer = *signer;
    auto at = in.read_u64();
    if (!at) return fail_with<PurgeRecord>(std::move(at.error()));
    maroon.at = *at;
    auto signature = in.read_fixed<Signature>();
    if (!signature) return fail_with<PurgeRecord>(std::move(signature.error()));
    maroon.signature = *signature;
    return maroon;
  }
  return fail_with<PurgeRecord>(
      CodecError::backend(fmt::format("unknown purge event tag {}", *tag)));
}

void write_purge_records(ByteWriter& out, const std::vector<PurgeRecord>& records) {
  out.write_u32_len(records.size());
  for (const auto& r : records) write_purge_record(out, r);
}

CodecResult<std::vector<PurgeRecord>> read_purge_records(ByteCursor& in, std::uint8_t version) {
  if (version >= 10)
    return read_list<PurgeRecord>(in, kPurgeReserveCap, kSmallestPurgeRecord, read_purge_record);
  // The older form: a 32-byte id and a text per entry, of no use any more.
  auto count = in.read_u32();
  if (!count) return std::unexpected(std::move(count.error()));
  // A count larger than the data fails at the first entry that is cut short. Nothing is allocated
  // from the count.
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (auto id = in.read_id32(); !id) return std::unexpected(std::move(id.error()));
    if (auto text = in.read_len_str_view(); !text) return std::unexpected(std::move(text.error()));
  }
  // The entries were read only to check them and to move the cursor to whatever follows the list.
  return std::vector<PurgeRecord>{};
}

// The tier, burner and time are signed along with the target, so changing one of them later breaks
// the signature.
Bytes burn_signing_bytes(const Oid& target, std::string_view path, BurnTier tier,
                         const PublicKey& burner, std::uint64_t at) {
  ByteWriter w;
  w.write_raw(as_bytes(kBurnSigningPrefix));
  w.write_fixed(target);
  // Converted just as write_purge_record does, so the signed path matches the encoded one. It
  // carries no length, but every other field has a fixed width, so the total length still settles
  // where it ends: 86 bytes plus the path.
  w.write_raw(as_bytes(utf8_lossy(path)));
  w.write_u8(static_cast<std::uint8_t>(tier));
  w.write_fixed(burner);
  w.write_u64(at);
  return std::move(w.buffer());
}

Bytes maroon_signing_bytes(const Oid& target, const PublicKey& cut_off, const PublicKey& signer,
                           std::uint64_t at) {
  ByteWriter w;
  // The prefix differs from the burn's, so a signature over one kind of statement cannot pass for
  // the other.
  w.write_raw(as_bytes(kMaroonSigningPrefix));
  w.write_fixed(target);
  w.write_fixed(cut_off);
  w.write_fixed(signer);
  w.write_u64(at);
  return std::move(w.buffer());
}

bool verify_ed25519(const PublicKey& key, ByteView message, const Signature& signature) {
  // An all-zero key marks a record made without an identity, so it must not verify whatever the
  // signature holds.
  if (key.is_zero()) return false;
  if (!crypto::ed25519_public_key_is_valid(key)) return false;
  return crypto::ed25519_verify(key, message, signature);
}

bool verify_purge_signature(const PurgeRecord& record) {
  if (auto* burn = std::get_if<BurnRecord>(&record)) {
    // An unsigned burn is answered here, before its signing bytes are built.
    if (burn->burner.is_zero()) return false;
    return verify_ed25519(
        burn->burner,
        burn_signing_bytes(burn->target, burn->path, burn->tier, burn->burner, burn->at),
        burn->signature);
  }
  const auto& maroon = std::get<MaroonRecord>(record);
  return verify_ed25519(
      maroon.signer, maroon_signing_bytes(maroon.target, maroon.cut_off, maroon.signer, maroon.at),
      maroon.signature);
}

}  // namespace varn::codec
