#pragma once
// The position's `stat-cache`: for each captured file its size, last-write time and BLAKE3
// digest, and the moment before which those times can be trusted, so that a capture does not
// read a file whose size and time are unchanged. Advisory: any fault in it only costs reading
// the files again, never a failed capture.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <deque>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/tree/walk.hpp"

namespace varn::work {

struct StatEntry {
  FileNanos modified = 0;
  std::uint64_t size = 0;
  codec::Oid digest;  // of the file's plaintext bytes
  bool operator==(const StatEntry&) const = default;
};

// The entries a cache file holds, in the walk's order (walk_order_less), each path once. A
// capture asks for them in that same order, so a lookup mostly finds its entry just past the one
// found before; the paths are views into the file's text, which is held here, so loading a tree
// of a hundred thousand files makes no allocation per file. Moved, never copied: the views would
// point into the text of the copy's source.
class StatEntries {
 public:
  StatEntries() = default;
  StatEntries(StatEntries&&) = default;
  StatEntries& operator=(StatEntries&&) = default;
  StatEntries(const StatEntries&) = delete;
  StatEntries& operator=(const StatEntries&) = delete;

  // The entry lines of the file's text from `from` on, a malformed line passed over and a later
  // line for a path replacing an earlier one.
  static StatEntries parse(codec::Bytes text, std::size_t from);

  const StatEntry* find(std::string_view path) const;
  // As find, for a path that must be there; throws std::out_of_range when it is not.
  const StatEntry& at(std::string_view path) const;
  // Adds or replaces one entry, keeping the order.
  void emplace(std::string_view path, const StatEntry& entry);
  // In the walk's order.
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cend(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  codec::Bytes text_;
  std::deque<std::string> added_;  // paths given to emplace, which the views point into
  std::vector<std::pair<std::string_view, StatEntry>> entries_;
  mutable std::size_t cursor_ = 0;  // where the next lookup in walk order is likely to be
};

struct StatCache {
  // The `walked` value of the file loaded: an entry is trusted only when its time is earlier.
  std::optional<FileNanos> previous_cutoff;
  // This capture's own: the wall clock when the cache was loaded, less one second.
  FileNanos cutoff = 0;
  // Looked up once per walked file, in the walk's order.
  StatEntries loaded;
  // What the next save writes, in path order, each path once. A walk records in that order, so
  // each entry is appended as it comes: no map node per file.
  std::vector<std::pair<std::string, StatEntry>> recorded;
  // Files whose size and time matched an entry that could not be trusted.
  std::uint64_t racy = 0;
};

// The cache file's text and its own last-write time read into a cache whose cutoff is given.
// A wrong header, text that is not UTF-8, or a `walked` value later than the file's own time
// gives an empty cache; a malformed entry line is passed over.
StatCache parse_stat_cache(std::string_view text, std::optional<FileNanos> file_modified,
                           FileNanos cutoff);
// The position's cache, with the cutoff taken from the wall clock now. Never fails.
StatCache load_stat_cache_entries(const core::StoreLayout& layout);

// The loaded entry that vouches for the file: the cutoff is known, the file has metadata, size
// and time equal the entry's and the time is strictly before the previous cutoff. A match that
// fails only the last test counts as racy.
const StatEntry* stat_cache_vouches(StatCache& cache, const std::string& path,
                                    const std::optional<FileMetadata>& metadata);

// Paths that are not UTF-8 or hold a line break are never recorded: they would break the format.
void record_stat_hit(StatCache& cache, std::string_view path, const StatEntry& entry);
void record_stat_hashed(StatCache& cache, std::string_view path,
                        const std::optional<FileMetadata>& metadata, const codec::Oid& digest);

// The file's text for the cache's cutoff and recorded entries.
std::string stat_cache_text(const StatCache& cache);
// Whether saving would write: an entry changed or a racy file was met.
bool stat_cache_changed(const StatCache& cache);
// Saves the cache when it changed; a failed write is ignored.
void stat_cache(const StatCache& cache, const core::StoreLayout& layout);

// Decimal text of a signed time, "-" before a negative one.
std::string nanos_text(FileNanos value);
// An optional "+" or "-", then decimal digits only, within the signed 128-bit range.
std::optional<FileNanos> parse_nanos(std::string_view text);

}  // namespace varn::work
