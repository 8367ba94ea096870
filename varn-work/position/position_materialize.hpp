#pragma once
// Bringing other heads into the position's line: each head is merged three ways into the line in
// turn, each merge becomes a signed change with a fresh working change on top, and the last one
// is written to disk. The head fold and the merge and converge verbs share it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// A head a merge left standing: both sides changed these paths and this identity cannot read
// what deciding them needs, so a merge signed here would carry our entry over their change.
struct HeldHead {
  codec::Oid head{};
  core::UnresolvedPaths paths;
};

// What merging heads into the line gave: the last merge version, one verdict per path, and the
// heads left standing, in order.
struct PositionMerge {
  codec::Oid version{};
  core::MergeReport verdicts;
  std::vector<HeldHead> held;
};

// What a merge does with a head it cannot decide: leave it standing and go on (the fold of pull
// and converge), or refuse before anything is kept (`merge`, which names one head).
enum class OnHeldHead : std::uint8_t { kLeaveStanding, kRefuse };

// The line that names the files left on disk as they were because their newer version cannot be
// opened here (unopenable_stale_paths), with a line end; empty when there are none.
std::string left_on_disk_line(Workspace& workspace);

// The line that names a head left standing: "head {} left unconverged: both sides changed ..."
// (short id), with a line end.
std::string held_head_line(const HeldHead& held, std::string_view self);

// Folds one step's verdicts into the ones kept so far: a new path is added, a kept path yields
// only to a row of a strictly higher kind, so the first row that reached the highest kind stays.
void merge_verdict_rows(core::MergeReport& into, const core::MergeReport& rows);

// Runs with each merge step's verdicts before the step is kept: what must be on disk ahead of the
// merge (a stop to come back to) is written here. Its failure ends the merge with nothing kept.
using BeforeMergeKept = std::function<std::expected<void, CliError>(const core::MergeReport&)>;

// Merges each of `heads`, in order, into the line starting at `line_head` under the description,
// signing every merge version and starting a fresh working change on it; then writes the last one
// over the tree `stands_on` showed, moves a lane's (or a pinned) tip there and persists. The first
// failure ends it; merges already signed stay in the position. A head whose merge has unresolved
// paths is never merged: it is left standing (its unresolved paths reported relayed), or, with
// kRefuse, the call fails naming it before anything is kept. When no head was merged, the disk and
// the position are left as they were, but for a pinned tip kept on the line.
std::expected<PositionMerge, CliError> materialize_position(
    Workspace& workspace, const codec::Oid& line_head, std::span<const codec::Oid> heads,
    const std::optional<codec::Oid>& stands_on, std::string_view description,
    const BeforeMergeKept& before_kept = {}, OnHeldHead on_held = OnHeldHead::kLeaveStanding);

// Brings the position, and then its disk, up to `kept`, a merge version the heads already hold
// that a run cut short left the position standing behind or the disk showing `shown` for: what
// the disk owes goes on record, a fresh change starts on the merge, and the tree is written. A
// working change in progress is not moved.
std::expected<void, CliError> catch_up_position(Workspace& workspace, const codec::Oid& kept,
                                                const codec::Oid& shown);

}  // namespace varn::work
