#pragma once
// Small collection helpers shared by the engine and the verbs: directory listings, lane records
// of a list of ids, the view-state file snapshot, bundles built in batches, and three text
// helpers. Each is one pass returning a fresh list; none sorts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// Entries that are regular files (links followed) with UTF-8 names, in listing order; a
// directory that cannot be listed gives nothing.
std::vector<std::string> dir_file_names(const std::filesystem::path& dir);
// Entries that are directories (links followed) with UTF-8 names, in listing order.
std::vector<std::string> dir_subdir_names(const std::filesystem::path& dir);
// The sub-directory names of the store's `lanes` directory; nothing when it cannot be opened.
std::vector<std::string> lane_dir_names(const std::filesystem::path& lanes_dir);

// The entries of a store directory read for a decision about what the store holds: a census, a
// collection, a repack, a verification. A directory that does not exist holds nothing; one that
// exists but cannot be listed, or whose listing fails part-way, is an error naming it, never an
// empty listing: an unreadable `objects/pack` read as "no packs" would let a repack write over
// packs it never read.
codec::CodecResult<std::vector<std::filesystem::path>> list_store_dir(
    const std::filesystem::path& dir);
// The refusal of a store directory that could not be listed, naming it and the system's error.
codec::CodecError store_listing_error(const std::filesystem::path& dir,
                                      const std::error_code& error);

// The records of the ids whose registry entry loads, in list order.
std::vector<LaneRecord> load_lane_records(const StoreLayout& layout,
                                          std::span<const std::string> ids);

// The view-state files of a position, each read whole with retry, or absent when that fails. The
// operation log captures a view through it, so there is one reader of those files.
std::vector<std::optional<Bytes>> view_file_snapshot(std::span<const EntryKind> entries,
                                                     const StoreLayout& layout);

// The first batch as a sync bundle, every later one as an object bundle; the first failure ends
// the walk and is the result.
template <class SyncBuilder, class ObjectBuilder>
auto batch_bundles(std::span<const std::vector<std::array<std::uint8_t, 32>>> batches,
                   SyncBuilder&& build_sync, ObjectBuilder&& build_objects)
    -> std::expected<std::vector<Bytes>, typename decltype(build_sync(batches[0]))::error_type> {
  std::vector<Bytes> out;
  out.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto built = i == 0 ? build_sync(batches[i]) : build_objects(batches[i]);
    if (!built) return std::unexpected(std::move(built.error()));
    out.push_back(std::move(*built));
  }
  return out;
}

// The lines of the text's trailing paragraph, last line first.
std::vector<std::string_view> trailer_block_lines(std::string_view text);

// The pieces between newline bytes; a text ending in a newline gives a last, empty piece.
std::vector<std::span<const std::uint8_t>> newline_pieces(std::span<const std::uint8_t> text);

// A verb's own flag words of one kind, then those of each of its flag groups.
std::vector<std::string_view> accepted_flag_words(
    std::span<const std::string_view> own,
    std::span<const std::span<const std::string_view>> groups);

// The names of the set equal to the given one (so at most one).
std::vector<std::string> names_equal_to(const std::set<std::string>& names, std::string_view name);

}  // namespace varn::core
