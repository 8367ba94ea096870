#pragma once
// The render/ folder: renderers, which turn records into text and never touch the store. It
// includes text/ only.
//
// Small human texts several verbs share: path lists, the report after an operation-log step,
// per-path outcome rows of a convergence, the display of an attestation role, a visibility
// transition, `whoami`, the `diff --conflict` report and the missing-object lines of `verify`.
// Each takes plain values and returns text; names that came from elsewhere are caged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/merge/tree_merge.hpp"

namespace varn::work {

// For each path: the indent, the path (slash form) and a newline.
std::string write_path_list(std::span<const std::filesystem::path> paths, std::string_view indent);
// The same for paths already joined by "/", shown as they are but caged: a name keeps its own
// backslashes, and bytes that are not UTF-8 show as U+FFFD.
std::string write_path_list(std::span<const std::string> paths, std::string_view indent);
// The first `shown` paths as write_path_list writes them, then, when there are more, the indent
// and "… and {} more" with their number.
std::string write_capped_path_list(std::span<const std::string> paths, std::string_view indent,
                                   std::size_t shown);

// Captured content that an operation-log step took off disk, recorded by the changes the step left
// behind: the version the disk showed it in, the paths, and the operation whose view holds them.
struct EditsOffDisk {
  codec::Oid working;  // the version the disk showed them in
  std::vector<std::string> paths;
  std::uint32_t back_at = 0;
  // That version is the working change, not a finalized one.
  bool working_change = true;
};

// The facts of an operation-log step (undo, op restore, --abort of a stopped operation).
struct OpOutcome {
  std::string label;
  std::uint32_t op_number = 0;
  std::vector<codec::Oid> heads;
  std::optional<codec::Oid> working;
  std::vector<std::filesystem::path> pruned;  // paths removed from disk
  std::optional<EditsOffDisk> edits_off_disk;
};
std::string render_op_outcome(const OpOutcome& outcome);

// What a fold of heads did to one path; also the kind of a verdict row ('=', 'M', 'R', 'C').
enum class PathOutcome : std::uint8_t {
  kConverged = 0,
  kMerged = 1,
  kRelayed = 2,  // sealed: this identity lacks the key
  kConflict = 3,
};

struct PathOutcomeEntry {
  std::filesystem::path path;
  PathOutcome outcome = PathOutcome::kConverged;
};
// One row per entry, in the given (path) order.
std::string write_path_value_rows(std::span<const PathOutcomeEntry> entries);
// The outcome a merge report's row kind reads as, and a whole report's rows as entries.
PathOutcome verdict_outcome(core::ReportKind kind);
std::vector<PathOutcomeEntry> merge_report_entries(const core::MergeReport& verdicts);

// The display text of an attestation role: the role, or a reading of a reserved record; first
// line only.
std::string render_landmark_line(std::string_view role);

struct VisibilityTransition {
  enum class Kind : std::uint8_t { kNew, kUnchanged, kChanged };
  Kind kind = Kind::kNew;
  std::optional<codec::Visibility> previous;  // kChanged and kUnchanged
  codec::Visibility current;
};
VisibilityTransition visibility_transition(const std::optional<codec::Visibility>& previous,
                                           const codec::Visibility& current);

// What the key records about the name it was minted for.
struct KeyNameRecord {
  enum class Kind : std::uint8_t { kMatches, kOtherName, kNoName };
  Kind kind = Kind::kMatches;
  std::string other_name;  // kOtherName
};

struct WhoamiFacts {
  std::string name;
  std::string public_key_text;
  bool pubkey_only = false;
  KeyNameRecord key_name;
};
std::string render_whoami(const WhoamiFacts& facts);

struct ConflictSide {
  codec::Visibility visibility;
  codec::Oid address;
  std::optional<std::vector<std::uint8_t>> content;  // absent when this identity cannot open it
};

struct ConflictRecord {
  std::string path;
  std::optional<ConflictSide> base;
  ConflictSide ours;
  ConflictSide theirs;
};
std::string render_conflict(const ConflictRecord& record, bool published);

struct MissingReference {
  codec::Oid version;
  std::string subject;
  std::string path;
};

struct MissingObjectRecord {
  codec::Oid address;
  std::vector<MissingReference> references;
};
std::string render_missing_objects(const MissingObjectRecord& record);

}  // namespace varn::work
