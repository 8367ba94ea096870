/*
 * Reads, consults and rewrites a text cache of file sizes, times and digests, so that a file whose
 * size and time still match need not be read again. Loading fixes this capture's cutoff and parses
 * the old file into `loaded`; stat_cache_vouches is then asked for a file, and a hit or a fresh
 * digest goes into `recorded`, which stat_cache saves if it differs. The cutoff saved as `walked`
 * comes back as the previous cutoff of the next load and decides which entries may be trusted.
 * Lookups move a cursor even through a const reference, so one cache must not be searched from two
 * threads at once.
 */
#include "varn-work/tree/stat_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <stdexcept>

#include "varn-codec/plain_text.hpp"
#include "varn-core/store/position_files.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kHeader = "varn-stat-cache 1";
constexpr std::string_view kWalked = "walked ";
constexpr FileNanos kSecond = 1'000'000'000;

FileNanos wall_clock_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Cuts the text at its first space: the piece before it, and the rest after it in `text`.
std::optional<std::string_view> take_field(std::string_view& text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view field = text.substr(0, space);
  text.remove_prefix(space + 1);
  return field;
}

// One entry line; none when it is malformed.
std::optional<std::pair<std::string_view, StatEntry>> parse_entry(std::string_view line) {
  // Three fields are cut from the front and whatever is left in `line` is the path, spaces
  // included: the path "b/with space.txt" needs no quoting.
  const auto size_field = take_field(line);
  if (!size_field) return std::nullopt;
  const auto modified_field = take_field(line);
  if (!modified_field) return std::nullopt;
  const auto digest_field = take_field(line);
  if (!digest_field) return std::nullopt;
  const auto size = codec::parse_plus_decimal_u64(*size_field);
  const auto modified = parse_nanos(*modified_field);
  const auto digest = codec::parse_hex_key32(*digest_field);
  if (!size || !modified || !digest) return std::nullopt;
  return std::pair{line, StatEntry{*modified, *size, codec::Oid::from_array(*digest)}};
}

// Compares paths alone, so two lines for one path count as equal whatever their values; the
// handling of repeated paths in parse rests on this.
bool entry_less(const std::pair<std::string_view, StatEntry>& a,
                const std::pair<std::string_view, StatEntry>& b) {
  return walk_order_less(a.first, b.first);
}

// A line break would split the entry in two, and a single invalid byte would make the next load
// refuse the whole file, since the UTF-8 check there covers all of the text.
bool recordable(std::string_view path) {
  return codec::is_valid_utf8(path) && path.find_first_of("\n\r") == std::string_view::npos;
}

}  // namespace

// Collects digits from the low end and reverses them. The value is never negated as a whole,
// because the lowest 128-bit value has no positive counterpart; each remainder's sign is turned
// instead. For -12 the remainders are -2 and -1, the buffer holds "21-", and the result is "-12".
std::string nanos_text(FileNanos value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    const int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

std::optional<FileNanos> parse_nanos(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated on the negative side, whose range is one larger.
  constexpr FileNanos kHalf = static_cast<FileNanos>(1) << 126;
  // 2^127 does not fit the type, so the minimum is put together from halves that stay in range:
  // -(2^126 - 1 + 2^126) - 1 is -2^127.
  constexpr FileNanos kMin = -(kHalf - 1 + kHalf) - 1;
  FileNanos value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the step, since signed overflow is undefined. The division rounds towards
    // zero, which is upwards here, so any value let through leaves room for the digit. On an 8-bit
    // scale with minimum -128 and digit 8, the bound is -120 / 10 = -12, and -12 * 10 - 8 is
    // exactly -128.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The one accumulated value that cannot be negated: 2^127 written without a minus is out of
  // range.
  if (value == kMin) return std::nullopt;
  return -value;
}

StatEntries StatEntries::parse(codec::Bytes bytes, std::size_t from) {
  StatEntries out;
  // The bytes reach their final owner before any view is taken, so the paths point into storage
  // the result keeps.
  out.text_ = std::move(bytes);
  const std::string_view text(reinterpret_cast<const char*>(out.text_.data()), out.text_.size());
  // One slot per line feed, enough to avoid regrowth for a file whose lines all end in one. The
  // min keeps the start of the count inside the text when `from` lies beyond it.
  out.entries_.reserve(static_cast<std::size_t>(
      std::count(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                 text.end(), '\n')));
  std::size_t pos = from;
  while (pos < text.size()) {
    if (auto entry = parse_entry(codec::next_line(text, pos))) out.entries_.push_back(*entry);
  }
  // The file is written in this order, each path once; only a file written otherwise is sorted,
  // its last line for a path standing.
  if (std::adjacent_find(out.entries_.begin(), out.entries_.end(),
                         [](const auto& a, const auto& b) { return !entry_less(a, b); }) !=
      out.entries_.end()) {
    // Stable, so lines for one path stay in file order and the overwriting below ends with the
    // last of them.
    std::stable_sort(out.entries_.begin(), out.entries_.end(), entry_less);
    std::vector<std::pair<std::string_view, StatEntry>> once;
    once.reserve(out.entries_.size());
    for (const auto& entry : out.entries_) {
      if (!once.empty() && once.back().first == entry.first) {
        once.back() = entry;
      } else {
        once.push_back(entry);
      }
    }
    out.entries_ = std::move(once);
  }
  return out;
}

// Tries the entry under the cursor first, so lookups in walk order cost one comparison each;
// otherwise a binary search sets the cursor anew. After a hit it stands just past the entry, after
// a miss where the path would have been, so a new file in the tree does not spoil the lookup that
// follows. The pointer returned may dangle once emplace adds an entry.
const StatEntry* StatEntries::find(std::string_view path) const {
  if (cursor_ < entries_.size() && entries_[cursor_].first == path) {
    return &entries_[cursor_++].second;
  }
  const auto at = std::lower_bound(
      entries_.begin(), entries_.end(), path,
      [](const auto& entry, std::string_view wanted) { return walk_order_less(entry.first, wanted); });
  cursor_ = static_cast<std::size_t>(at - entries_.begin());
  if (at == entries_.end() || at->first != path) return nullptr;
  ++cursor_;
  return &at->second;
}

const StatEntry& StatEntries::at(std::string_view path) const {
  const StatEntry* found = find(path);
  if (found == nullptr) throw std::out_of_range("no stat-cache entry for the path");
  return *found;
}

// Leaves the cursor alone: find checks the path under it before using it, so a stale cursor costs
// a search and never gives a wrong entry.
void StatEntries::emplace(std::string_view path, const StatEntry& entry) {
  const auto at = std::lower_bound(
      entries_.begin(), entries_.end(), path,
      [](const auto& held, std::string_view wanted) { return walk_order_less(held.first, wanted); });
  if (at != entries_.end() && at->first == path) {
    at->second = entry;
    return;
  }
  // The view given may not outlive the call, so the path is copied. Appending to a deque does not
  // move the strings already in it, which keeps earlier views valid; a vector would move short
  // strings along with their characters.
  const std::string& kept = added_.emplace_back(path);
  entries_.emplace(at, kept, entry);
}

namespace {

// Each early return gives a cache with its cutoff set and no previous cutoff, for which
// stat_cache_vouches answers null to everything. Entries are parsed only after all the checks on
// the file as a whole have passed.
StatCache parse_stat_cache_bytes(codec::Bytes bytes, std::optional<FileNanos> file_modified,
                                 FileNanos cutoff) {
  StatCache cache;
  cache.cutoff = cutoff;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!file_modified || !codec::is_valid_utf8(text)) return cache;
  std::size_t pos = 0;
  if (pos >= text.size() || codec::next_line(text, pos) != kHeader) return cache;
  if (pos >= text.size()) return cache;
  const std::string_view walked = codec::next_line(text, pos);
  if (!walked.starts_with(kWalked)) return cache;
  const auto previous = parse_nanos(walked.substr(kWalked.size()));
  if (!previous) return cache;
  // A file that claims a walk later than its own last write cannot vouch for anything.
  if (*file_modified < *previous) return cache;
  cache.previous_cutoff = previous;
  // `text` looks into the bytes given away here and must not be read afterwards; `pos` is a plain
  // offset and still holds.
  cache.loaded = StatEntries::parse(std::move(bytes), pos);
  return cache;
}

}  // namespace

StatCache parse_stat_cache(std::string_view text, std::optional<FileNanos> file_modified,
                           FileNanos cutoff) {
  return parse_stat_cache_bytes(codec::Bytes(text.begin(), text.end()), file_modified, cutoff);
}

StatCache load_stat_cache_entries(const core::StoreLayout& layout) {
  // Taken before the cache is used for any file. A load at 10.0 s gives a cutoff of 9.0 s, so a
  // file last written at 9.5 s will be read again by the next capture instead of being trusted.
  const FileNanos cutoff = wall_clock_nanos() - kSecond;
  auto file = core::load_stat_cache(layout);
  // No cache file is treated as an empty text: only the cutoff is set, and every file gets read.
  if (!file) return parse_stat_cache({}, std::nullopt, cutoff);
  const FileNanos modified = file_nanos(file->modified);
  return parse_stat_cache_bytes(std::move(file->bytes), modified, cutoff);
}

const StatEntry* stat_cache_vouches(StatCache& cache, const std::string& path,
                                    const std::optional<FileMetadata>& metadata) {
  if (!metadata || !cache.previous_cutoff) return nullptr;
  const StatEntry* found = cache.loaded.find(path);
  if (found == nullptr) return nullptr;
  const StatEntry& entry = *found;
  if (entry.size != metadata->size || entry.modified != metadata->modified) return nullptr;
  // Strictly earlier: with a previous cutoff of 100, time 99 vouches and 100 does not. A file
  // written close to the walk could change again with its size and time left the same, so a match
  // proves nothing there.
  if (metadata->modified < *cache.previous_cutoff) return &entry;
  // The count makes stat_cache_changed true, so the cache is saved with a newer cutoff, under
  // which the entry can vouch next time.
  ++cache.racy;
  return nullptr;
}

void record_stat_hit(StatCache& cache, std::string_view path, const StatEntry& entry) {
  if (!recordable(path)) return;
  auto& recorded = cache.recorded;
  // A walk records in path order, so the end is where each entry goes; anything else is placed
  // as an ordered map would place it, an entry of a path already recorded replacing its value.
  if (recorded.empty() || codec::compare_paths(recorded.back().first, path) < 0) {
    recorded.emplace_back(std::string(path), entry);
    return;
  }
  const auto at = std::ranges::lower_bound(
      recorded, path,
      [](std::string_view a, std::string_view b) { return codec::compare_paths(a, b) < 0; },
      [](const auto& item) { return std::string_view(item.first); });
  if (at != recorded.end() && codec::compare_paths(at->first, path) == 0) {
    at->second = entry;
  } else {
    recorded.emplace(at, std::string(path), entry);
  }
}

void record_stat_hashed(StatCache& cache, std::string_view path,
                        const std::optional<FileMetadata>& metadata, const codec::Oid& digest) {
  // Without metadata there is nothing to compare later, so the file gets no entry and is read
  // again next time.
  if (!metadata) return;
  record_stat_hit(cache, path, StatEntry{metadata->modified, metadata->size, digest});
}

std::string stat_cache_text(const StatCache& cache) {
  const auto& recorded = cache.recorded;
  std::string text = fmt::format("{}\n{}{}\n", kHeader, kWalked, nanos_text(cache.cutoff));
  // Written field by field into one buffer: a tree of a hundred thousand files makes as many
  // lines, and formatting each through temporaries cost more than the rest of the save.
  std::size_t bytes = text.size();
  // An upper bound for each line: 20 digits for a 64-bit size, 40 characters for a 128-bit time
  // with its sign, 64 hex digits, the path, three spaces and the line feed. The buffer is thus
  // allocated once.
  for (const auto& [path, entry] : recorded) bytes += 20 + 1 + 40 + 1 + 64 + 1 + path.size() + 1;
  text.reserve(bytes);
  // Used first for the size, from the front, then for the time, from the back; the longest of them
  // takes 40 characters.
  char number[48];
  char hex[64];
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (const auto& [path, entry] : recorded) {
    const auto size_end = std::to_chars(number, number + sizeof number, entry.size).ptr;
    text.append(number, size_end);
    text.push_back(' ');
    // The time's digits, written backwards from the end of the buffer.
    FileNanos value = entry.modified;
    const bool negative = value < 0;
    char* first = number + sizeof number;
    // Runs at least once, so that a time of zero still writes "0".
    do {
      const int digit = static_cast<int>(value % 10);
      *--first = static_cast<char>('0' + (negative ? -digit : digit));
      value /= 10;
    } while (value != 0);
    if (negative) *--first = '-';
    text.append(first, number + sizeof number);
    text.push_back(' ');
    for (std::size_t i = 0; i < entry.digest.size(); ++i) {
      hex[2 * i] = kHexDigits[entry.digest[i] >> 4];
      hex[2 * i + 1] = kHexDigits[entry.digest[i] & 0xf];
    }
    text.append(hex, sizeof hex);
    text.push_back(' ');
    text.append(path);
    text.push_back('\n');
  }
  return text;
}

bool stat_cache_changed(const StatCache& cache) {
  // A path stands once on either side, so with equal counts, finding each recorded entry unchanged
  // in `loaded` proves the two sets the same. If a file was removed and another added, the counts
  // agree but the new path is not found.
  if (cache.racy != 0 || cache.recorded.size() != cache.loaded.size()) return true;
  for (const auto& [path, entry] : cache.recorded) {
    const StatEntry* found = cache.loaded.find(path);
    if (found == nullptr || !(*found == entry)) return true;
  }
  return false;
}

void stat_cache(const StatCache& cache, const core::StoreLayout& layout) {
  // Leaving the file alone also leaves its older `walked` value in place.
  if (!stat_cache_changed(cache)) return;
  const std::string text = stat_cache_text(cache);
  // The cache is advisory: a failed write only costs the next capture a read of the files.
  (void)core::save_stat_cache(
      layout, codec::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace varn::work
