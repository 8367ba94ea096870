#pragma once
// The store's record files of who was given which key and what was revoked: the grant audit
// trail (`manifest`), the deposits (`deposits`) and the accepted purge records (`purges`). The burn
// tombstones have their own file routines (burn_file.hpp), the grant cursors theirs
// (grant_cursors.hpp), the holding trees theirs (quarantine_files.hpp).
//
// Loaders: a missing file is the empty value, an unreadable one Backend with the system's text,
// undecodable bytes the codec's error. Savers write exactly what they are given; merging with
// what is on disk is the persist's.

#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/deposits.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

codec::CodecResult<GrantAuditTrail> load_manifest(const StoreLayout& layout);
IoResult save_manifest(const StoreLayout& layout, const GrantAuditTrail& trail);

// Its errors name the file: unreadable "{file}: {why}", undecodable damaged_file_error's.
codec::CodecResult<DepositSet> load_deposits(const StoreLayout& layout);
IoResult save_deposits(const StoreLayout& layout, const DepositSet& deposits);

// Header, then the purge record list read at the header's format version.
codec::CodecResult<std::vector<codec::PurgeRecord>> load_purges(const StoreLayout& layout);
IoResult save_purges(const StoreLayout& layout, const std::vector<codec::PurgeRecord>& purges);

// Reads a store record file: missing is `T{}`, another failure Backend, else `decode(bytes)`.
template <class T, class Decode>
codec::CodecResult<T> load_store_record(const std::filesystem::path& path, Decode&& decode) {
  auto bytes = read_with_retry(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return T{};
    return std::unexpected(io_error_backend(bytes.error()));
  }
  return decode(codec::ByteView(*bytes));
}

}  // namespace varn::core
