/*
 * Gathers directory entries, lane records, state files and pieces of text into new lists.
 * Directories are read in two ways: names_of_kind, behind the three name listings, passes over
 * errors and returns what it got, while list_store_dir turns an error into a failure. Use the
 * second wherever taking an unreadable directory for an empty one could lose data. The functions
 * keep no state between calls, but the text helpers return views, so the caller's text must
 * outlive their results.
 */
#include "varn-core/store/listings.hpp"

#include <fmt/format.h>

#include "varn-codec/plain_text.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

enum class Kind { kFile, kDirectory };

// Best effort: a listing that breaks off part-way returns the names found so far, and the caller
// cannot tell that from a complete one.
std::vector<std::string> names_of_kind(const fs::path& dir, Kind kind) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    std::error_code st_ec;
    // The status follows links, so a link to a file counts as a file and a dangling link as
    // neither kind. An entry that cannot be examined is skipped and the walk goes on.
    const fs::file_status st = fs::status(it->path(), st_ec);
    if (st_ec) continue;
    const bool keep = kind == Kind::kFile ? fs::is_regular_file(st) : fs::is_directory(st);
    if (keep) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::vector<std::string> dir_file_names(const fs::path& dir) {
  return names_of_kind(dir, Kind::kFile);
}

std::vector<std::string> dir_subdir_names(const fs::path& dir) {
  return names_of_kind(dir, Kind::kDirectory);
}

std::vector<std::string> lane_dir_names(const fs::path& lanes_dir) {
  return names_of_kind(lanes_dir, Kind::kDirectory);
}

codec::CodecResult<std::vector<fs::path>> list_store_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Only a directory that is not there is empty: a link to one that is not there (an
    // unmounted volume) hides whatever the store held behind it.
    std::error_code link_ec;
    // Opening a dangling link fails with the same error as a missing name; is_symlink looks at the
    // link itself and so tells the two apart.
    if (ec == std::errc::no_such_file_or_directory && !fs::is_symlink(dir, link_ec)) return out;
    return std::unexpected(store_listing_error(dir, ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  // A failed increment makes the iterator equal to the end one, so the loop stops as if it were
  // done. Without this check a partial listing would pass for a whole one.
  if (ec) return std::unexpected(store_listing_error(dir, ec));
  return out;
}

codec::CodecError store_listing_error(const fs::path& dir, const std::error_code& error) {
  return codec::CodecError::backend(fmt::format(
      "cannot list {}: {} — a directory that cannot be read is not an empty one. "
      "Make it a readable directory (check its owner and mode) and run the command again",
      dir.string(), error.message()));
}

// Ids that do not load leave no gap, so the result can be shorter than `ids` and must not be
// matched to it by index.
std::vector<LaneRecord> load_lane_records(const StoreLayout& layout,
                                          std::span<const std::string> ids) {
  std::vector<LaneRecord> out;
  for (const std::string& id : ids) {
    if (auto record = load_lane_entry(layout, id)) out.push_back(std::move(*record));
  }
  return out;
}

// Keeps one slot per entry, so result i belongs to entries[i]. An empty file is a present value
// with no bytes, distinct from an absent one.
std::vector<std::optional<Bytes>> view_file_snapshot(std::span<const EntryKind> entries,
                                                     const StoreLayout& layout) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(entries.size());
  for (const EntryKind kind : entries) {
    auto bytes = read_with_retry(entry_path(layout, kind));
    out.push_back(bytes ? std::optional<Bytes>(std::move(*bytes)) : std::nullopt);
  }
  return out;
}

std::vector<std::string_view> trailer_block_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) lines.push_back(codec::next_line(text, pos));
  std::vector<std::string_view> out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // A line of nothing but whitespace ends the paragraph too, so a text whose last line is blank
    // yields nothing.
    if (trim_unicode_space(*it).empty()) break;
    out.push_back(*it);
  }
  return out;
}

std::vector<std::span<const std::uint8_t>> newline_pieces(std::span<const std::uint8_t> text) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back(text.subspan(start, i - start));
      start = i + 1;
    }
  }
  // Runs even when nothing is left, so the count is the newlines plus one: "a\nb\n" gives "a", "b"
  // and an empty piece, and an empty text gives one empty piece.
  out.push_back(text.subspan(start));
  return out;
}

std::vector<std::string_view> accepted_flag_words(
    std::span<const std::string_view> own,
    std::span<const std::span<const std::string_view>> groups) {
  // Order is kept and repeats are not removed.
  std::vector<std::string_view> out(own.begin(), own.end());
  for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

std::vector<std::string> names_equal_to(const std::set<std::string>& names, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n == name) out.push_back(n);
  }
  return out;
}

}  // namespace varn::core
