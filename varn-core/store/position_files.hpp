#pragma once
// The files of one position's directory, each with its loader and saver. Loaders tell a missing
// file from an unreadable or malformed one as each file requires; the files that only speed
// things up or are advisory never fail to load. Savers replace a file whole, or delete it when
// the value says the file should not exist; a deletion that fails for a reason other than the
// file being gone already is returned, never passed over.
//
// No saver reads the old file or takes the store lock: the position's persist holds it.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

// `heads`: raw 32-byte ids. Missing or empty: absent. A length that is not a multiple of 32 is
// refused as malformed.
codec::CodecResult<std::optional<std::vector<codec::Oid>>> load_heads(const StoreLayout& layout);
// An empty list writes an empty file.
IoResult save_heads(const StoreLayout& layout, const std::vector<codec::Oid>& heads);

// `working`, `tip`, `next-change`: the raw value; a file of any other length reads as absent,
// exactly like a missing or unreadable one. Saving none deletes the file.
std::optional<codec::Oid> load_working(const StoreLayout& layout);
IoResult save_working(const StoreLayout& layout, const std::optional<codec::Oid>& working);
std::optional<codec::Oid> load_tip(const StoreLayout& layout);
IoResult save_tip(const StoreLayout& layout, const std::optional<codec::Oid>& tip);
std::optional<codec::ChangeId> load_next_change(const StoreLayout& layout);
IoResult save_next_change(const StoreLayout& layout, const std::optional<codec::ChangeId>& next);

// `tree-hash`: bytes as the working tree gave them; missing or unreadable reads as empty.
codec::Bytes load_tree_hash(const StoreLayout& layout);
IoResult save_tree_hash(const StoreLayout& layout, codec::ByteView digest);
IoResult remove_tree_hash(const StoreLayout& layout);

// `abandoned`: raw 32-byte ids in ascending order. An empty set deletes the file.
codec::CodecResult<std::set<codec::Oid>> load_abandoned(const StoreLayout& layout);
IoResult save_abandoned(const StoreLayout& layout, const std::set<codec::Oid>& abandoned);

// `conflicts`: missing is empty; an unreadable or undecodable file is an error. An empty map
// still writes a record.
codec::CodecResult<ConflictMap> load_conflicts(const StoreLayout& layout);
IoResult save_conflicts(const StoreLayout& layout, const ConflictMap& conflicts);

// `resolved`: advisory; missing, unreadable or malformed reads as empty.
ConflictMap load_resolved(const StoreLayout& layout);
IoResult save_resolved(const StoreLayout& layout, const ConflictMap& resolved);

// `in-progress`: the stopped operation's record, held as bytes whose format header has been
// checked; its fields are the stopped-operation layer's to read.
struct InProgressRecord {
  codec::Bytes bytes;
  bool operator==(const InProgressRecord&) const = default;
};
// Wraps bytes after checking their format header.
codec::CodecResult<InProgressRecord> check_in_progress(codec::Bytes bytes);
codec::CodecResult<std::optional<InProgressRecord>> load_in_progress(const StoreLayout& layout);
IoResult save_in_progress(const StoreLayout& layout, const std::optional<InProgressRecord>& op);

// `stat-cache`: the bytes with the file's last-write time; missing, empty, unreadable, not a
// regular file or past its bound reads as absent. Empty bytes delete the file.
struct StatCache {
  codec::Bytes bytes;
  std::timespec modified{};
};
// A cache of a few million files fits; a larger file is no cache rather than a huge read.
inline constexpr std::uint64_t kStatCacheBound = std::uint64_t{256} << 20;
std::optional<StatCache> load_stat_cache(const StoreLayout& layout);
IoResult save_stat_cache(const StoreLayout& layout, codec::ByteView bytes);

// `never-materialized`: missing is empty; an empty set deletes the file.
codec::CodecResult<PathSet> load_never_materialized(const StoreLayout& layout);
IoResult save_never_materialized(const StoreLayout& layout, const PathSet& paths);

// `stale-disk` and `stale-disk-unverified`: missing is empty; an empty map deletes the file.
codec::CodecResult<StaleDiskMap> load_stale_disk(const StoreLayout& layout);
IoResult save_stale_disk(const StoreLayout& layout, const StaleDiskMap& map);
codec::CodecResult<StaleDiskMap> load_stale_disk_unverified(const StoreLayout& layout);
IoResult save_stale_disk_unverified(const StoreLayout& layout, const StaleDiskMap& map);

// `burned-disk`, beside `stale-disk` in the position directory: missing is empty; an empty map
// deletes the file. Local to this machine, like the rest of the disk record.
std::filesystem::path burned_disk_path(const StoreLayout& layout);
codec::CodecResult<BurnedDiskMap> load_burned_disk(const StoreLayout& layout);
IoResult save_burned_disk(const StoreLayout& layout, const BurnedDiskMap& map);

// `forge-view`: bytes as stored; missing or unreadable reads as empty; empty bytes delete it.
codec::Bytes load_forge_view(const StoreLayout& layout);
IoResult save_forge_view(const StoreLayout& layout, codec::ByteView bytes);

// `dock`: read once, trimmed; missing, unreadable, not UTF-8 or blank is "main".
inline constexpr std::string_view kDefaultDock = "main";
std::string load_dock(const StoreLayout& layout);

}  // namespace varn::core
