#include "varn-core/store/attestation_files.hpp"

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

codec::Bytes finish_or_abort(codec::ByteWriter&& w) {
  auto out = std::move(w).finish();
  if (!out) invariant_broken(codec::codec_error_display(out.error()));
  return std::move(*out);
}

std::array<std::uint8_t, 8> u64_le(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

CodecResult<codec::AttestationMap> decode_attestations(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  codec::AttestationMap map;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto attestation = codec::read_attestation(cursor);
    if (!attestation) return std::unexpected(attestation.error());
    if (codec::verify_attestation(*attestation)) {
      codec::attestation_map_insert(map, std::move(*attestation));
    }
  }
  return map;
}

codec::Bytes encode_attestations(const codec::AttestationMap& map) {
  codec::ByteWriter w;
  w.write_format_header();
  w.write_u32_len(map.size());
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
    ledger.generations.insert_or_assign(std::move(*url), *generation);
  }
  return ledger;
}

codec::Bytes encode_attestation_ledger(const AttestationLedger& ledger) {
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
  const std::string url = canonical_remote_url(remote_url);
  const auto url_len = u64_le(url.size());
  const auto body_len = u64_le(attestation.body.size());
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
  auto it = ledger.generations.find(canonical_remote_url(remote_url));
  if (it == ledger.generations.end()) return std::nullopt;
  return it->second;
}

CodecResult<codec::AttestationMap> load_attestations(const StoreLayout& layout) {
  return load_store_record<codec::AttestationMap>(
      attestations_path(layout), [](codec::ByteView b) { return decode_attestations(b); });
}

IoResult save_attestations(const StoreLayout& layout, const codec::AttestationMap& map) {
  return write_atomic(attestations_path(layout), encode_attestations(map));
}

CodecResult<AttestationLedger> load_attestation_ledger(const StoreLayout& layout) {
  return load_store_record<AttestationLedger>(
      attestation_ledger_path(layout),
      [](codec::ByteView b) { return decode_attestation_ledger(b); });
}

CodecResult<void> append_attestation_ledger(const StoreLayout& layout, std::string_view remote_url,
                                            std::span<const codec::Attestation> attestations,
                                            std::optional<std::uint64_t> generation) {
  if (attestations.empty() && !generation) return {};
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
  lock->release();
  if (!written) {
    return std::unexpected(write_file_error(attestation_ledger_path(layout), written.error()));
  }
  return {};
}

}  // namespace varn::core
