/*
 * Loads and saves three of the store's record files, each at a path taken from the layout. A load
 * goes from `read_with_retry` to a decoder and keeps a missing file apart from other failures; a
 * save encodes the whole value first, then hands the bytes to `write_atomic`. The functions share
 * no state and take no lock themselves.
 */
#include "varn-core/store/grant_files.hpp"

#include "varn-codec/invariant.hpp"
#include "varn-core/store/named_file_error.hpp"

namespace varn::core {

codec::CodecResult<GrantAuditTrail> load_manifest(const StoreLayout& layout) {
  return load_store_record<GrantAuditTrail>(
      manifest_path(layout), [](codec::ByteView b) { return decode_custody_manifest(b); });
}

IoResult save_manifest(const StoreLayout& layout, const GrantAuditTrail& trail) {
  return write_atomic(manifest_path(layout), encode_custody_manifest(trail));
}

// Reads by hand because `load_store_record` would report a failure without the file's path.
codec::CodecResult<DepositSet> load_deposits(const StoreLayout& layout) {
  const std::filesystem::path file = deposits_path(layout);
  auto bytes = read_with_retry(file);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return DepositSet{};
    return std::unexpected(read_file_error(file, bytes.error()));
  }
  // Bytes that do not decode are damage, not a read failure: the user is told how to mend it.
  auto decoded = decode_deposits(*bytes);
  if (!decoded) return std::unexpected(damaged_file_error(file, decoded.error()));
  return decoded;
}

IoResult save_deposits(const StoreLayout& layout, const DepositSet& deposits) {
  return write_atomic(deposits_path(layout), encode_deposits(deposits));
}

codec::CodecResult<std::vector<codec::PurgeRecord>> load_purges(const StoreLayout& layout) {
  auto bytes = read_with_retry(purges_path(layout));
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::vector<codec::PurgeRecord>{};
    }
    return std::unexpected(io_error_backend(bytes.error()));
  }
  codec::ByteCursor cursor(*bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  // The header's version goes along because lists older than format 10 hold another entry form.
  return codec::read_purge_records(cursor, header->version);
}

IoResult save_purges(const StoreLayout& layout, const std::vector<codec::PurgeRecord>& purges) {
  codec::ByteWriter w;
  w.write_format_header();
  codec::write_purge_records(w, purges);
  auto bytes = std::move(w).finish();
  // Checked before the write, as `*bytes` holds a value just when the encoding succeeded.
  if (!bytes) invariant_broken(codec::codec_error_display(bytes.error()));
  return write_atomic(purges_path(layout), *bytes);
}

}  // namespace varn::core
