#pragma once
// A change node's manifest: every tracked path of a version mapped to the content address of its
// sealed object and its visibility. A manifest read from a graph file can stay deferred: its bytes
// are validated once and decoded only when some caller needs the map, and lookups, counts, address
// walks and verbatim copies are served from canonical bytes directly.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/shared_bytes.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

struct ManifestEntry {
  Oid address;
  Visibility visibility;
  bool operator==(const ManifestEntry&) const = default;
};

// Keys in path order.
using ManifestMap = std::map<std::string, ManifestEntry, PathLess>;

struct ManifestCounts {
  std::uint64_t entries = 0;
  std::uint64_t restricted = 0;
  std::uint64_t embargoed = 0;
  bool operator==(const ManifestCounts&) const = default;
};

// Canonical deferred bytes: the entry count and the run from the first entry to the end of the
// last, a view into the shared buffer.
struct RawManifestBytes {
  std::uint32_t count = 0;
  ByteView bytes;
};
// Deferred bytes exist but are not canonical; nothing was decoded.
struct ManifestUnavailable {};

class Manifest {
 public:
  // Empty and decoded.
  Manifest();
  // Wraps an already built map: no counts, no deferred bytes.
  explicit Manifest(ManifestMap entries);
  // A copy of a deferred manifest shares its buffer and starts undecoded; a copy of any other
  // holds its own copy of the map.
  Manifest(const Manifest& other);
  Manifest& operator=(const Manifest& other);
  Manifest(Manifest&& other) noexcept;
  Manifest& operator=(Manifest&& other) noexcept;
  ~Manifest();

  // The map, decoding deferred bytes on first use (safe when several threads ask at once).
  const ManifestMap& entries() const;
  // The address recorded for exactly that path.
  std::optional<Oid> lookup(std::string_view path) const;
  // (entries, restricted, embargoed): from the bytes when known there, else counted over the map.
  ManifestCounts counts() const;
  // Canonical bytes for a verbatim copy; "unavailable" for undecoded non-canonical bytes; the map
  // otherwise.
  std::variant<RawManifestBytes, ManifestUnavailable, const ManifestMap*> raw_bytes() const;

  // A deferred manifest over entries an earlier read of these same bytes validated (the graph
  // file's index vouches for them): nothing is read now. `offset` and `end` bound the entries in
  // the shared bytes; `counts` are what that read found (absent when a path held a backslash).
  // None when the bounds do not lie within the bytes.
  static std::optional<Manifest> deferred_validated(SharedBytes shared, std::size_t offset,
                                                    std::size_t end, std::uint32_t count,
                                                    std::optional<ManifestCounts> counts);

  bool is_deferred() const { return deferred_.has_value(); }
  bool is_decoded() const;
  // Present only for a deferred manifest none of whose paths holds a backslash.
  const std::optional<ManifestCounts>& stored_counts() const { return counts_; }

  // Same entries (exact visibility equality).
  bool operator==(const Manifest& other) const { return entries() == other.entries(); }

 private:
  friend CodecResult<Manifest> decode_manifest_entries(ByteCursor& in, std::uint32_t count,
                                                       SharedBytes shared);
  friend class ManifestEntryWalk;
  friend class ManifestChainWalk;

  struct Deferred {
    SharedBytes buffer;
    std::size_t offset = 0;  // first entry
    std::size_t end = 0;     // just past the last entry
    std::uint32_t count = 0;
    ByteView bytes() const { return buffer.view().subspan(offset, end - offset); }
  };
  struct State {
    std::once_flag once;
    std::atomic<bool> decoded{false};
    ManifestMap map;
  };

  // Deferred, undecoded, with counts, and paths strictly ascending in path order.
  bool canonical_undecoded() const;

  std::optional<ManifestCounts> counts_;
  std::optional<Deferred> deferred_;
  std::unique_ptr<State> state_;
};

// Reads count entries from the cursor (which stands at the first). With the shared buffer the
// cursor reads (all of it or a part), the entries are validated and deferred; without, they are
// decoded at once (a repeated path keeps the later entry).
CodecResult<Manifest> decode_manifest_entries(ByteCursor& in, std::uint32_t count,
                                              SharedBytes shared = nullptr);

// Writes the entries (without their count) in path order: path text, address, visibility in the
// full form, or in the bundle form when bundle_form is set.
void write_manifest_entries(ByteWriter& out, const ManifestMap& entries, bool bundle_form);

// Every entry of a manifest in path order, its visibility read only when asked for: a walk over a
// long history meets the same entries again and again and decodes little of each. Canonical
// undecoded bytes are walked without building the map; the path, address and visibility of the
// current entry stay valid while the manifest lives.
class ManifestEntryWalk {
 public:
  explicit ManifestEntryWalk(const Manifest& manifest);
  // Steps to the next entry; false past the last.
  bool next();
  std::string_view path() const { return path_; }
  const Oid& address() const { return address_; }
  Visibility visibility() const;

 private:
  std::optional<ByteCursor> cursor_;
  std::uint32_t left_ = 0;
  ManifestMap::const_iterator it_, end_;
  const ManifestEntry* entry_ = nullptr;
  std::string_view path_;
  Oid address_{};
  ByteView visibility_bytes_;
};

// The entries of a run of manifests, each usually a small edit of the one walked before it (a
// history walked from its heads down), with every entry that is byte for byte an entry of the
// previous manifest passed over: what the previous manifest shares with this one at its start and
// at its end is compared as bytes, not read entry by entry, so a long history costs what its
// versions changed. Canonical undecoded bytes only; any other manifest is walked whole (as
// ManifestEntryWalk walks it) and starts the comparison afresh. The previous manifest must
// outlive the start of the next.
class ManifestChainWalk {
 public:
  // Starts on the next manifest of the run.
  void start(const Manifest& manifest);
  // Steps to the next entry the previous manifest did not hold; false past the last.
  bool next();
  std::string_view path() const;
  const Oid& address() const;
  Visibility visibility() const;

 private:
  struct Run {
    ByteView bytes;
    // Where each entry starts in the bytes, in order.
    std::vector<std::uint32_t> starts;
  };
  // The current run's entries from `from` on, ordered and parsed, or false when they are not in
  // strictly ascending path order.
  bool read_entries_from(std::uint32_t count, std::size_t from, std::size_t first_new,
                         const Run* previous);

  std::optional<Run> previous_;
  Run current_;
  bool current_valid_ = false;
  // The entries of the current run to yield: indexes into current_.starts.
  std::vector<std::uint32_t> fresh_;
  std::size_t fresh_at_ = 0;
  std::optional<ManifestEntryWalk> whole_;
  ManifestEntryWalk* at_ = nullptr;
  std::string_view path_;
  Oid address_{};
  ByteView visibility_bytes_;
};

// The content addresses of a manifest, one per entry in path order. Canonical undecoded bytes are
// walked without building the map.
class ManifestAddressWalk {
 public:
  explicit ManifestAddressWalk(const Manifest& manifest) : walk_(manifest) {}
  std::optional<Oid> next() {
    if (!walk_.next()) return std::nullopt;
    return walk_.address();
  }

 private:
  ManifestEntryWalk walk_;
};

std::vector<Oid> manifest_addresses(const Manifest& manifest);

inline Manifest manifest_from_entries(ManifestMap entries) {
  return Manifest(std::move(entries));
}
inline const ManifestMap& manifest_entries(const Manifest& m) {
  return m.entries();
}
inline std::optional<Oid> manifest_lookup(const Manifest& m, std::string_view path) {
  return m.lookup(path);
}
inline ManifestCounts manifest_counts(const Manifest& m) {
  return m.counts();
}
inline Manifest manifest_clone(const Manifest& m) {
  return Manifest(m);
}

}  // namespace varn::codec
