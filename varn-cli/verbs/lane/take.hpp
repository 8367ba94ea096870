#pragma once
// `varn lane take`: the primary's uncaptured edits copied into a lane's working tree, judged path
// by path, never over work the lane has not recorded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// What the take did with one named path; the order is the report's kind number.
enum class TakeOutcome : std::uint8_t {
  kTaken,
  kTakenDeletion,
  kAlreadyTaken,
  kNothingToTake,
  kRefusedLaneWork,
  kRefusedRestricted,
};

std::string_view take_outcome_text(TakeOutcome outcome);
// Whether the path's bytes reached the lane (a copy or a removal).
bool take_counts_as_taken(TakeOutcome outcome);

struct TakeRow {
  std::string path;
  TakeOutcome outcome = TakeOutcome::kNothingToTake;
};

// The lane's files as the take read them at its start, by repository path.
using TakeLaneFiles = std::map<std::string, codec::Bytes, std::less<>>;

// Puts the primary's state of one path (its bytes; none when the primary has no such file) into
// the lane's working tree, unless the lane's file no longer stands as `as_read` shows it (then
// kRefusedLaneWork, nothing written). The file is replaced through a fresh file renamed over it
// or removed, never through a link, with the access the path's tier gives. A failure to write or
// remove is the error.
std::expected<TakeOutcome, CliError> take_write_into_lane(
    const std::filesystem::path& lane_root, const std::string& path, const TakeLaneFiles& as_read,
    const std::optional<codec::Bytes>& primary, core::TreeFileAccess access);

// The report's text: the lane, one line per path, and the follow-up lines when something was
// taken.
std::string take_report_text(std::string_view lane_id, std::string_view lane_dir,
                             std::span<const TakeRow> rows);

// Runs from the primary: records its working tree first, then copies each repo-relative path's
// primary bytes into the lane named by id or name. Fails with the whole report when nothing was
// taken or already taken.
VerbResult take_into_lane(Workspace& workspace, std::string_view id_or_name,
                          std::span<const std::string> paths);

}  // namespace varn::cli::verbs
