#pragma once
// The one record every seek question is answered in, whatever the target: the rows it found at
// the versions or commits it read, what it could not read, and where the answer came from. The
// renderer writes it; nothing here opens a repository.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::work {

// What `--in` named, in the order the contract lists the kinds.
enum class SeekTargetKind : std::uint8_t { kVarnLocal, kVarnRemote, kGitLocal, kGitRemote };

// "varn-local", "varn-remote", "git-local" or "git-remote".
std::string_view seek_target_kind_text(SeekTargetKind kind);

// How the hits of a search are kept: every hit line (also what a listing uses), the names of
// the paths that hit (-l), or one count per path (--count).
enum class HitShape : std::uint8_t { kLines, kNames, kCounts };

// One hit line, counted from 1; `clipped` when --max-line cut its text.
struct SeekHit {
  std::uint64_t line = 0;
  std::string text;
  bool clipped = false;

  friend bool operator==(const SeekHit&, const SeekHit&) = default;
};

struct SeekRow {
  std::string change;      // the version id (or git commit) the row was read at
  std::string path;        // forward slashes
  std::string visibility;  // the path's label; "-" when the target carries none
  std::vector<SeekHit> hits;

  friend bool operator==(const SeekRow&, const SeekRow&) = default;
};

// What an answer says about its target's cache position.
struct Freshness {
  enum class Kind : std::uint8_t {
    kNoCache,    // a local target, or a remote one refreshed with no window given
    kRefreshed,  // refreshed by this invocation while a window above 0 was given
    kFromCache,  // the position's record lies inside the window; nothing was refreshed
  };
  Kind kind = Kind::kNoCache;
  std::uint64_t refreshed = 0;  // Unix seconds: this refresh, or the record's time
  std::uint64_t age = 0;        // kFromCache: whole seconds since the record's time

  static Freshness no_cache() { return {}; }
  static Freshness refreshed_at(std::uint64_t when) { return {Kind::kRefreshed, when, 0}; }
  static Freshness from_cache(std::uint64_t age, std::uint64_t when) {
    return {Kind::kFromCache, when, age};
  }
  // The clock the answer reports, absent without a cache.
  std::optional<std::uint64_t> refreshed_clock() const {
    if (kind == Kind::kNoCache) return std::nullopt;
    return refreshed;
  }

  friend bool operator==(const Freshness&, const Freshness&) = default;
};

struct SeekAnswer {
  Freshness freshness;
  SeekTargetKind kind = SeekTargetKind::kVarnLocal;
  std::string resolved;         // the URL, or the repository's directory as a path
  std::string spelling = "-";   // the --in word as given; "-" for this repository
  std::vector<std::string> at;  // the ids the question read, in order
  std::vector<SeekRow> rows;    // ordered by path and already cut to the bound
  std::string reader;           // the identity named in the skipped-sealed note
  std::uint64_t skipped_sealed = 0;
  bool truncated = false;
  HitShape shape = HitShape::kLines;
};

// The hit as --max-line keeps it: without a budget, or within it, the whole text; otherwise the
// longest prefix of at most `budget` bytes that ends on a character boundary (possibly empty),
// marked clipped.
SeekHit clip_hit(std::uint64_t line, std::string_view text, std::optional<std::uint64_t> budget);

struct NumberedLine {
  std::uint64_t line = 0;
  std::string text;
};
// clip_hit over each line of one path, in order.
std::vector<SeekHit> clip_hits(std::span<const NumberedLine> lines,
                               std::optional<std::uint64_t> budget);

}  // namespace varn::work
