#pragma once
// The difference between two trees as the diff seam builds it and every rendering of a
// difference reads it: one row per changed path, in path order, each with the rung of the
// content ladder it stopped on, and the tally of what could be shown.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/text/hunks.hpp"

namespace varn::work {

enum class DeltaClass : std::uint8_t {
  kRenamed,          // renamed with the same content
  kRenamedModified,  // renamed with content changed
  kAdded,
  kModified,
  kDeleted,
};

inline bool is_rename(DeltaClass c) {
  return c == DeltaClass::kRenamed || c == DeltaClass::kRenamedModified;
}

// The head of every changed path; also the plain path lists of status and bare diff.
struct PathChange {
  std::string path;                     // the new name for renames
  std::optional<std::string> old_path;  // for renames
  codec::Visibility visibility;         // now
  std::optional<codec::Visibility> old_visibility;
  codec::Oid address;   // the path's content address
  bool sealed = false;  // no key here, so the path's name is withheld
  bool published = false;
  DeltaClass delta_class = DeltaClass::kModified;
};

struct DeltaSide {
  enum class Kind : std::uint8_t { kAbsent, kReadable, kSealed, kBurned };
  Kind kind = Kind::kAbsent;
  std::vector<std::uint8_t> bytes;  // readable sides only
  codec::Oid address;               // every kind but absent

  static DeltaSide absent() { return {}; }
  static DeltaSide readable(std::vector<std::uint8_t> bytes, const codec::Oid& address) {
    return {Kind::kReadable, std::move(bytes), address};
  }
  static DeltaSide sealed(const codec::Oid& address) { return {Kind::kSealed, {}, address}; }
  static DeltaSide burned(const codec::Oid& address) { return {Kind::kBurned, {}, address}; }
};

// The rungs of the content ladder.
struct UnreadableRung {
  enum class Reason : std::uint8_t { kMissing, kBurned, kEmbargoed, kSealed };
  Reason reason = Reason::kMissing;
  std::uint64_t reveal_at = 0;  // for kEmbargoed
};
struct IdenticalRung {};
struct EmptyRung {
  bool added = true;  // "added" (no old side) or "removed" (no new side)
};
struct BinaryRung {};
struct TooLargeRung {
  std::uint64_t old_lines = 0;
  std::uint64_t new_lines = 0;
};
struct LinesRung {
  std::vector<Hunk> hunks;
};
using ContentRung =
    std::variant<UnreadableRung, IdenticalRung, EmptyRung, BinaryRung, TooLargeRung, LinesRung>;

struct DeltaRow {
  PathChange change;
  // What the from end's manifest records for the path, when it holds the path.
  std::optional<codec::Visibility> from_visibility;
  DeltaSide old_side;
  DeltaSide new_side;
  ContentRung rung;
  // The sides' lines without terminators, CRLF and LF lines comparing equal.
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
};

struct DisclosureTally {
  std::uint64_t clear = 0;
  std::uint64_t restricted = 0;
  std::uint64_t embargoed = 0;
  std::uint64_t unreadable = 0;
  friend bool operator==(const DisclosureTally&, const DisclosureTally&) = default;
};

struct Delta {
  std::vector<DeltaRow> rows;
  DisclosureTally tally;
};

// clear: rows drawn as lines with at least one hunk; restricted and embargoed: those among them
// whose highest tier over the row's visibilities is that tier; unreadable: unreadable rows.
DisclosureTally disclosure_tally(const std::vector<DeltaRow>& rows);

// True for a lines rung with at least one hunk.
bool has_hunks(const ContentRung& rung);

// Added and deleted line counts over all hunks of a lines rung.
struct LineCounts {
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
};
LineCounts count_hunk_lines(const std::vector<Hunk>& hunks);

}  // namespace varn::work
