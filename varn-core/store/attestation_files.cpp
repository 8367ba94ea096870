/*
 * Converts attestation sets, the push ledger and the list of checked addresses to bytes and back,
 * and keeps them in the store directory. Loading attestations reads the records, then hands the
 * listed addresses to the codec as already valid, and only then decodes, because decoding is where
 * signatures are verified. Saving writes the records first and the list after them. Appending to
 * the ledger holds the store lock while it reads the file, adds to it and writes it back whole.
 * Decoders report bad bytes to the caller, while a failed encode counts as a broken invariant.
 */
#include "varn-core/store/attestation_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-codec/crypto.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/remote_url.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

namespace {

using codec::CodecResult;

// The domain text and its terminating zero byte: 27 bytes.
constexpr std::string_view kLedgerDomain{"varn attestation ledger v1\0", 27};

// The encoders return plain bytes and have no way to pass an error on, so a failed finish is a
// program error here. The dereference at the end relies on invariant_broken not returning.
codec::Bytes finish_or_abort(codec::ByteWriter&& w) {
  auto out = std::move(w).finish();
  if (!out) invariant_broken(codec::codec_error_display(out.error()));
  return std::move(*out);
}

// The reader's own "ran out of bytes" error, told from the others so the file can say where.
bool is_truncation(const codec::CodecError& error) {
  // Truncation shares the Backend kind with other errors, so only its text tells it apart.
  // Comparing with a freshly made truncated_error() avoids a second copy of that text here.
  return error.kind() == codec::CodecErrorKind::Backend &&
         error.backend_message() == codec::truncated_error().backend_message();
}

std::array<std::uint8_t, 8> u64_le(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  // Lowest byte first whatever the host's own byte order: 300, which is 0x012c, becomes 2c 01 and
  // six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

CodecResult<codec::AttestationMap> decode_attestations(codec::ByteView bytes) {
  // Tested apart from the header so that an empty file gets its own message instead of the one for
  // a cut header.
  if (bytes.empty()) return std::unexpected(codec::CodecError::backend("it is empty"));
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) {
    if (is_truncation(header.error())) {
      return std::unexpected(codec::CodecError::backend("it ends inside its format header"));
    }
    // Other header errors, such as an unsupported format version, keep their kind and are not
    // turned into Backend text.
    return std::unexpected(header.error());
  }
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(codec::CodecError::backend("it ends before its record count"));
  codec::AttestationMap map;
  // The count comes from the file and reserves no memory; each round must find a real record, so
  // an inflated count ends in the truncation error.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto attestation = codec::read_attestation(cursor);
    if (!attestation) {
      const codec::CodecError& error = attestation.error();
      if (is_truncation(error)) {
        // Records are numbered from 1 in messages: a file of two whose second is cut says record 2
        // of the 2.
        return std::unexpected(codec::CodecError::backend(
            fmt::format("it ends inside record {} of the {} it counts", i + 1, *count)));
      }
      // A Backend error is reduced to its bare message, because the display form adds a prefix
      // that would otherwise turn up in the middle of the new text.
      const std::string text = error.kind() == codec::CodecErrorKind::Backend
                                   ? std::string(error.backend_message())
                                   : codec::codec_error_display(error);
      return std::unexpected(
          codec::CodecError::backend(fmt::format("record {} of {}: {}", i + 1, *count, text)));
    }
    // The cursor is already past the record, so dropping one does not disturb those after it. The
    // map can therefore end up smaller than the count, as it also does when a record is repeated.
    if (codec::verify_attestation(*attestation)) {
      codec::attestation_map_insert(map, std::move(*attestation));
    }
  }
  // Catches a count that is too low. Accepting it would lose the uncounted records at the next
  // save.
  if (!cursor.at_end()) {
    return std::unexpected(codec::CodecError::backend(fmt::format(
        "{} bytes follow the last of the {} records it counts", cursor.remaining(), *count)));
  }
  return map;
}

codec::Bytes encode_attestations(const codec::AttestationMap& map) {
  codec::ByteWriter w;
  w.write_format_header();
  w.write_u32_len(map.size());
  // Keys are not written; decoding rebuilds each from its attestation through
  // attestation_map_insert.
  for (const auto& [key, attestation] : map) codec::write_attestation(w, attestation);
  return finish_or_abort(std::move(w));
}

CodecResult<AttestationLedger> decode_attestation_ledger(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  AttestationLedger ledger;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = cursor.read_id32();
    if (!id) return std::unexpected(id.error());
    // Inserting into a set absorbs a repeated id, so the ledger can hold fewer entries than the
    // count says.
    ledger.entries.insert(*id);
  }
  // The short form ends right after the entry ids.
  if (cursor.at_end()) return ledger;
  auto generations = cursor.read_u32();
  if (!generations) return std::unexpected(generations.error());
  for (std::uint32_t i = 0; i < *generations; ++i) {
    auto url = cursor.read_len_string();
    if (!url) return std::unexpected(url.error());
    auto generation = cursor.read_u64();
    if (!generation) return std::unexpected(generation.error());
    // If a URL occurs twice, the later generation wins.
    ledger.generations.insert_or_assign(std::move(*url), *generation);
  }
  return ledger;
}

codec::Bytes encode_attestation_ledger(const AttestationLedger& ledger) {
  // The 10 bytes are the 2-byte header and two 4-byte counts. Generation records come on top, so
  // this is the exact size only when there are none.
  codec::ByteWriter w(ledger.entries.size() * 32 + 10);
  w.write_format_header();
  w.write_u32_len(ledger.entries.size());
  for (const auto& id : ledger.entries) w.write_fixed(id);
  w.write_u32_len(ledger.generations.size());
  for (const auto& [url, generation] : ledger.generations) {
    w.write_text(url);
    w.write_u64(generation);
  }
  return finish_or_abort(std::move(w));
}

codec::Oid attestation_ledger_digest(std::string_view remote_url,
                                     const codec::Attestation& attestation) {
  // Hashing the canonical form gives all spellings that reduce to one URL the same entry id.
  const std::string url = canonical_remote_url(remote_url);
  // The URL and the body vary in length, so each is preceded by its size; without that, bytes
  // moved from the end of one field to the start of the next could hash alike. Subject and signer
  // go in without one.
  const auto url_len = u64_le(url.size());
  const auto body_len = u64_le(attestation.body.size());
  // Ledgers on disk hold ids made from these parts in this order. Any change to them makes earlier
  // entries stop matching, and attestations already delivered look new.
  return codec::crypto::blake3_parts({codec::as_bytes(kLedgerDomain), url_len, codec::as_bytes(url),
                                      attestation.subject, attestation.signer, body_len,
                                      codec::as_bytes(attestation.body)});
}

void ledger_digest_insert(std::set<codec::Oid>& entries, std::string_view remote_url,
                          const codec::Attestation& attestation) {
  entries.insert(attestation_ledger_digest(remote_url, attestation));
}

std::optional<std::uint64_t> attestation_ledger_lookup(const AttestationLedger& ledger,
                                                       std::string_view remote_url) {
  // The map is keyed by canonical URL, so the argument has to be converted as well or another
  // spelling would find nothing.
  auto it = ledger.generations.find(canonical_remote_url(remote_url));
  // None is distinct from a recorded generation of 0.
  if (it == ledger.generations.end()) return std::nullopt;
  return it->second;
}

std::filesystem::path attestations_checked_path(const StoreLayout& layout) {
  return layout.store_dir / kAttestationsCheckedName;
}

codec::Bytes encode_checked_addresses(std::span<const codec::Oid> addresses) {
  std::vector<codec::Oid> sorted(addresses.begin(), addresses.end());
  std::ranges::sort(sorted);
  // unique drops only neighbouring repeats, hence the sort before it. It returns the leftover
  // tail, which erase then cuts off.
  const auto [first, last] = std::ranges::unique(sorted);
  sorted.erase(first, last);
  // The extra 40 covers the 2-byte header, the 4-byte count and the 32-byte digest, 38 in all.
  codec::ByteWriter w(sorted.size() * 32 + 40);
  w.write_format_header();
  w.write_u32_len(sorted.size());
  for (const codec::Oid& address : sorted) w.write_fixed(address);
  codec::Bytes out = finish_or_abort(std::move(w));
  // Taken before the digest is appended, so it covers the header, the count and the addresses;
  // decoding hashes the same range.
  const codec::Oid digest = codec::crypto::blake3(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::optional<std::vector<codec::Oid>> decode_checked_addresses(codec::ByteView bytes) {
  // Without this test the unsigned subtraction below would wrap around for input shorter than a
  // digest.
  if (bytes.size() < 32) return std::nullopt;
  const codec::ByteView body = bytes.first(bytes.size() - 32);
  const codec::Oid digest = codec::crypto::blake3(body);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - 32)) return std::nullopt;
  codec::ByteCursor cursor(body);
  auto header = cursor.read_format_header();
  if (!header) return std::nullopt;
  auto count = cursor.read_u32();
  // The count is widened before multiplying: 134217728 times 32 is 2 to the 32nd, which would wrap
  // to 0 in 32 bits and match an empty rest. Once this holds, the reserve below is bounded by
  // bytes really present.
  if (!count || cursor.remaining() != std::uint64_t{*count} * 32) return std::nullopt;
  std::vector<codec::Oid> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto address = cursor.read_id32();
    if (!address) return std::nullopt;
    out.push_back(*address);
  }
  return out;
}

CodecResult<codec::AttestationMap> load_attestations(const StoreLayout& layout) {
  const std::filesystem::path file = attestations_path(layout);
  auto bytes = read_with_retry(file);
  if (!bytes) {
    // Only absence counts as an empty set; any other read error is reported, so a caller cannot
    // mistake an unreadable file for one without records and save over it.
    if (bytes.error() == std::errc::no_such_file_or_directory) return codec::AttestationMap{};
    return std::unexpected(read_file_error(file, bytes.error()));
  }
  // Read after the lane, so every address it lists was written for records at least as old.
  if (auto checked = read_with_retry(attestations_checked_path(layout))) {
    // A list that cannot be read or decoded raises no error; the records are then verified without
    // its help.
    if (auto addresses = decode_checked_addresses(*checked)) {
      codec::remember_valid_attestations(*addresses);
    }
  }
  // Has to follow the hand-over of addresses, since verify_attestation runs inside it and would
  // otherwise gain nothing from the list.
  auto decoded = decode_attestations(*bytes);
  if (!decoded) return std::unexpected(damaged_file_error(file, decoded.error()));
  return decoded;
}

IoResult save_attestations(const StoreLayout& layout, const codec::AttestationMap& map) {
  auto written = write_atomic(attestations_path(layout), encode_attestations(map));
  // An empty set has nothing to remember (a new store stays as it was).
  if (!written || map.empty()) return written;
  std::vector<codec::Oid> addresses;
  addresses.reserve(map.size());
  for (const auto& [key, attestation] : map) {
    // Held records were checked as they came in; one that somehow was not is left out, so its
    // next reader checks it.
    if (codec::verify_attestation(attestation)) {
      addresses.push_back(codec::attestation_address(attestation));
    }
  }
  (void)write_derived_file(attestations_checked_path(layout), encode_checked_addresses(addresses));
  // Still the outcome of the attestations file; the list's own result was discarded.
  return written;
}

CodecResult<AttestationLedger> load_attestation_ledger(const StoreLayout& layout) {
  return load_store_record<AttestationLedger>(
      attestation_ledger_path(layout),
      [](codec::ByteView b) { return decode_attestation_ledger(b); });
}

CodecResult<void> append_attestation_ledger(const StoreLayout& layout, std::string_view remote_url,
                                            std::span<const codec::Attestation> attestations,
                                            std::optional<std::uint64_t> generation) {
  // The optional is tested, not its value, so a generation of 0 is still recorded.
  if (attestations.empty() && !generation) return {};
  // Held from the load to the write. Two pushes that read the same ledger without it would each
  // write back their own additions, and the later write would lose the earlier one's.
  auto lock = acquire_store_lock(layout);
  if (!lock) return std::unexpected(store_lock_error(lock.error()));
  // What cannot be read is started afresh: the ledger only saves pushes re-sending attestations.
  AttestationLedger ledger = load_attestation_ledger(layout).value_or(AttestationLedger{});
  for (const auto& attestation : attestations) {
    ledger_digest_insert(ledger.entries, remote_url, attestation);
  }
  if (generation)
    ledger.generations.insert_or_assign(canonical_remote_url(remote_url), *generation);
  auto written = write_atomic(attestation_ledger_path(layout), encode_attestation_ledger(ledger));
  // Released before the result is looked at, so success and failure both let go of it here.
  lock->release();
  if (!written) {
    return std::unexpected(write_file_error(attestation_ledger_path(layout), written.error()));
  }
  return {};
}

}  // namespace varn::core
