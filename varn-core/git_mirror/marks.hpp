#pragma once
// git_mirror/ holds the pure text formats of the git mirror's bookkeeping under
// `.varn/git-mirror/` (its `state` and `marks`, and the commit trailers) and the two file routines
// every mirror file goes through. It includes store/ for the file primitives and no other folder
// of this library; nothing here opens git.
//
// This file: the two-way map between git commits and the versions they stand for.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "varn-codec/ids.hpp"

namespace varn::core {

// Whether a marked commit was made by the mirror from a version, or came from git.
enum class MarkOrigin : std::uint8_t { kVarn = 0, kGit = 1 };

// The mirror's `marks`. Several versions may share one commit (a version that made no commit of
// its own maps to its parent's); `by_sha` then keeps one of them and `by_version` all.
struct MirrorMarks {
  std::map<std::string, std::pair<codec::Oid, MarkOrigin>> by_sha;
  std::map<codec::Oid, std::pair<std::string, MarkOrigin>> by_version;
  bool operator==(const MirrorMarks&) const = default;
};

// Both directions take the new mapping, each replacing what it held.
void insert_mark(MirrorMarks& marks, std::string_view commit, const codec::Oid& version,
                 MarkOrigin origin);
std::optional<codec::Oid> version_for_sha(const MirrorMarks& marks, std::string_view commit);
bool has_mark(const MirrorMarks& marks, std::string_view commit);
// The commit the marks record for a version.
std::optional<std::string> mirror_commit_field(const MirrorMarks& marks, const codec::Oid& version);
// Makes the version's commit name this version again in the commit direction (with the origin
// the version direction holds), so that the mark of a commit follows git `main`'s tip. A
// version the marks do not know changes nothing.
void repoint_mark(MirrorMarks& marks, const codec::Oid& version);

// "varn" or "git".
std::string_view mark_origin_word(MarkOrigin origin);

// Lines of "<commit> <64 hex version id> <varn|git>", blank lines skipped and words after the
// third ignored; a later line wins in each direction. The first bad line ends the reading with
// its message, which names its physical line number.
std::expected<MirrorMarks, std::string> parse_mirror_marks(std::string_view text);
// The file's text: for each commit in `by_sha` order, first the other versions `by_version`
// maps onto it, then the commit's own `by_sha` line, so that reading it back (a later line
// winning) gives both maps again.
std::string format_mirror_marks(const MirrorMarks& marks);

}  // namespace varn::core
