#pragma once
// What the rest of the system reads and keeps of the git mirror's bookkeeping under
// `.varn/git-mirror/` without opening git: the version the recorded git `main` stands for, the
// marks, the pull-request map and the review projections' `wip` records.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/git_mirror/marks.hpp"
#include "varn-core/git_mirror/state.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/signing_hazard.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::work {

struct Workspace;

using core::MarkOrigin;
using core::mirror_commit_field;
using core::MirrorMarks;
using core::MirrorState;
using core::parse_mirror_marks;

// The mirror directory of the position's store (a lane uses the primary's).
std::filesystem::path mirror_dir(const Workspace& workspace);

// The version the recorded git `main` stands for, read from `state` and `marks` alone; nothing
// when no mirror is bound, it records no `main`, either file is missing or malformed, or the
// marks do not know that commit. Never fails, never writes.
std::optional<codec::Oid> load_git_mirror_state(const Workspace& workspace);

// What the git checkout's `main` already holds of the working change's pending paths, for the
// advice against signing content that landed through git; nothing when there is no checkout
// `main` or nothing matches. Without a checkout the working tree is not even captured. Fails
// only when the working tree cannot be captured under its ignore rules.
std::expected<std::optional<LandedContent>, CliError> load_mirror_view(Workspace& workspace);

// How many of the rows' modified paths (present before and in the working tree) hold exactly
// the bytes the working tree's checkout `main` holds at that path; nothing without a checkout
// `main`, on any git failure, or when none matches. The rows' working-tree side carries the
// BLAKE3 digest of the file's bytes; added, removed and renamed paths are not examined.
std::optional<LandedContent> mirror_commit_lookup(std::span<const PathChange> rows,
                                                  const Workspace& workspace);

// The marks of the store's git mirror; none when the file is missing, unreadable or malformed.
std::optional<MirrorMarks> load_mirror_marks(const std::filesystem::path& store_dir);

// Writes `marks`, then `state`, then `config` (as "key = value" lines) into the mirror
// directory, stopping at the first failure, whose text it returns: an interrupted save leaves
// the later files as they were.
std::expected<void, std::string> save_mirror_records(const std::filesystem::path& dir,
                                                     const MirrorMarks& marks,
                                                     const MirrorState& state,
                                                     const codec::KeyValues& config);

// The key the PR map, the `wip` file and the review branches know a version by: its change id
// as 32 hex digits, or its version id as 64 when it has none.
std::string change_key(const Workspace& workspace, const codec::Oid& version);

// The pull request the mirror's `pr-map` names for the version (its first entry for the
// version's change key); nothing when the file is missing or has none.
std::optional<std::uint64_t> pr_number_for(const Workspace& workspace, const codec::Oid& version);

// One review projection of unfinalized work: the reviewed change's key, the dock, the review
// branch's commit, the reviewed version (64 hex digits), the review round (1 for the projection
// that opened the review) and the lane id (empty on the primary).
struct WipRecord {
  std::string change;
  std::string dock;
  std::string sha;
  std::string version;
  std::uint64_t round = 0;
  std::string lane;
  bool operator==(const WipRecord&) const = default;
};

// The records of the mirror directory's `wip`, in file order; a line that is no record is
// skipped, a missing or unreadable file is none.
std::vector<WipRecord> load_wip(const std::filesystem::path& dir);
// The file's text, "{change} {dock} {sha} {version} {round} {lane}" per record, an empty lane
// written "-". A field that would not read back as itself (empty or holding white space, a lane
// of "-") is refused by name rather than written to shift the fields of its line.
std::expected<std::string, std::string> format_wip_records(const std::vector<WipRecord>& records);
// Replaces `wip` with the records, in list order; a failure is its text.
std::expected<void, std::string> save_wip(const std::filesystem::path& dir,
                                          const std::vector<WipRecord>& records);
// Drops every record of the new record's change, dock and lane, then appends the new one.
void upsert_wip_record(std::vector<WipRecord>& records, WipRecord record);

}  // namespace varn::work
