#pragma once
// Bringing other heads into the position's line: each head is merged three ways into the line in
// turn, each merge becomes a signed change with a fresh working change on top, and the last one
// is written to disk. The head fold and the merge and converge verbs share it.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// What merging heads into the line gave: the last merge version and one verdict per path.
struct PositionMerge {
  codec::Oid version{};
  core::MergeReport verdicts;
};

// Folds one step's verdicts into the ones kept so far: a new path is added, a kept path yields
// only to a row of a strictly higher kind, so the first row that reached the highest kind stays.
void merge_verdict_rows(core::MergeReport& into, const core::MergeReport& rows);

// Runs with each merge step's verdicts before the step is kept: what must be on disk ahead of the
// merge (a stop to come back to) is written here. Its failure ends the merge with nothing kept.
using BeforeMergeKept = std::function<std::expected<void, CliError>(const core::MergeReport&)>;

// Merges each of `heads`, in order, into the line starting at `line_head` under the description,
// signing every merge version and starting a fresh working change on it; then writes the last one
// over the tree `stands_on` showed, moves a lane's (or a pinned) tip there and persists. The first
// failure ends it; merges already signed stay in the position.
std::expected<PositionMerge, CliError> materialize_position(
    Workspace& workspace, const codec::Oid& line_head, std::span<const codec::Oid> heads,
    const std::optional<codec::Oid>& stands_on, std::string_view description,
    const BeforeMergeKept& before_kept = {});

// Brings the position, and then its disk, up to `kept`, a merge version the heads already hold
// that a run cut short left the position standing behind or the disk showing `shown` for: what
// the disk owes goes on record, a fresh change starts on the merge, and the tree is written. A
// working change in progress is not moved.
std::expected<void, CliError> catch_up_position(Workspace& workspace, const codec::Oid& kept,
                                                const codec::Oid& shown);

}  // namespace varn::work
