/*
 * Converts the burn log between its in-memory map and the bytes of the burn file, and loads and
 * saves that file whole. Loading runs from the file read through the header and count to one
 * record at a time, and the first error ends it without a partial log. Saving encodes the full map
 * and replaces the file with it, so a caller that adds a tombstone has to load the log first or
 * the stored ones are lost.
 */
#include "varn-core/store/burn_file.hpp"

#include "varn-codec/invariant.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/named_file_error.hpp"

namespace varn::core {

namespace {

using codec::CodecError;
using codec::CodecResult;

// Smallest record: target, empty path, tier, signer, time, signature.
constexpr std::size_t kMinRecordBytes = 32 + 4 + 1 + 32 + 8 + 64;

CodecResult<Tombstone> read_tombstone(codec::ByteCursor& cursor) {
  Tombstone t;
  auto target = cursor.read_id32();
  if (!target) return std::unexpected(target.error());
  t.target = *target;
  auto path = cursor.read_len_string();
  if (!path) return std::unexpected(path.error());
  t.path = std::move(*path);
  auto tier = cursor.read_u8();
  if (!tier) return std::unexpected(tier.error());
  // Just 0 and 1 are accepted; a tag of 2 fails the whole decode instead of passing as an
  // undisclosed burn.
  if (*tier > 1) {
    return std::unexpected(CodecError::backend("unknown burn tier tag " + std::to_string(*tier)));
  }
  t.tier = *tier;
  auto signer = cursor.read_fixed<codec::PublicKey>();
  if (!signer) return std::unexpected(signer.error());
  t.signer = *signer;
  auto issued = cursor.read_u64();
  if (!issued) return std::unexpected(issued.error());
  t.issued_at = *issued;
  auto signature = cursor.read_fixed<codec::Signature>();
  if (!signature) return std::unexpected(signature.error());
  t.signature = *signature;
  return t;
}

}  // namespace

CodecResult<BurnLog> decode_burn_file(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  if (auto header = cursor.read_format_header(); !header) {
    return std::unexpected(header.error());
  }
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  BurnLog log;
  // The count is not trusted for an allocation: one that is too large runs the cursor past the end
  // and returns its error.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto record = read_tombstone(cursor);
    if (!record) return std::unexpected(record.error());
    // The count may exceed the size of the resulting log, since two records of one target leave
    // one entry.
    log.insert_or_assign(record->target, std::move(*record));
  }
  return log;
}

Bytes encode_burn_file(const BurnLog& log) {
  // Two header bytes and four count bytes make the 6; a record is 141 bytes without its path, and
  // 32 more are allowed for that, so two tombstones give 6 + 2 * 173 = 352.
  codec::ByteWriter w(6 + log.size() * (kMinRecordBytes + 32));
  w.write_format_header();
  w.write_u32_len(log.size());
  for (const auto& [target, t] : log) {
    // The map key is written, not t.target, and decoding puts it in both places, so the two must
    // agree for a log to survive a round trip.
    w.write_fixed(target);
    w.write_text(codec::utf8_lossy(t.path));
    w.write_u8(t.tier);
    w.write_fixed(t.signer);
    w.write_u64(t.issued_at);
    w.write_fixed(t.signature);
  }
  auto bytes = std::move(w).finish();
  if (!bytes) invariant_broken(codec::codec_error_display(bytes.error()));
  return std::move(*bytes);
}

bool burn_log_contains(const BurnLog& log, const codec::Oid& address) {
  return log.contains(address);
}

CodecResult<BurnLog> load_burn(const StoreLayout& layout) {
  const std::filesystem::path file = burn_path(layout);
  auto bytes = read_with_retry(file);
  if (!bytes) {
    // Absence alone means empty. If another read error did too, the next save would replace the
    // stored tombstones with an almost empty log.
    if (bytes.error() == std::errc::no_such_file_or_directory) return BurnLog{};
    return std::unexpected(read_file_error(file, bytes.error()));
  }
  auto log = decode_burn_file(*bytes);
  if (!log) return std::unexpected(named_file_error(file, log.error()));
  return log;
}

IoResult save_burn(const StoreLayout& layout, const BurnLog& log) {
  return write_atomic(burn_path(layout), encode_burn_file(log));
}

}  // namespace varn::core
