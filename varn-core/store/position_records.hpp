#pragma once
// The codecs of a position's small record files: the conflict record and the settled conflicts,
// the stale-disk maps and the never-materialized path set. Files and their missing, empty and
// unreadable cases are the position files' business; these only turn bytes into maps and back.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

// One recorded conflict of one path; the addresses name sealed content.
struct ConflictRecord {
  std::optional<codec::Oid> base;
  codec::Oid ours;
  codec::Oid theirs;
  bool operator==(const ConflictRecord&) const = default;
};

// Path (slash form) to record, in path order. The open conflicts and the settled ones (whose
// `ours` is the resolution's content) share this shape.
using ConflictMap = std::map<std::string, ConflictRecord, codec::PathLess>;

// Path to the two 32-byte values the working tree keeps for it.
using StaleDiskMap = std::map<std::string, std::pair<codec::Oid, codec::Oid>, codec::PathLess>;
using PathSet = std::set<std::string, codec::PathLess>;

// What lstat(2) told of a working file when it was noted: any write, rename, removal or touch
// changes at least one of these, so a note keyed by them holds only while the file is left alone.
// Never a digest of the bytes: a digest of a burned, low-entropy secret could be guessed back.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// Path to the stamp of the working file that still held burned bytes when the burn was applied.
using BurnedDiskMap = std::map<std::string, FileStamp, codec::PathLess>;

// The map layout shared by `resolved` and a stopped operation: u32 count, then per path its text,
// a base byte (1 and the base, or 0), ours and theirs. Appends to a buffer that already holds
// whatever precedes the map.
void encode_resolved(codec::ByteWriter& out, const ConflictMap& map);
// Reads that layout at the cursor; the base byte is read whatever the document's version.
codec::CodecResult<ConflictMap> decode_conflict_map(codec::ByteCursor& cursor);

// The `conflicts` file: header, then the map; files before format 9 carry no base byte.
codec::Bytes encode_conflicts(const ConflictMap& map);
codec::CodecResult<ConflictMap> decode_conflicts(codec::ByteView bytes);

// The `resolved` file: header, then the map.
codec::Bytes encode_resolution_map(const ConflictMap& map);
codec::CodecResult<ConflictMap> decode_resolution_map(codec::ByteView bytes);

// `stale-disk` and `stale-disk-unverified`: header, count, then per path its text and two ids.
codec::Bytes encode_stale_disk(const StaleDiskMap& map);
codec::CodecResult<StaleDiskMap> decode_stale_disk(codec::ByteView bytes);

// `burned-disk`: header, count, then per path its text and the stamp's five 64-bit fields.
codec::Bytes encode_burned_disk(const BurnedDiskMap& map);
codec::CodecResult<BurnedDiskMap> decode_burned_disk(codec::ByteView bytes);

// `never-materialized`: header, count, then each path's text.
codec::Bytes encode_never_materialized(const PathSet& paths);
codec::CodecResult<PathSet> decode_never_materialized(codec::ByteView bytes);

}  // namespace varn::core
