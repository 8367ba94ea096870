/*
 * Turns the maps and path sets of a position into bytes and back. An encoder of a whole file
 * writes the format header, a u32 count and the entries in the container's order; its decoder
 * reads the same fields through a cursor and returns the first read error in place of a partial
 * result. Conflicts and resolutions share one entry writer and one entry reader, which takes a
 * flag for files without a base byte. Entries carry no field tags, so a field moved on one side
 * has to move on the other.
 */
#include "varn-core/store/position_records.hpp"

#include "varn-codec/invariant.hpp"

namespace varn::core {

namespace {

using codec::CodecResult;

// Files before this format version wrote conflicts without a base byte.
constexpr std::uint8_t kConflictBaseVersion = 9;

// The encoders return plain bytes and have no way to report a failed finish, so it goes to
// invariant_broken with the codec's error text. The dereference after it relies on that call not
// returning.
codec::Bytes finish_or_abort(codec::ByteWriter&& w) {
  auto bytes = std::move(w).finish();
  if (!bytes) invariant_broken(codec::codec_error_display(bytes.error()));
  return std::move(*bytes);
}

CodecResult<ConflictMap> read_conflict_entries(codec::ByteCursor& cursor, bool with_base_byte) {
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  ConflictMap map;
  // Nothing is sized from the count: one larger than the entries present ends in a read error at
  // the first missing field.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto path = cursor.read_path_text();
    if (!path) return std::unexpected(path.error());
    ConflictRecord record;
    if (with_base_byte) {
      auto tag = cursor.read_u8();
      if (!tag) return std::unexpected(tag.error());
      // Only 1 announces a base. After any other tag the next 32 bytes are already `ours`.
      if (*tag == 1) {
        auto base = cursor.read_id32();
        if (!base) return std::unexpected(base.error());
        record.base = *base;
      }
    }
    auto ours = cursor.read_id32();
    if (!ours) return std::unexpected(ours.error());
    auto theirs = cursor.read_id32();
    if (!theirs) return std::unexpected(theirs.error());
    record.ours = *ours;
    record.theirs = *theirs;
    // The key is the text as the cursor returns it, with backslashes turned to slashes, so "x\y"
    // and "x/y" are one path and the later record replaces the earlier.
    map.insert_or_assign(std::move(*path), record);
  }
  return map;
}

}  // namespace

// An entry for "a.txt" takes 4 + 5 + 1 + 64 = 74 bytes, or 106 with a base.
void encode_resolved(codec::ByteWriter& out, const ConflictMap& map) {
  out.write_u32_len(map.size());
  for (const auto& [path, record] : map) {
    out.write_path_text(path);
    out.write_presence(record.base.has_value());
    if (record.base) out.write_fixed(*record.base);
    out.write_fixed(record.ours);
    out.write_fixed(record.theirs);
  }
}

// Leaves the cursor right after the last entry, so a document that embeds the map can be read on
// from there.
CodecResult<ConflictMap> decode_conflict_map(codec::ByteCursor& cursor) {
  return read_conflict_entries(cursor, true);
}

codec::Bytes encode_conflicts(const ConflictMap& map) {
  codec::ByteWriter w;
  w.write_format_header();
  encode_resolved(w, map);
  return finish_or_abort(std::move(w));
}

CodecResult<ConflictMap> decode_conflicts(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  return read_conflict_entries(cursor, header->version >= kConflictBaseVersion);
}

codec::Bytes encode_resolution_map(const ConflictMap& map) {
  return encode_conflicts(map);
}

CodecResult<ConflictMap> decode_resolution_map(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  // The header has to be readable, but its version does not choose the layout here.
  return decode_conflict_map(cursor);
}

codec::Bytes encode_stale_disk(const StaleDiskMap& map) {
  // An estimate: 2 header bytes and 4 for the count, then per entry 4 for the path length, 64 for
  // the ids and 12 for the path text.
  codec::ByteWriter w(6 + map.size() * 80);
  w.write_format_header();
  w.write_u32_len(map.size());
  for (const auto& [path, ids] : map) {
    w.write_path_text(path);
    w.write_fixed(ids.first);
    w.write_fixed(ids.second);
  }
  return finish_or_abort(std::move(w));
}

CodecResult<StaleDiskMap> decode_stale_disk(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  StaleDiskMap map;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto path = cursor.read_path_text();
    if (!path) return std::unexpected(path.error());
    auto first = cursor.read_id32();
    if (!first) return std::unexpected(first.error());
    auto second = cursor.read_id32();
    if (!second) return std::unexpected(second.error());
    map.insert_or_assign(std::move(*path), std::pair{*first, *second});
  }
  return map;
}

codec::Bytes encode_burned_disk(const BurnedDiskMap& map) {
  codec::ByteWriter w(6 + map.size() * 64);
  w.write_format_header();
  w.write_u32_len(map.size());
  for (const auto& [path, stamp] : map) {
    w.write_path_text(path);
    w.write_u64(stamp.device);
    w.write_u64(stamp.inode);
    w.write_u64(stamp.size);
    // The signed times travel as their 64-bit pattern: -1 is written as 2^64 - 1, and the cast in
    // the decoder makes it -1 again.
    w.write_u64(static_cast<std::uint64_t>(stamp.modified_ns));
    w.write_u64(static_cast<std::uint64_t>(stamp.changed_ns));
  }
  return finish_or_abort(std::move(w));
}

codec::CodecResult<BurnedDiskMap> decode_burned_disk(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  BurnedDiskMap map;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto path = cursor.read_path_text();
    if (!path) return std::unexpected(path.error());
    std::uint64_t fields[5];
    for (std::uint64_t& field : fields) {
      auto value = cursor.read_u64();
      if (!value) return std::unexpected(value.error());
      field = *value;
    }
    // The order of `fields` is the encoder's write order. The casts are required, since braces
    // refuse a narrowing from unsigned to signed.
    map.insert_or_assign(std::move(*path), FileStamp{fields[0], fields[1], fields[2],
                                                     static_cast<std::int64_t>(fields[3]),
                                                     static_cast<std::int64_t>(fields[4])});
  }
  return map;
}

codec::Bytes encode_never_materialized(const PathSet& paths) {
  codec::ByteWriter w;
  w.write_format_header();
  w.write_u32_len(paths.size());
  for (const auto& path : paths) w.write_path_text(path);
  return finish_or_abort(std::move(w));
}

CodecResult<PathSet> decode_never_materialized(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  PathSet paths;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto path = cursor.read_path_text();
    if (!path) return std::unexpected(path.error());
    // A path met twice keeps the later text.
    paths.erase(*path);
    // A set's insert leaves an equal element in place, so without the erase before it the earlier
    // text would stay.
    paths.insert(std::move(*path));
  }
  return paths;
}

}  // namespace varn::core
