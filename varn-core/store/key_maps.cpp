/*
 * Encodes and decodes maps from 32-byte addresses to content keys or to sealed envelopes, with or
 * without a reveal time. An encoding is a header, a 32-bit count and the entries back to back;
 * plain maps open with the codec's format header, sealed ones with a marker, a version and the
 * recipient's public key. The decoders share one entry loop and differ in the header they expect
 * and the entry reader they pass. Nothing is encrypted or opened here: envelopes are copied as
 * they stand. Apart from the encodings, release_due_escrow moves keys whose time has come from an
 * escrow into a keyring.
 */
#include "varn-core/store/key_maps.hpp"

#include <vector>

#include "varn-codec/invariant.hpp"

namespace varn::core {

namespace {

using codec::CodecResult;

// The encoders return plain bytes and not a result, so a writer's failure goes to
// invariant_broken; the dereference after it relies on that call not returning.
codec::Bytes finish_or_abort(codec::ByteWriter&& w) {
  auto out = std::move(w).finish();
  if (!out) invariant_broken(codec::codec_error_display(out.error()));
  return std::move(*out);
}

void write_sealed_header(codec::ByteWriter& w, const codec::X25519PublicKey& recipient) {
  w.write_u8(kSealedRecordMarker);
  w.write_u8(kSealedRecordVersion);
  w.write_fixed(recipient);
}

CodecResult<crypto::ContentKey> read_content_key(codec::ByteCursor& cursor) {
  auto bytes = cursor.read_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  // from_span's result is dereferenced untested, which rests on the read above having yielded
  // exactly 32 bytes.
  return *crypto::ContentKey::from_span(*bytes);
}

// Reads a count, then that many entries through read_entry(cursor, map); a repeated address
// keeps the later entry.
template <class Map, class ReadEntry>
CodecResult<Map> read_entries(codec::ByteCursor& cursor, ReadEntry&& read_entry) {
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  Map map;
  // The count comes from the input and nothing is reserved from it. One larger than the entries
  // present ends in a read error, and the partly filled map is dropped.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto address = cursor.read_id32();
    if (!address) return std::unexpected(address.error());
    auto entry = read_entry(cursor);
    if (!entry) return std::unexpected(entry.error());
    map.insert_or_assign(*address, std::move(*entry));
  }
  return map;
}

template <class Map, class ReadEntry>
CodecResult<Map> decode_plain(codec::ByteView bytes, ReadEntry&& read_entry) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  return read_entries<Map>(cursor, read_entry);
}

template <class Map, class ReadEntry>
CodecResult<SealedRecord<Map>> decode_sealed(codec::ByteView bytes, ReadEntry&& read_entry) {
  codec::ByteCursor cursor(bytes);
  auto recipient = read_sealed_header(cursor);
  if (!recipient) return std::unexpected(recipient.error());
  auto entries = read_entries<Map>(cursor, read_entry);
  if (!entries) return std::unexpected(entries.error());
  return SealedRecord<Map>{*recipient, std::move(*entries)};
}

}  // namespace

// Looks at the first byte alone, so true only selects the sealed decoders; the version and the
// rest can still fail there. Empty input counts as not sealed.
bool is_sealed_key_record(codec::ByteView bytes) {
  return !bytes.empty() && bytes[0] == kSealedRecordMarker;
}

CodecResult<codec::X25519PublicKey> read_sealed_header(codec::ByteCursor& cursor) {
  auto marker = cursor.read_u8();
  if (!marker) return std::unexpected(marker.error());
  auto version = cursor.read_u8();
  if (!version) return std::unexpected(version.error());
  // Both bytes are read before either is judged, so input that ends after the marker gives the
  // read error and not an unsupported format.
  if (*marker != kSealedRecordMarker || *version != kSealedRecordVersion) {
    return std::unexpected(codec::CodecError::unsupported_format(*version, kSealedRecordVersion));
  }
  return cursor.read_fixed<codec::X25519PublicKey>();
}

codec::Bytes encode_keyring(const Keyring& keyring) {
  // Six bytes hold the header and the count, and each entry takes 32 for the address and 32 for
  // the key: two keys make 134 bytes.
  codec::ByteWriter w(6 + keyring.size() * 64);
  w.write_format_header();
  w.write_u32_len(keyring.size());
  for (const auto& [address, key] : keyring) {
    w.write_fixed(address);
    w.write_raw(key.span());
  }
  return finish_or_abort(std::move(w));
}

CodecResult<Keyring> decode_keyring(codec::ByteView bytes) {
  return decode_plain<Keyring>(bytes, read_content_key);
}

codec::Bytes encode_sealed_keyring(const codec::X25519PublicKey& recipient,
                                   const SealedKeyring& keyring) {
  // The 38 bytes are marker, version, a 32-byte recipient key and the count. Of the 112 per entry,
  // 32 are the address and 80 the envelope.
  codec::ByteWriter w(38 + keyring.size() * 112);
  write_sealed_header(w, recipient);
  w.write_u32_len(keyring.size());
  for (const auto& [address, envelope] : keyring) {
    w.write_fixed(address);
    w.write_fixed(envelope);
  }
  return finish_or_abort(std::move(w));
}

CodecResult<SealedRecord<SealedKeyring>> decode_sealed_keyring(codec::ByteView bytes) {
  return decode_sealed<SealedKeyring>(
      bytes, [](codec::ByteCursor& c) { return c.read_fixed<codec::KeyEnvelope>(); });
}

codec::Bytes encode_escrow(const Escrow& escrow) {
  // An entry is a keyring entry's 64 bytes plus 8 for the reveal time.
  codec::ByteWriter w(6 + escrow.size() * 72);
  w.write_format_header();
  w.write_u32_len(escrow.size());
  for (const auto& [address, entry] : escrow) {
    w.write_fixed(address);
    w.write_raw(entry.key.span());
    w.write_u64(entry.reveal_at);
  }
  return finish_or_abort(std::move(w));
}

CodecResult<Escrow> decode_escrow(codec::ByteView bytes) {
  return decode_plain<Escrow>(bytes, [](codec::ByteCursor& c) -> CodecResult<EscrowEntry> {
    auto key = read_content_key(c);
    if (!key) return std::unexpected(key.error());
    auto reveal_at = c.read_u64();
    if (!reveal_at) return std::unexpected(reveal_at.error());
    // The key is read before the time because encode_escrow writes them in that order; changing
    // one side alone would misread stored escrows.
    return EscrowEntry{*key, *reveal_at};
  });
}

codec::Bytes encode_sealed_escrow(const codec::X25519PublicKey& recipient,
                                  const SealedEscrow& escrow) {
  // The sealed keyring's sizes, with 8 more bytes per entry for the reveal time.
  codec::ByteWriter w(38 + escrow.size() * 120);
  write_sealed_header(w, recipient);
  w.write_u32_len(escrow.size());
  for (const auto& [address, entry] : escrow) {
    w.write_fixed(address);
    w.write_fixed(entry.envelope);
    w.write_u64(entry.reveal_at);
  }
  return finish_or_abort(std::move(w));
}

CodecResult<SealedRecord<SealedEscrow>> decode_sealed_escrow(codec::ByteView bytes) {
  return decode_sealed<SealedEscrow>(bytes,
                                     [](codec::ByteCursor& c) -> CodecResult<SealedEscrowEntry> {
                                       auto envelope = c.read_fixed<codec::KeyEnvelope>();
                                       if (!envelope) return std::unexpected(envelope.error());
                                       auto reveal_at = c.read_u64();
                                       if (!reveal_at) return std::unexpected(reveal_at.error());
                                       return SealedEscrowEntry{*envelope, *reveal_at};
                                     });
}

void release_due_escrow(Escrow& escrow, Keyring& keyring, std::uint64_t now) {
  // Due addresses are gathered first because extracting an entry inside the loop over the escrow
  // would invalidate the iterator the loop stands on.
  std::vector<codec::Oid> due;
  for (const auto& [address, entry] : escrow) {
    // The bound is inclusive: at now = 100 an entry with reveal_at 100 is released and one with
    // 101 stays.
    if (entry.reveal_at <= now) due.push_back(address);
  }
  for (const auto& address : due) {
    auto node = escrow.extract(address);
    if (node.empty()) invariant_broken("an escrow entry found due is still held when released");
    // A key the keyring already holds under this address is replaced by the released one. The
    // extracted node owns the entry by now, so the escrow no longer has it.
    keyring.insert_or_assign(address, node.mapped().key);
  }
}

}  // namespace varn::core
