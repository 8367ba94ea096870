/*
 * Reads and writes the state files in one position's directory. Loaders follow one of two
 * policies: a strict one, where only a missing file gives an empty value and other failures are
 * returned, and a lenient one, where a failure reads as absent, empty or a default. Savers replace
 * the file through write_atomic or, for values that mean no file, delete it through
 * remove_state_file. The helper templates at the top hold the policy for raw values and for
 * decoded records.
 */
#include "varn-core/store/position_files.hpp"

#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/regular_file.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecResult;

namespace {

// A file whose content is one raw fixed-size value; anything else reads as absent, and a file
// longer than the value is not read at all.
template <class Fixed>
std::optional<Fixed> load_raw_value(const fs::path& path) {
  // The size bound only stops longer files; a shorter one is read and then turned down by
  // from_span, so 31 bytes for a 32-byte id come out as absent.
  auto bytes = read_with_retry(path, Fixed::kSize);
  if (!bytes) return std::nullopt;
  return Fixed::from_span(*bytes);
}

template <class Fixed>
IoResult save_raw_value(const fs::path& path, const std::optional<Fixed>& value) {
  if (!value) return remove_state_file(path);
  return write_atomic(path, value->span());
}

// Missing is the empty value; another read failure is Backend with the system's text.
template <class T, class Decode>
CodecResult<T> load_record(const fs::path& path, Decode&& decode) {
  auto bytes = read_with_retry(path);
  if (!bytes) {
    // An existing file with no bytes is not missing: it goes to decode like other content.
    if (is_not_found_error(bytes.error())) return T{};
    return std::unexpected(io_error_backend(bytes.error()));
  }
  return decode(codec::ByteView(*bytes));
}

// The digest the working tree caches is a few dozen bytes; a file far past that is no digest.
constexpr std::uint64_t kTreeHashBound = 4096;

// Bytes as stored; missing or unreadable is empty.
codec::Bytes load_bytes_or_empty(const fs::path& path) {
  auto bytes = read_with_retry(path);
  if (!bytes) return {};
  return std::move(*bytes);
}

}  // namespace

CodecResult<std::optional<std::vector<codec::Oid>>> load_heads(const StoreLayout& layout) {
  auto bytes = read_with_retry(heads_path(layout));
  if (!bytes) {
    if (is_not_found_error(bytes.error())) return std::optional<std::vector<codec::Oid>>{};
    return std::unexpected(read_file_error(heads_path(layout), bytes.error()));
  }
  // save_heads writes an empty file for an empty list, so an empty list does not survive a round
  // trip: it comes back as absent, not as a list of length 0.
  if (bytes->empty()) return std::optional<std::vector<codec::Oid>>{};
  // 95 bytes, for example, leave 31 over. The whole file is refused, since nothing tells which id
  // is damaged.
  if (bytes->size() % 32 != 0) {
    return std::unexpected(
        codec::CodecError::backend(malformed_id_list_message("heads", bytes->size())));
  }
  std::vector<codec::Oid> heads;
  heads.reserve(bytes->size() / 32);
  const codec::ByteView view(*bytes);
  for (std::size_t at = 0; at < view.size(); at += 32) {
    // The dereference relies on the length check above, by which each slice is exactly 32 bytes.
    // Order and duplicates are kept.
    heads.push_back(*codec::Oid::from_span(view.subspan(at, 32)));
  }
  return std::optional(std::move(heads));
}

// Ids are written in the order given, without a count or header, which is why the loader can judge
// the file only by its length.
IoResult save_heads(const StoreLayout& layout, const std::vector<codec::Oid>& heads) {
  codec::Bytes bytes;
  bytes.reserve(heads.size() * 32);
  for (const auto& id : heads) bytes.insert(bytes.end(), id.begin(), id.end());
  return write_atomic(heads_path(layout), bytes);
}

std::optional<codec::Oid> load_working(const StoreLayout& layout) {
  return load_raw_value<codec::Oid>(working_path(layout));
}
IoResult save_working(const StoreLayout& layout, const std::optional<codec::Oid>& working) {
  return save_raw_value(working_path(layout), working);
}

std::optional<codec::Oid> load_tip(const StoreLayout& layout) {
  return load_raw_value<codec::Oid>(tip_path(layout));
}
IoResult save_tip(const StoreLayout& layout, const std::optional<codec::Oid>& tip) {
  return save_raw_value(tip_path(layout), tip);
}

// Same helper, but the type sets the length: a ChangeId takes 16 bytes where an Oid takes 32.
std::optional<codec::ChangeId> load_next_change(const StoreLayout& layout) {
  return load_raw_value<codec::ChangeId>(next_change_path(layout));
}
IoResult save_next_change(const StoreLayout& layout, const std::optional<codec::ChangeId>& next) {
  return save_raw_value(next_change_path(layout), next);
}

codec::Bytes load_tree_hash(const StoreLayout& layout) {
  // A file past the bound counts as no digest, like a missing one.
  auto bytes = read_with_retry(tree_hash_path(layout), kTreeHashBound);
  if (!bytes) return {};
  return std::move(*bytes);
}
// An empty digest still writes a file, unlike the savers that delete on empty; taking the file
// away is left to remove_tree_hash.
IoResult save_tree_hash(const StoreLayout& layout, codec::ByteView digest) {
  return write_atomic(tree_hash_path(layout), digest);
}
IoResult remove_tree_hash(const StoreLayout& layout) {
  return remove_state_file(tree_hash_path(layout));
}

CodecResult<std::set<codec::Oid>> load_abandoned(const StoreLayout& layout) {
  const fs::path file = abandoned_path(layout);
  auto bytes = read_with_retry(file);
  if (!bytes) {
    // Other read failures must surface: taken for an empty set, they would let the next save
    // replace or delete the stored ids.
    if (is_not_found_error(bytes.error())) return std::set<codec::Oid>{};
    return std::unexpected(read_file_error(file, bytes.error()));
  }
  // The malformed-length message names the file itself.
  return decode_id_set(*bytes, "abandoned");
}
IoResult save_abandoned(const StoreLayout& layout, const std::set<codec::Oid>& abandoned) {
  if (abandoned.empty()) return remove_state_file(abandoned_path(layout));
  return write_atomic(abandoned_path(layout), encode_id_set(abandoned));
}

CodecResult<ConflictMap> load_conflicts(const StoreLayout& layout) {
  const fs::path file = conflicts_path(layout);
  auto conflicts =
      load_record<ConflictMap>(file, [](codec::ByteView bytes) { return decode_conflicts(bytes); });
  // load_record's errors lack the path, so it is added here for read and decode failures alike.
  if (!conflicts) return std::unexpected(named_file_error(file, conflicts.error()));
  return conflicts;
}
IoResult save_conflicts(const StoreLayout& layout, const ConflictMap& conflicts) {
  return write_atomic(conflicts_path(layout), encode_conflicts(conflicts));
}

ConflictMap load_resolved(const StoreLayout& layout) {
  auto bytes = read_with_retry(resolved_path(layout));
  if (!bytes) return {};
  auto map = decode_resolution_map(*bytes);
  // A decode failure is swallowed as well: bytes that make load_conflicts fail can give an empty
  // map here.
  if (!map) return {};
  return std::move(*map);
}
IoResult save_resolved(const StoreLayout& layout, const ConflictMap& resolved) {
  return write_atomic(resolved_path(layout), encode_resolution_map(resolved));
}

// Checks the header through a cursor over the bytes and only then moves them into the record, so
// the cursor must not be used after the move. The rest is not looked at: {14, 0, 1, 2, 3} passes,
// while an empty buffer or version 15 is refused.
CodecResult<InProgressRecord> check_in_progress(codec::Bytes bytes) {
  codec::ByteCursor cursor(bytes);
  if (auto header = cursor.read_format_header(); !header) {
    return std::unexpected(header.error());
  }
  return InProgressRecord{std::move(bytes)};
}

CodecResult<std::optional<InProgressRecord>> load_in_progress(const StoreLayout& layout) {
  auto bytes = read_with_retry(in_progress_path(layout));
  if (!bytes) {
    // Missing means no record, but a file of zero bytes is an error, because its header check
    // fails.
    if (is_not_found_error(bytes.error())) return std::optional<InProgressRecord>{};
    return std::unexpected(io_error_backend(bytes.error()));
  }
  auto record = check_in_progress(std::move(*bytes));
  if (!record) return std::unexpected(record.error());
  return std::optional(std::move(*record));
}
IoResult save_in_progress(const StoreLayout& layout, const std::optional<InProgressRecord>& op) {
  if (!op) return remove_state_file(in_progress_path(layout));
  return write_atomic(in_progress_path(layout), op->bytes);
}

std::optional<StatCache> load_stat_cache(const StoreLayout& layout) {
  const fs::path path = stat_cache_path(layout);
  StatCache cache;
  // Bytes and modification time come from the same read call, so that the time goes with the
  // content returned.
  auto read = run_with_retry(kStateFileAttempts, false, [&] {
    return read_regular_file_into(path, cache.bytes, kStatCacheBound);
  });
  // The read can succeed on something that is not a regular file, hence the check of the shape.
  // Empty bytes count as absent, which matches save_stat_cache deleting the file for them.
  if (!read || read->shape != FileShape::kRegular || cache.bytes.empty()) return std::nullopt;
  cache.modified = read->modified;
  return cache;
}
IoResult save_stat_cache(const StoreLayout& layout, codec::ByteView bytes) {
  if (bytes.empty()) return remove_state_file(stat_cache_path(layout));
  return write_atomic(stat_cache_path(layout), bytes);
}

CodecResult<PathSet> load_never_materialized(const StoreLayout& layout) {
  return load_record<PathSet>(never_materialized_path(layout), [](codec::ByteView bytes) {
    return decode_never_materialized(bytes);
  });
}
IoResult save_never_materialized(const StoreLayout& layout, const PathSet& paths) {
  // Missing and empty are the same value to the loader, so deleting loses nothing.
  if (paths.empty()) return remove_state_file(never_materialized_path(layout));
  return write_atomic(never_materialized_path(layout), encode_never_materialized(paths));
}

namespace {

// Both stale maps share one format and differ only in their path; an error from here does not name
// the file that failed to load.
CodecResult<StaleDiskMap> load_stale_map(const fs::path& path) {
  return load_record<StaleDiskMap>(path,
                                   [](codec::ByteView bytes) { return decode_stale_disk(bytes); });
}
IoResult save_stale_map(const fs::path& path, const StaleDiskMap& map) {
  if (map.empty()) return remove_state_file(path);
  return write_atomic(path, encode_stale_disk(map));
}

}  // namespace

CodecResult<StaleDiskMap> load_stale_disk(const StoreLayout& layout) {
  return load_stale_map(stale_disk_path(layout));
}
IoResult save_stale_disk(const StoreLayout& layout, const StaleDiskMap& map) {
  return save_stale_map(stale_disk_path(layout), map);
}
CodecResult<StaleDiskMap> load_stale_disk_unverified(const StoreLayout& layout) {
  return load_stale_map(stale_disk_unverified_path(layout));
}
IoResult save_stale_disk_unverified(const StoreLayout& layout, const StaleDiskMap& map) {
  return save_stale_map(stale_disk_unverified_path(layout), map);
}

fs::path burned_disk_path(const StoreLayout& layout) {
  return layout.position_dir / "burned-disk";
}
CodecResult<BurnedDiskMap> load_burned_disk(const StoreLayout& layout) {
  return load_record<BurnedDiskMap>(
      burned_disk_path(layout), [](codec::ByteView bytes) { return decode_burned_disk(bytes); });
}
IoResult save_burned_disk(const StoreLayout& layout, const BurnedDiskMap& map) {
  if (map.empty()) return remove_state_file(burned_disk_path(layout));
  return write_atomic(burned_disk_path(layout), encode_burned_disk(map));
}

codec::Bytes load_forge_view(const StoreLayout& layout) {
  return load_bytes_or_empty(forge_view_path(layout));
}
IoResult save_forge_view(const StoreLayout& layout, codec::ByteView bytes) {
  if (bytes.empty()) return remove_state_file(forge_view_path(layout));
  return write_atomic(forge_view_path(layout), bytes);
}

std::string load_dock(const StoreLayout& layout) {
  // One empty result stands for several cases: missing, blank and non-UTF-8 content all end in the
  // default.
  auto name = read_trimmed_text(dock_path(layout));
  if (!name) return std::string(kDefaultDock);
  return std::move(*name);
}

}  // namespace varn::core
