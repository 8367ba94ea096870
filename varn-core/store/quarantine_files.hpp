#pragma once
// The two holding trees of the store directory: `quarantine/SENDER/NAME`, sealed grants from
// senders that are not registered peers, and `quarantine-purges/BURNER/TARGET`, burn requests
// from unregistered burners. Each file is an 8-byte received time (u64 little-endian) and the
// bytes as received. They wait there for a human to trust or drop them.
//
// Every directory and file name here is a 32-byte key or address as 64 hex digits. Names that
// arrive from callers (and so from command words) are lower-cased and checked for exactly that
// shape before any path is built from them, so no name can reach outside its tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// The name lower-cased when it is exactly 64 hex digits; none otherwise.
std::optional<std::string> quarantine_key_name(std::string_view text);

struct HeldGrant {
  std::string sender;
  std::string name;
  std::uint64_t received_at = 0;
  codec::Bytes grant;
  bool operator==(const HeldGrant&) const = default;
};

struct HeldPurgeFile {
  std::string burner;
  std::string name;
  // The whole file, received time included; parsing it is the caller's.
  codec::Bytes bytes;
  bool operator==(const HeldPurgeFile&) const = default;
};

// Files the grant as quarantine/SENDER/NAME, replacing one held for the same pair. A sender or
// name that is not 64 hex digits is refused before anything is touched.
codec::CodecResult<void> quarantine_grant(const StoreLayout& layout, std::string_view sender,
                                          std::string_view name, std::uint64_t received_at,
                                          codec::ByteView grant);

// The sender's held grants in ascending name order; files shorter than 8 bytes, unreadable files
// and names that are not keys are passed over. Never fails: a bad sender gives nothing.
std::vector<HeldGrant> load_quarantine(const StoreLayout& layout, std::string_view sender);
// Every sender's, senders in ascending order.
std::vector<HeldGrant> load_all_quarantine(const StoreLayout& layout);
// Removes the held grant, then the sender's directory if that left it empty. Never fails.
void drop_quarantined_grant(const StoreLayout& layout, std::string_view sender,
                            std::string_view name);

// Files the request, in its single-record encoding, as quarantine-purges/BURNER/TARGET, where
// BURNER is the key that signs it; a new request for the pair replaces the held one.
codec::CodecResult<void> hold_purge_request(const StoreLayout& layout,
                                            const codec::PurgeRecord& record,
                                            std::uint64_t received_at);
std::vector<HeldPurgeFile> load_quarantine_purges(const StoreLayout& layout);
void drop_held_purge(const StoreLayout& layout, std::string_view burner, std::string_view name);

}  // namespace varn::core
