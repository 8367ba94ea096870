#pragma once
// The words of the `varn-patch` text that its writer (`format-patch`) and its reader
// (`apply-patch`) must spell alike: the marker line, the header row keys, the values that stand
// for "nothing here", the fidelity words, and the lines that frame and split the diff section.
// Both sides take them from here, so a row renamed on one side cannot silently stop being read
// on the other.

#include <array>
#include <cstdint>
#include <string_view>

namespace varn::work::patch_format {

// --- marker line: "varn-patch <format> <version-hex>" ------------------------------------------

// The first word of a patch's first line.
inline constexpr std::string_view kMarkerWord = "varn-patch";
// The only format number written and read. It belongs to the patch text alone and moves
// independently of every other version number of the program.
inline constexpr std::uint32_t kFormatNumber = 1;

// --- header rows, "<key>: <value>", in the order the writer emits them --------------------------

// Between a row's key and its value: a colon and one blank. A line "key:" without the blank is
// not a row.
inline constexpr std::string_view kRowKeySeparator = ": ";
// A header line starting with this one blank continues the row above it (the message's folded
// lines; the reader unfolds any row).
inline constexpr std::string_view kContinuationPrefix = " ";

// "i/n": this change's place among the changes one run exported, from 1, and their count.
inline constexpr std::string_view kRowPatch = "patch";
// The change id in letters k..z (32 letters), or none.
inline constexpr std::string_view kRowChange = "change";
// The version id, 64 lower-case hex digits. The one row the reader requires.
inline constexpr std::string_view kRowVersion = "version";
// The first parent's version id, or none for a change without parents.
inline constexpr std::string_view kRowParent = "parent";
// Only with two or more parents: the second and later parents' ids, joined by single blanks.
inline constexpr std::string_view kRowMergeParents = "merge-parents";
// How many paths the diff leaves out, decimal.
inline constexpr std::string_view kRowOmitted = "omitted";
// "word=count" pairs for the non-zero reasons, in kOmittedReasonOrder, joined by blanks; or none.
inline constexpr std::string_view kRowOmittedReasons = "omitted-reasons";
// How many paths are named as unchanged (only their seal moved), decimal.
inline constexpr std::string_view kRowUnchanged = "unchanged";
// kLossyCrlfNormalized, or none.
inline constexpr std::string_view kRowLossy = "lossy";
// The author's display name, or none.
inline constexpr std::string_view kRowAuthor = "author";
// The author's public key, 64 hex digits, or none.
inline constexpr std::string_view kRowAuthorKey = "author-key";
// The version's timestamp, signed decimal Unix seconds, or none.
inline constexpr std::string_view kRowAuthoredAt = "authored-at";
// The timestamp as "YYYY-MM-DD HH:MM:SS UTC", or kNoDate when absent or negative.
inline constexpr std::string_view kRowDate = "date";
// The message's first line, or none when that line is empty.
inline constexpr std::string_view kRowSubject = "subject";
// The whole message, folded: its first line here, every further line on a continuation line.
// none for an empty message. The last row of the header.
inline constexpr std::string_view kRowMessage = "message";

// Every key in the writer's order (merge-parents is written only for merges).
inline constexpr std::array<std::string_view, 15> kRowOrder = {
    kRowPatch,     kRowChange,         kRowVersion,   kRowParent,  kRowMergeParents,
    kRowOmitted,   kRowOmittedReasons, kRowUnchanged, kRowLossy,   kRowAuthor,
    kRowAuthorKey, kRowAuthoredAt,     kRowDate,      kRowSubject, kRowMessage};

// The writer's value for a row with nothing to say; the reader turns it back into "absent" for
// parent, subject, message, author and author-key, and into 0 for omitted.
inline constexpr std::string_view kNoneValue = "none";
// The date row's value when there is no time to show (U+2014 alone), in place of kNoneValue.
inline constexpr std::string_view kNoDate = "—";

// --- fidelity words
// -------------------------------------------------------------------------------

// The one lossy word: a path written in the clear held CR LF, and the diff carries LF.
inline constexpr std::string_view kLossyCrlfNormalized = "crlf-normalized";

// The reasons a path is left out of the diff, in the order the omitted-reasons row lists them.
inline constexpr std::string_view kReasonMissing = "missing";  // content in neither tree
inline constexpr std::string_view kReasonBurned = "burned";
inline constexpr std::string_view kReasonEmbargoed = "embargoed";
inline constexpr std::string_view kReasonSealed = "sealed";
inline constexpr std::string_view kReasonBinary = "binary";
inline constexpr std::string_view kReasonTooLarge = "too-large";
inline constexpr std::string_view kReasonNoLineDelta = "no-line-delta";
inline constexpr std::array<std::string_view, 7> kOmittedReasonOrder = {
    kReasonMissing, kReasonBurned,   kReasonEmbargoed,  kReasonSealed,
    kReasonBinary,  kReasonTooLarge, kReasonNoLineDelta};
// Between a reason word and its count in the omitted-reasons row.
inline constexpr std::string_view kReasonCountSeparator = "=";

// --- between the header and the diff
// --------------------------------------------------------------

// The line (without its line feed) that ends the header block; the diff section follows it.
inline constexpr std::string_view kHeaderEnd = "---";
// The line (without its line feed) that ends the stanzas; the closing count lines follow it and
// a reader reads nothing after it.
inline constexpr std::string_view kDiffEnd = "--";

// --- stanza lines of the diff section (each prefix includes its trailing blank) ------------------

inline constexpr std::string_view kStanzaStart = "diff --git ";
inline constexpr std::string_view kNewFileMode = "new file mode ";
inline constexpr std::string_view kDeletedFileMode = "deleted file mode ";
// The one mode ever written.
inline constexpr std::string_view kFileMode = "100644";
inline constexpr std::string_view kRenameFrom = "rename from ";
inline constexpr std::string_view kRenameTo = "rename to ";
// Lines git writes that the reader passes over.
inline constexpr std::string_view kSimilarityIndex = "similarity index ";
inline constexpr std::string_view kDissimilarityIndex = "dissimilarity index ";
inline constexpr std::string_view kIndexLine = "index ";
// Lines no varn patch carries; the reader refuses them.
inline constexpr std::string_view kCopyFrom = "copy from ";
inline constexpr std::string_view kCopyTo = "copy to ";
inline constexpr std::string_view kOldFileLine = "--- ";
inline constexpr std::string_view kNewFileLine = "+++ ";
// The file line of the side that does not exist (added: old side; deleted: new side).
inline constexpr std::string_view kDevNull = "/dev/null";
inline constexpr std::string_view kOldPathPrefix = "a/";
inline constexpr std::string_view kNewPathPrefix = "b/";
// Where the reader splits the "diff --git" line's two paths.
inline constexpr std::string_view kStanzaPathSplit = " b/";
inline constexpr std::string_view kHunkStart = "@@ ";
inline constexpr std::string_view kHunkOldRangeStart = "@@ -";
inline constexpr std::string_view kHunkNewRangeStart = " +";
// Follows the body line that is the last of its side when that side lacks a final line feed.
inline constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

}  // namespace varn::work::patch_format
