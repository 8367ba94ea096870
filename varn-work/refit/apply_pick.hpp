#pragma once
// Applying one recorded change, or its inverse, onto the working change: the working tree is
// taken into the working change first, the change's delta is merged onto it, and either the
// clash is recorded in the position (nothing written to disk) or the merged paths are written
// through the tree's checked writer and captured into the working change under a message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

struct PickResult {
  // Changed paths sealed to this identity that the pick could not open, in the order met.
  std::vector<std::string> skipped;
  // One verdict per path the merge judged, in path order.
  core::MergeReport verdicts;
  // The sides of each conflicted path as the stop found them; filled only when stopped.
  core::ConflictMap stop_sides;
  // The delta clashed: the conflicts are recorded and persisted, nothing was written to disk.
  bool stopped = false;
  // The merged paths were written to disk and captured into the working change.
  bool applied = false;
  // The working change's version after the capture; meaningful when applied.
  codec::Oid new_version{};
  // The operation that recorded the edits the disk held before the pick, when there were any:
  // the way back from the pick must lead to a view that still holds them.
  std::optional<std::uint32_t> snapshot_op;
};

// The text of the refusal when nothing recorded is there to apply onto.
inline constexpr std::string_view kNothingToApplyOnto =
    "nothing to apply onto yet — record a change first (`varn new`)";

// Applies `version`'s delta against its first parent (its inverse when `invert`) onto the
// working change. With the record of a stopped pick, its resolutions answer their paths. A pick
// whose changed paths already hold their results writes and captures nothing.
std::expected<PickResult, CliError> apply_pick(Workspace& workspace, const codec::Oid& version,
                                               bool invert, std::string_view message,
                                               const core::InProgressOp* stopped);

}  // namespace varn::work
