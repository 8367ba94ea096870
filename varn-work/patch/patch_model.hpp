#pragma once
// The patch/ folder: the varn-patch model, its reader and writer, and applying a patch. It
// includes lanes/, refit/, position/, recording/ and the folders below them.
//
// The parsed form of a `varn-patch` file and the line model its hunks apply to. The record owns
// copies of everything it keeps, so the patch text may be dropped once it is parsed; nothing in
// it has been checked against a working tree yet (paths included).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

enum class StanzaKind : std::uint8_t { kAdd = 0, kDelete = 1, kRename = 2, kModify = 3 };

enum class HunkLineKind : std::uint8_t { kContext = 0, kRemoved = 1, kAdded = 2 };

struct HunkLine {
  HunkLineKind kind = HunkLineKind::kContext;
  // The patch marked this line as the last of its side, with no line feed after it.
  bool no_newline_at_end = false;
  std::string text;  // without the leading mark and without a line terminator
  friend bool operator==(const HunkLine&, const HunkLine&) = default;
};

struct PatchHunk {
  std::vector<HunkLine> lines;
  std::uint64_t old_start = 0;  // 1-based, as the header wrote it
  std::uint64_t old_count = 0;
  std::uint64_t new_count = 0;  // the header's new start is checked, then dropped
  friend bool operator==(const PatchHunk&, const PatchHunk&) = default;
};

struct PatchStanza {
  StanzaKind kind = StanzaKind::kModify;
  std::optional<std::string> old_path;  // '/'-separated, as the patch names it (unquoted)
  std::optional<std::string> new_path;
  std::vector<PatchHunk> hunks;
  friend bool operator==(const PatchStanza&, const PatchStanza&) = default;
};

struct PatchRecord {
  std::uint32_t format = 1;
  std::string version;                // the `version` row, not otherwise checked
  std::optional<std::string> parent;  // absent for a missing row or "none"
  std::optional<std::string> subject;
  std::string message;  // unfolded; empty for a missing row or "none"
  std::optional<std::string> author;
  std::optional<std::string> author_key;  // not checked as hex here
  std::uint64_t omitted = 0;
  std::string lossy = "none";
  std::vector<PatchStanza> stanzas;
  friend bool operator==(const PatchRecord&, const PatchRecord&) = default;
};

// A file's content as the hunks see it: lines without their line feed, and whether the content
// ends in one (empty content counts as ending in one).
struct PatchLineText {
  std::vector<std::string> lines;
  bool ends_with_newline = true;
  friend bool operator==(const PatchLineText&, const PatchLineText&) = default;
};

// What applying a patch would do with one stanza's path, decided before anything is written.
struct RowWrite {
  std::optional<std::string> content;  // none: the path is deleted
  friend bool operator==(const RowWrite&, const RowWrite&) = default;
};
struct RowMerged {
  std::string content;  // a clean three-way merge
  friend bool operator==(const RowMerged&, const RowMerged&) = default;
};
struct RowConflict {
  std::string theirs;  // what the patch makes of the file; empty when there is no base
  std::string detail;  // why the strict application failed and the fallback did not settle it
  std::optional<codec::Oid> base;  // the path's content address at the patch's parent
  friend bool operator==(const RowConflict&, const RowConflict&) = default;
};
struct RowRefused {
  std::string reason;
  friend bool operator==(const RowRefused&, const RowRefused&) = default;
};
using RowOutcome = std::variant<RowWrite, RowMerged, RowConflict, RowRefused>;

// One row per stanza, in stanza order.
struct PlannedRow {
  std::string path;                         // checked; the new path, else the old one
  std::optional<std::string> renamed_from;  // rename stanzas only, checked
  RowOutcome outcome;
  friend bool operator==(const PlannedRow&, const PlannedRow&) = default;
};

// The word a report shows for the row: "clean", "delete", "merged", "conflict" or "refused".
std::string_view planned_row_word(const RowOutcome& outcome);

// Why a path is not acted on: `link` (the patch's path up to it, caged here) is a symbolic link.
// The planner and the writer, which checks again just before each step, refuse in these words.
std::string patch_link_refusal(std::string_view link);

// The planner's row builders copy what they are handed and decide nothing.
// A built content writes it; a refusal text refuses the row with it.
PlannedRow planned_add_row(std::string path, std::expected<std::string, std::string> built);
PlannedRow planned_refused_row(std::string path, std::optional<std::string> renamed_from,
                               std::string reason);
PlannedRow planned_conflict_row(std::string path, std::optional<std::string> renamed_from,
                                std::string theirs, std::string detail,
                                std::optional<codec::Oid> base);

// A value from the patch echoed in a message is cut at this many bytes (back to a character
// boundary) and marked with the ellipsis, so a hostile row cannot make a message of any size.
inline constexpr std::size_t kPatchEchoLimit = 200;
inline constexpr std::string_view kPatchEchoEllipsis = "…";
// The part of the text an echo keeps.
std::string_view patch_echo_head(std::string_view text);
// The text as a message echoes it: whole when short, else its head and the ellipsis.
std::string patch_echo(std::string_view text);

// The echo in its quoted form: the kept head quoted, then the ellipsis when it was cut, so a
// megabyte line is not a megabyte message.
std::string patch_echo_quoted(std::string_view text);

// The first eight bytes, cut back to a character boundary.
std::string short_version(std::string_view text);

// A working-tree path a patch names, as messages show it: under the absolute root, the patch's
// part cut and its control characters caged.
std::string patch_tree_path_shown(const std::filesystem::path& root, std::string_view path);

}  // namespace varn::work
