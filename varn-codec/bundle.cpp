/*
 * Turns bundles into bytes and back. A bundle is a format header, a tag for its kind, the fields
 * of that kind, and a body of objects, keys, changes and attestations, each section led by a
 * count. Encoding writes a single layout, while decoding branches on the version in the header to
 * read older ones. Decoding runs in two steps: an outline is read from the cursor, then
 * bundle_body_of copies the ciphertexts and computes each object's address. Sections carry no byte
 * length, so writer and reader must keep the same order.
 */
#include "varn-codec/bundle.hpp"

#include <fmt/format.h>

#include "varn-codec/change_record.hpp"
#include "varn-codec/try_result.hpp"

namespace varn::codec {

namespace {

// Lists reserve room in advance only up to these counts (and never beyond the bytes present).
constexpr std::size_t kObjectsCap = 4096;
constexpr std::size_t kOldRecipientsCap = 64;
constexpr std::size_t kChangesCap = 1024;
constexpr std::size_t kAttestationsCap = 1024;
// The smallest records, which bound how many items the bytes left could hold.
constexpr std::size_t kSmallestObject = 12 + 1 + 4 + 1 + 1;
// 44 bytes for a change and 132 for an attestation. If a record's layout ever gets smaller, these
// must follow, or the reservation will be too low for the count.
constexpr std::size_t kSmallestChange = 32 + 4 + 4 + 4;
constexpr std::size_t kSmallestAttestation = 32 + 32 + 4 + 64;
// A sealed-key grant's fixed head: header and tag, grantee key, envelope.
constexpr std::size_t kSealedKeyGrantHead = 3 + 32 + 80;

template <class T>
using Result = CodecResult<T>;

// The object's address is not written, because the reader computes it from the content. The field
// order must match what read_object_record expects from version 13 on.
void write_object_record(ByteWriter& out, const SealedObject& object) {
  out.write_fixed(object.nonce);
  out.write_u8(object.compressed ? 1 : 0);
  out.write_len_bytes(object.ciphertext);
  write_visibility_bundle_form(out, object.visibility);
  out.write_u8(reserved_grant_bits(object.recipients));
}

Result<ObjectOutline> read_object_record(ByteCursor& in, std::uint8_t version) {
  ObjectOutline object;
  if (version < 13) {
    // The stored address of older records is never trusted: the address is recomputed.
    VARN_TRY(skipped, in.skip(Oid::kSize));
  }
  VARN_TRY(nonce, in.read_nonce12());
  object.nonce = *nonce;
  // Version 1 records have no flag, so compressed keeps its default there.
  if (version >= 2) {
    VARN_TRY(flag, in.read_presence());
    object.compressed = *flag;
  }
  VARN_TRY(ciphertext, in.read_len_slice());
  object.ciphertext = *ciphertext;
  VARN_TRY(visibility, read_visibility(in));
  object.visibility = std::move(*visibility);
  // Before version 13 the recipients were a list of strings, each at least its 4-byte length;
  // since then they are the reserved grant form that write_object_record emits.
  if (version < 13) {
    VARN_TRY(recipients, read_list<std::string>(in, kOldRecipientsCap, 4,
                                                [](ByteCursor& c) { return c.read_len_string(); }));
    object.recipients = std::move(*recipients);
  } else {
    VARN_TRY(recipients, read_reserved_grants(in));
    object.recipients = std::move(*recipients);
  }
  return object;
}

}  // namespace

// The variant's index is not the tag on the wire: the decoder expects 3 for a sealed-key grant.
// Reordering the alternatives in fields would change the kind reported here.
BundleKind Bundle::kind() const {
  switch (fields.index()) {
    case 0:
      return BundleKind::Sync;
    case 1:
      return BundleKind::TargetedGrant;
    default:
      return BundleKind::SealedKeyGrant;
  }
}

void encode_bundle_body(ByteWriter& out, const BundleBody& body) {
  out.write_u32_len(body.objects.size());
  for (const auto& [address, object] : body.objects) write_object_record(out, object);
  out.write_u32_len(body.keys.size());
  // Unlike an object, a key is written with its address, and the reader takes it from there
  // instead of computing it.
  for (const auto& [address, key] : body.keys) {
    out.write_fixed(address);
    out.write_raw(key.span());
  }
  out.write_u32_len(body.changes.size());
  for (const auto& node : body.changes) write_change_record(out, node);
  out.write_u32_len(body.attestations.size());
  for (const auto& a : body.attestations) write_attestation(out, a);
}

CodecResult<Bytes> encode_bundle(const Bundle& bundle) {
  ByteWriter out;
  out.write_format_header();
  out.write_u8(static_cast<std::uint8_t>(bundle.kind()));
  // The fields written in each branch must mirror the case for the same tag in outline_bundle_at.
  if (auto* sync = std::get_if<SyncBundle>(&bundle.fields)) {
    write_purge_records(out, sync->purges);
  } else if (auto* targeted = std::get_if<TargetedGrant>(&bundle.fields)) {
    out.write_text(targeted->grantee);
  } else {
    const auto& grant = std::get<SealedKeyGrant>(bundle.fields);
    out.write_fixed(grant.grantee_key);
    out.write_fixed(grant.envelope);
    out.write_fixed(grant.content_address);
    out.write_u64(grant.granted_at);
    out.write_opt_u64(grant.expires_at);
  }
  encode_bundle_body(out, bundle.body);
  // The writes above are not checked one by one; finish() gives the single result for the whole
  // encoding.
  return std::move(out).finish();
}

namespace {

// The body's parts, the objects outlined.
struct BodyOutline {
  // A list, not a map, since the addresses are not known until bundle_body_of computes them.
  // Duplicates therefore survive in the outline.
  std::vector<ObjectOutline> objects;
  std::map<Oid, crypto::ContentKey> keys;
  std::vector<ChangeNode> changes;
  std::vector<Attestation> attestations;
};

Result<BodyOutline> outline_bundle_body(ByteCursor& in, std::uint8_t version) {
  BodyOutline body;

  VARN_TRY(object_count, in.read_u32());
  // The count comes from the input and may claim far more than is there. With 190 bytes left, at
  // most ten objects of 19 bytes could fit, whatever the count says. The loop still runs to the
  // full count and ends at the first read that fails.
  body.objects.reserve(
      reserve_for_count(*object_count, kObjectsCap, in.remaining(), kSmallestObject));
  for (std::uint32_t i = 0; i < *object_count; ++i) {
    VARN_TRY(object, read_object_record(in, version));
    body.objects.push_back(std::move(*object));
  }

  VARN_TRY(key_count, in.read_u32());
  for (std::uint32_t i = 0; i < *key_count; ++i) {
    VARN_TRY(address, in.read_id32());
    // The length must stay the size of a content key, because the result of from_span is
    // dereferenced without a check.
    VARN_TRY(key, in.read_bytes(32));
    // A repeated address keeps the later key.
    body.keys.insert_or_assign(*address, *crypto::ContentKey::from_span(*key));
  }

  // The 72-byte entries are dropped but must be stepped over, or the changes would be read from
  // the wrong place. Version 4 has both this section and the attestations.
  if (version <= 4) {
    // A retired section: entries of two 32-byte ids and a 64-bit value.
    VARN_TRY(retired, in.read_u32());
    for (std::uint32_t i = 0; i < *retired; ++i) {
      VARN_TRY(skipped, in.skip(32 + 32 + 8));
    }
  }

  VARN_TRY(changes,
           read_list<ChangeNode>(in, kChangesCap, kSmallestChange, [version](ByteCursor& c) {
             return read_change_record(c, version);
           }));
  body.changes = std::move(*changes);

  if (version >= 4) {
    VARN_TRY(attestations,
             read_list<Attestation>(in, kAttestationsCap, kSmallestAttestation, read_attestation));
    body.attestations = std::move(*attestations);
  }

  return body;
}

BundleBody bundle_body_of(BodyOutline outline) {
  BundleBody body;
  // The later of two objects with one address wins.
  for (ObjectOutline& part : outline.objects) {
    SealedObject object;
    object.nonce = part.nonce;
    object.compressed = part.compressed;
    object.ciphertext.assign(part.ciphertext.begin(), part.ciphertext.end());
    object.visibility = std::move(part.visibility);
    object.recipients = std::move(part.recipients);
    // The address is computed once all fields are set and before the object is moved into the map,
    // since it depends on the object's content.
    const Oid address = sealed_object_address(object);
    body.objects.insert_or_assign(address, std::move(object));
  }
  body.keys = std::move(outline.keys);
  body.changes = std::move(outline.changes);
  body.attestations = std::move(outline.attestations);
  return body;
}

}  // namespace

// Leaves the cursor just behind the body and does not look at what follows.
CodecResult<BundleBody> decode_bundle_body(ByteCursor& in, std::uint8_t version) {
  VARN_TRY(outline, outline_bundle_body(in, version));
  return bundle_body_of(std::move(*outline));
}

CodecResult<BundleBody> decode_bundle_body(ByteView bytes, std::uint8_t version) {
  ByteCursor in(bytes);
  return decode_bundle_body(in, version);
}

namespace {

// The cursor must stand at the start of bytes; the view itself serves only for the length check of
// the sealed-key grant.
Result<BundleOutline> outline_bundle_at(ByteCursor& in, ByteView bytes) {
  VARN_TRY(header, in.read_format_header());
  const std::uint8_t version = header->version;
  VARN_TRY(tag, in.read_u8());
  BundleOutline bundle;
  switch (*tag) {
    case 0: {
      VARN_TRY(purges, read_purge_records(in, version));
      bundle.fields = SyncBundle{std::move(*purges)};
      break;
    }
    case 1: {
      VARN_TRY(grantee, in.read_len_string());
      bundle.fields = TargetedGrant{std::move(*grantee)};
      break;
    }
    case 3: {
      // The head is 3 + 32 + 80 = 115 bytes, so a shorter input is reported as truncated before
      // any of the grant's fields is read.
      if (bytes.size() < kSealedKeyGrantHead) return std::unexpected(truncated_error());
      SealedKeyGrant grant;
      VARN_TRY(grantee_key, in.read_fixed<PublicKey>());
      grant.grantee_key = *grantee_key;
      VARN_TRY(envelope, in.read_fixed<KeyEnvelope>());
      grant.envelope = *envelope;
      VARN_TRY(address, in.read_id32());
      grant.content_address = *address;
      // Both times came in later versions: version 6, for example, has granted_at but no
      // expires_at, which then keeps its default.
      if (version >= 5) {
        VARN_TRY(granted_at, in.read_u64());
        grant.granted_at = *granted_at;
      }
      if (version >= 8) {
        VARN_TRY(expires_at, in.read_opt_u64());
        grant.expires_at = *expires_at;
      }
      bundle.fields = std::move(grant);
      break;
    }
    default:
      return std::unexpected(CodecError::backend(fmt::format("unknown bundle tag {}", *tag)));
  }
  VARN_TRY(body, outline_bundle_body(in, version));
  bundle.objects = std::move(body->objects);
  bundle.keys = std::move(body->keys);
  bundle.changes = std::move(body->changes);
  bundle.attestations = std::move(body->attestations);
  return bundle;
}

Result<BundleOutline> outline_exact_at(ByteCursor& in, ByteView bytes) {
  auto bundle = outline_bundle_at(in, bytes);
  // The remainder is checked only after a successful read, so an earlier error is passed on
  // unchanged.
  if (bundle && in.remaining() != 0) {
    return std::unexpected(CodecError::backend(
        fmt::format("bundle has {} trailing byte(s) after its end", in.remaining())));
  }
  return bundle;
}

Bundle bundle_of(BundleOutline outline) {
  Bundle bundle;
  bundle.fields = std::move(outline.fields);
  // The parts are given by position and must follow the order of the members in BodyOutline.
  bundle.body =
      bundle_body_of(BodyOutline{std::move(outline.objects), std::move(outline.keys),
                                 std::move(outline.changes), std::move(outline.attestations)});
  return bundle;
}

}  // namespace

CodecResult<BundleOutline> outline_bundle_exact(ByteView bytes) {
  ByteCursor in(bytes);
  return outline_exact_at(in, bytes);
}

// Accepts bytes after the end of the bundle; decode_bundle_exact refuses them.
CodecResult<Bundle> decode_bundle(ByteView bytes) {
  ByteCursor in(bytes);
  VARN_TRY(outline, outline_bundle_at(in, bytes));
  return bundle_of(std::move(*outline));
}

CodecResult<Bundle> decode_bundle_exact(ByteView bytes) {
  ByteCursor in(bytes);
  VARN_TRY(outline, outline_exact_at(in, bytes));
  return bundle_of(std::move(*outline));
}

// True only for the current format version with a tag outline_bundle_at does not know: 2, or
// anything above 3. The length test comes first so that the tag at index 2 exists.
bool bundle_tag_is_newer(ByteView bytes) {
  return bytes.size() >= 3 && bytes[0] == kFormatVersion && (bytes[2] == 2 || bytes[2] > 3);
}

}  // namespace varn::codec
