/*
 * Turns runs of wire entries (path, address, visibility) into manifests and serves lookups,
 * counts, walks and writes from them. Given a shared buffer, decode_manifest_entries() checks the
 * entries and keeps only their bounds; later readers parse the same bytes again through must(),
 * where a failure is a broken invariant, not an error to return. canonical_undecoded() decides
 * whether the bytes can stand in for the map; if not, entries() decodes them once.
 * ManifestChainWalk carries entry offsets from one start() to the next, so unchanged stretches are
 * not parsed again.
 */
#include "varn-codec/manifest.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "varn-codec/invariant.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::codec {

namespace {

[[noreturn]] void deferred_invariant(const CodecError& error) {
  invariant_broken("a deferred manifest's bytes were validated when it was deferred: " +
                   codec_error_debug(error));
}

// Unwraps a read over bytes that already passed validation. Use it only there: bytes still being
// validated must return their error to the caller.
template <class T>
T must(CodecResult<T> r) {
  if (!r) deferred_invariant(r.error());
  return std::move(*r);
}

void must(CodecResult<void> r) {
  if (!r) deferred_invariant(r.error());
}

// Stops at the first entry that fails and returns its error, dropping the partial map. Serves both
// the eager path, which passes the error on, and entries(), which wraps the call in must().
CodecResult<ManifestMap> decode_entries(ByteCursor& in, std::uint32_t count) {
  ManifestMap map;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto path = in.read_path_text();
    if (!path) return std::unexpected(std::move(path.error()));
    auto address = in.read_id32();
    if (!address) return std::unexpected(std::move(address.error()));
    auto visibility = read_visibility(in);
    if (!visibility) return std::unexpected(std::move(visibility.error()));
    // A repeated path (or one differing only by separators) keeps the later entry. Stored
    // entries come in path order, so each goes in at the end without a search.
    map.insert_or_assign(map.end(), std::move(*path),
                         ManifestEntry{*address, std::move(*visibility)});
  }
  return map;
}

bool has_non_ascii(ByteView bytes) {
  for (auto b : bytes)
    if (b >= 0x80) return true;
  return false;
}

}  // namespace

Manifest::Manifest() : state_(std::make_unique<State>()) {
  state_->decoded = true;
}

Manifest::Manifest(ManifestMap entries) : state_(std::make_unique<State>()) {
  state_->map = std::move(entries);
  state_->decoded = true;
}

// The copy gets a fresh State, so a deferred source that was already decoded still yields an
// undecoded copy, which decodes for itself when asked.
Manifest::Manifest(const Manifest& other)
    : counts_(other.deferred_ ? other.counts_ : std::nullopt),
      deferred_(other.deferred_),
      state_(std::make_unique<State>()) {
  if (!deferred_) {
    state_->map = other.entries();
    state_->decoded = true;
  }
}

Manifest& Manifest::operator=(const Manifest& other) {
  // The copy is built in full before the move assignment replaces anything, so an exception while
  // copying leaves this manifest as it was.
  if (this != &other) *this = Manifest(other);
  return *this;
}

Manifest::Manifest(Manifest&& other) noexcept
    : counts_(std::move(other.counts_)),
      deferred_(std::move(other.deferred_)),
      state_(std::move(other.state_)) {
  // The moved-from manifest stays usable: empty and decoded.
  other.counts_.reset();
  // A moved-from std::optional still holds a value, so without the resets the old manifest would
  // go on reporting itself as deferred.
  other.deferred_.reset();
  other.state_ = std::make_unique<State>();
  other.state_->decoded = true;
}

Manifest& Manifest::operator=(Manifest&& other) noexcept {
  if (this != &other) {
    counts_ = std::move(other.counts_);
    deferred_ = std::move(other.deferred_);
    state_ = std::move(other.state_);
    other.counts_.reset();
    other.deferred_.reset();
    other.state_ = std::make_unique<State>();
    other.state_->decoded = true;
  }
  return *this;
}

Manifest::~Manifest() = default;

bool Manifest::is_decoded() const {
  // Pairs with the release store in entries(): a thread that sees true here also sees the finished
  // map.
  return state_->decoded.load(std::memory_order_acquire);
}

const ManifestMap& Manifest::entries() const {
  if (!is_decoded()) {
    // Threads that arrive during the decode wait here and then share the one map. An undecoded
    // state always comes with deferred_ set, so the dereference below holds. The deferred bytes
    // are kept after decoding, and walks already reading them carry on.
    std::call_once(state_->once, [this] {
      ByteCursor in(deferred_->bytes());
      state_->map = must(decode_entries(in, deferred_->count));
      state_->decoded.store(true, std::memory_order_release);
    });
  }
  return state_->map;
}

bool Manifest::canonical_undecoded() const {
  // Missing counts mean some path held a backslash. Decoding turns it into a slash, so the raw
  // text would not match the map's keys.
  if (!deferred_ || !counts_ || is_decoded()) return false;
  ByteCursor in(deferred_->bytes());
  std::string_view previous;
  for (std::uint32_t i = 0; i < deferred_->count; ++i) {
    std::string_view path = as_text(must(in.read_len_slice()));
    // Equal neighbours fail as well as descending ones: a repeated path must go through the map,
    // where the later entry wins. For example, "a.b" followed by "a/b" is refused, because path
    // order puts "a/b" first.
    if (i > 0 && compare_paths(previous, path) >= 0) return false;
    previous = path;
    must(in.skip(Oid::kSize));
    must(skip_visibility(in));
  }
  return true;
}

std::optional<Oid> Manifest::lookup(std::string_view path) const {
  // Scans the bytes from the start on each call until something decodes the manifest; from then on
  // the map is searched instead.
  if (canonical_undecoded()) {
    ByteCursor in(deferred_->bytes());
    for (std::uint32_t i = 0; i < deferred_->count; ++i) {
      std::string_view entry = as_text(must(in.read_len_slice()));
      int c = compare_paths(entry, path);
      // Ascending order lets the scan stop early. Looking up "a/a" among "a", "a/b", "a-b" passes
      // "a" and ends at "a/b".
      if (c > 0) return std::nullopt;
      if (c == 0) return must(in.read_id32());
      must(in.skip(Oid::kSize));
      must(skip_visibility(in));
    }
    return std::nullopt;
  }
  const auto& map = entries();
  auto it = map.find(path);
  if (it == map.end()) return std::nullopt;
  return it->second.address;
}

ManifestCounts Manifest::counts() const {
  // Stored counts are per entry in the bytes, so a path written twice counts twice here, while the
  // map would count it once.
  if (counts_) return *counts_;
  ManifestCounts c;
  for (const auto& [path, entry] : entries()) {
    ++c.entries;
    if (entry.visibility.is_restricted()) ++c.restricted;
    if (entry.visibility.is_embargoed()) ++c.embargoed;
  }
  return c;
}

std::variant<RawManifestBytes, ManifestUnavailable, const ManifestMap*> Manifest::raw_bytes()
    const {
  if (deferred_ && !is_decoded()) {
    if (canonical_undecoded()) return RawManifestBytes{deferred_->count, deferred_->bytes()};
    return ManifestUnavailable{};
  }
  // Reached only with a map already built, so this call does not set off a decode itself. The
  // pointer refers to this manifest's own map.
  return &entries();
}

CodecResult<Manifest> decode_manifest_entries(ByteCursor& in, std::uint32_t count,
                                              SharedBytes shared) {
  if (!shared) {
    auto map = decode_entries(in, count);
    if (!map) return std::unexpected(std::move(map.error()));
    return Manifest(std::move(*map));
  }
  // The cursor may read the whole buffer or a part of it; offsets are kept from the buffer's start.
  const auto doc = in.document();
  if (doc.data() < shared.data() || doc.data() + doc.size() > shared.data() + shared.size())
    invariant_broken("a deferred manifest shares the buffer its cursor reads");
  // Makes positions relative to the shared buffer. A cursor over the buffer from byte 4 on, at
  // position 0, gives base 4 and offset 4; a cursor over all of it, at position 4, gives base 0
  // and the same offset.
  const std::size_t base = static_cast<std::size_t>(doc.data() - shared.data());
  const std::size_t offset = base + in.position();
  bool backslash = false;
  // Starts from the declared entry count; the loop adds only the restricted and embargoed ones.
  ManifestCounts counts{count, 0, 0};
  for (std::uint32_t i = 0; i < count; ++i) {
    auto path = in.read_len_slice();
    if (!path) return std::unexpected(std::move(path.error()));
    if (std::memchr(path->data(), '\\', path->size())) backslash = true;
    // Pure ASCII is valid UTF-8 already, so only paths with a high byte pay for the full check.
    if (has_non_ascii(*path)) {
      if (auto ok = require_utf8(*path); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = in.skip(Oid::kSize); !ok) return std::unexpected(std::move(ok.error()));
    auto tag = in.read_u8();
    if (!tag) return std::unexpected(std::move(tag.error()));
    // Each case has to consume exactly the bytes of its visibility and refuse whatever
    // read_visibility() refuses; otherwise a later must() would fail on bytes accepted here.
    switch (*tag) {
      case 0:
        break;
      case 1: {
        auto holders = in.read_u32();
        if (!holders) return std::unexpected(std::move(holders.error()));
        for (std::uint32_t h = 0; h < *holders; ++h) {
          auto name = in.read_len_str_view();
          if (!name) return std::unexpected(std::move(name.error()));
        }
        // Counts the entry once, however many holders it lists.
        ++counts.restricted;
        break;
      }
      case 2:
        if (auto ok = in.skip(8); !ok) return std::unexpected(std::move(ok.error()));
        ++counts.embargoed;
        break;
      default:
        return std::unexpected(CodecError::backend(fmt::format("bad vis tag {}", *tag)));
    }
  }

  Manifest m;
  // The default constructor marks the state decoded. Left so, entries() would return the empty map
  // and never look at the bytes.
  m.state_->decoded = false;
  // The counts double as the sign that no path needs slash conversion, which canonical_undecoded()
  // and ManifestChainWalk::start() rely on.
  if (!backslash) m.counts_ = counts;
  m.deferred_ = Manifest::Deferred{std::move(shared), offset, base + in.position(), count};
  return m;
}

std::optional<Manifest> Manifest::deferred_validated(SharedBytes shared, std::size_t offset,
                                                     std::size_t end, std::uint32_t count,
                                                     std::optional<ManifestCounts> counts) {
  // Only the bounds are checked. The caller answers for the count and contents, since a mismatch
  // surfaces later as a broken invariant. An empty run, with offset equal to end, is accepted.
  if (!shared || offset > end || end > shared.size()) return std::nullopt;
  Manifest m;
  m.state_->decoded = false;
  m.counts_ = counts;
  m.deferred_ = Deferred{std::move(shared), offset, end, count};
  return m;
}

void write_manifest_entries(ByteWriter& out, const ManifestMap& entries, bool bundle_form) {
  // The map's keys are unique and already in path order, so nothing is sorted here.
  for (const auto& [path, entry] : entries) {
    out.write_path_text(path);
    out.write_fixed(entry.address);
    if (bundle_form)
      write_visibility_bundle_form(out, entry.visibility);
    else
      write_visibility(out, entry.visibility);
  }
}

ManifestEntryWalk::ManifestEntryWalk(const Manifest& manifest) {
  // The choice between bytes and map is made once. Decoding the manifest during the walk does not
  // disturb it, as the deferred bytes stay in place.
  if (manifest.canonical_undecoded()) {
    cursor_.emplace(manifest.deferred_->bytes());
    left_ = manifest.deferred_->count;
  } else {
    const auto& map = manifest.entries();
    it_ = map.begin();
    end_ = map.end();
  }
}

bool ManifestEntryWalk::next() {
  if (cursor_) {
    if (left_ == 0) return false;
    --left_;
    path_ = as_text(must(cursor_->read_len_slice()));
    address_ = must(cursor_->read_id32());
    // Marks where the visibility begins, so that skipping it leaves a slice which visibility() can
    // parse on request.
    const std::size_t start = cursor_->position();
    must(skip_visibility(*cursor_));
    visibility_bytes_ = cursor_->document().subspan(start, cursor_->position() - start);
    return true;
  }
  if (it_ == end_) return false;
  path_ = it_->first;
  entry_ = &it_->second;
  address_ = entry_->address;
  ++it_;
  return true;
}

// Needs a next() that returned true first: before that there is neither an entry nor any
// visibility bytes to read.
Visibility ManifestEntryWalk::visibility() const {
  if (!cursor_) return entry_->visibility;
  ByteCursor in(visibility_bytes_);
  return must(read_visibility(in));
}

namespace {

// One entry of canonical bytes at the cursor: its path, address and visibility bytes.
struct ChainEntry {
  std::string_view path;
  Oid address;
  ByteView visibility;
};

// The views point into the cursor's underlying bytes, not into the cursor, so they outlast the
// local cursor that ManifestChainWalk::next() uses.
ChainEntry read_chain_entry(ByteCursor& in) {
  ChainEntry entry;
  entry.path = as_text(must(in.read_len_slice()));
  entry.address = must(in.read_id32());
  const std::size_t start = in.position();
  must(skip_visibility(in));
  entry.visibility = in.document().subspan(start, in.position() - start);
  return entry;
}

// Two runs are compared in blocks, as memcmp compares them, then byte by byte within the block
// that differs: a history's manifests are mostly the same bytes.
constexpr std::size_t kCompareBlock = 256;

// For two 600-byte runs that first differ at byte 300, the first block matches, the second does
// not, and the byte loop goes from 256 to 300.
std::size_t common_prefix_length(ByteView a, ByteView b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t at = 0;
  while (at + kCompareBlock <= limit &&
         std::memcmp(a.data() + at, b.data() + at, kCompareBlock) == 0)
    at += kCompareBlock;
  while (at < limit && a[at] == b[at]) ++at;
  return at;
}

// Aligns the runs at their ends, whatever their lengths: with 1000 and 700 bytes, the first block
// compared starts at 744 in one and 444 in the other.
std::size_t common_suffix_length(ByteView a, ByteView b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t same = 0;
  while (same + kCompareBlock <= limit &&
         std::memcmp(a.data() + a.size() - same - kCompareBlock,
                     b.data() + b.size() - same - kCompareBlock, kCompareBlock) == 0)
    same += kCompareBlock;
  while (same < limit && a[a.size() - 1 - same] == b[b.size() - 1 - same]) ++same;
  return same;
}

std::string_view chain_path_at(ByteView bytes, std::uint32_t start) {
  ByteCursor in(bytes.subspan(start));
  return as_text(must(in.read_len_slice()));
}

}  // namespace

void ManifestChainWalk::start(const Manifest& manifest) {
  // The run last walked is what this one is compared with; a manifest walked whole leaves none.
  if (current_valid_) {
    previous_ = std::move(current_);
  } else {
    previous_.reset();
  }
  // Stays false until the new run has been read to its end in order, so a run that was given up is
  // never used as the next one's basis.
  current_valid_ = false;
  current_ = Run{};
  fresh_.clear();
  fresh_at_ = 0;
  whole_.reset();
  at_ = nullptr;
  // Path order is not tested here: read_entries_from() checks it while parsing, and only where the
  // previous run has not proved it already.
  const bool raw = manifest.deferred_ && manifest.counts_ && !manifest.is_decoded();
  if (raw) {
    current_ = Run{manifest.deferred_->bytes(), {}};
    const std::uint32_t count = manifest.deferred_->count;
    const Run* previous = previous_ ? &*previous_ : nullptr;
    std::size_t kept = 0;  // leading entries byte for byte the previous run's
    if (previous != nullptr) {
      const ByteView a = current_.bytes;
      const ByteView b = previous->bytes;
      const std::size_t common = common_prefix_length(a, b);
      // The entries that end within the common start, each at the same offset in both.
      if (common == b.size()) {
        // The whole previous run is a prefix of this one. Its last entry has no following start to
        // mark its end, so the search below would leave that entry out.
        kept = previous->starts.size();
      } else {
        // Finds the entry holding the first difference and keeps those before it. With starts 0,
        // 38, 76 and 43 common bytes, the first start past 43 is at index 2, so one entry is kept.
        const auto past = std::upper_bound(previous->starts.begin(), previous->starts.end(),
                                           static_cast<std::uint32_t>(common));
        const auto before = static_cast<std::size_t>(past - previous->starts.begin());
        kept = before == 0 ? 0 : before - 1;
      }
      kept = std::min<std::size_t>(kept, count);
      current_.starts.assign(previous->starts.begin(),
                             previous->starts.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    // Where the first entry not kept begins. With no previous run kept is 0, and testing that
    // first avoids a null dereference.
    const std::size_t from = kept == 0 ? 0
                                       : (kept < previous->starts.size() ? previous->starts[kept]
                                                                         : previous->bytes.size());
    if (read_entries_from(count, from, kept, previous)) {
      current_valid_ = true;
      return;
    }
  }
  // Not canonical bytes: the whole manifest, in the map's order, and nothing to compare after.
  fresh_.clear();
  whole_.emplace(manifest);
}

// Parses entries from index first_new until the remaining bytes match the tail of the previous
// run, then takes over that tail's offsets. Only parsed entries go into fresh_. On false, starts
// and fresh_ may be partly filled, and start() falls back to a whole walk.
bool ManifestChainWalk::read_entries_from(std::uint32_t count, std::size_t from,
                                          std::size_t first_new, const Run* previous) {
  const ByteView bytes = current_.bytes;
  // How many bytes the two runs share at their ends.
  const std::size_t common_end =
      previous != nullptr ? common_suffix_length(bytes, previous->bytes) : 0;
  ByteCursor in(bytes.subspan(from));
  // The last kept path is read back so that the first new entry is checked against it too.
  std::string_view last_path =
      first_new == 0 ? std::string_view{} : chain_path_at(bytes, current_.starts[first_new - 1]);
  for (std::size_t index = first_new; index < count; ++index) {
    const std::size_t at = from + in.position();
    const std::size_t left_bytes = bytes.size() - at;
    if (previous != nullptr && left_bytes <= common_end) {
      // An entry of the previous run starts as far from its end, with as many entries after it:
      // the rest is those entries, byte for byte.
      const std::size_t prev_at = previous->bytes.size() - left_bytes;
      auto found = std::lower_bound(previous->starts.begin(), previous->starts.end(), prev_at);
      const std::size_t prev_index = static_cast<std::size_t>(found - previous->starts.begin());
      // Equal bytes alone are not enough: the matching tail could begin in the middle of a
      // previous entry, where no recorded start lies.
      if (found != previous->starts.end() && *found == prev_at &&
          previous->starts.size() - prev_index == count - index) {
        // Only the join needs an order check, because the previous run's tail was already found
        // ascending.
        if (index > 0 && compare_paths(last_path, chain_path_at(previous->bytes, *found)) >= 0)
          return false;
        // If the previous run held "a" and "c" at 0 and 38, and a 38-byte "b" is inserted, "c" now
        // starts at 76: the shift is 38.
        const std::int64_t shift =
            static_cast<std::int64_t>(at) - static_cast<std::int64_t>(prev_at);
        for (auto it = found; it != previous->starts.end(); ++it)
          current_.starts.push_back(
              static_cast<std::uint32_t>(static_cast<std::int64_t>(*it) + shift));
        return true;
      }
    }
    current_.starts.push_back(static_cast<std::uint32_t>(at));
    const ChainEntry entry = read_chain_entry(in);
    if (index > 0 && compare_paths(last_path, entry.path) >= 0) return false;
    last_path = entry.path;
    fresh_.push_back(static_cast<std::uint32_t>(index));
  }
  return true;
}

bool ManifestChainWalk::next() {
  if (whole_) {
    if (!whole_->next()) return false;
    at_ = &*whole_;
    return true;
  }
  // Entries taken over from the previous run are in starts but not in fresh_, so they are passed
  // over. An unchanged manifest ends here at once.
  if (fresh_at_ == fresh_.size()) return false;
  ByteCursor in(current_.bytes.subspan(current_.starts[fresh_[fresh_at_++]]));
  const ChainEntry entry = read_chain_entry(in);
  path_ = entry.path;
  address_ = entry.address;
  visibility_bytes_ = entry.visibility;
  return true;
}

std::string_view ManifestChainWalk::path() const {
  return at_ != nullptr ? at_->path() : path_;
}

const Oid& ManifestChainWalk::address() const {
  return at_ != nullptr ? at_->address() : address_;
}

Visibility ManifestChainWalk::visibility() const {
  if (at_ != nullptr) return at_->visibility();
  ByteCursor in(visibility_bytes_);
  return must(read_visibility(in));
}

// An address named by several entries appears once for each of them.
std::vector<Oid> manifest_addresses(const Manifest& manifest) {
  std::vector<Oid> out;
  ManifestAddressWalk walk(manifest);
  while (auto a = walk.next()) out.push_back(*a);
  return out;
}

}  // namespace varn::codec
