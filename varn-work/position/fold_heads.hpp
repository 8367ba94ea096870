#pragma once
// Folding a position's heads back into one line after an ingest or a concurrent recording: heads
// that a later version of their own change supersedes are dropped without a merge, one live head
// is the line, every other foldable head is merged into it, and divergent co-versions of one
// change are left standing. The fold waits while a working change is in progress and never writes
// over edits that no change records.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/position/position_materialize.hpp"

namespace varn::work {

struct Workspace;

struct HeadPartition {
  // Heads a later version of their change supersedes, in head order.
  std::vector<codec::Oid> superseded;
  // The line the others fold into; none when no head is live.
  std::optional<codec::Oid> base;
  // Live heads neither folded nor dropped: divergent co-versions, held-out and abandoned heads.
  std::vector<codec::Oid> standing;
  // The remaining live heads, in head order.
  std::vector<codec::Oid> foldable;
  // Live heads that share no ancestor with the base, in head order: another history, which a
  // fold leaves standing and only a merge asked for by name takes in.
  std::vector<codec::Oid> unrelated;
  bool operator==(const HeadPartition&) const = default;
};

// Whether a head shares an ancestor with the line's head (each counting as its own); answering
// yes when it cannot tell keeps the head among those folded.
using SharesHistory = std::function<bool(const codec::Oid& line, const codec::Oid& head)>;

struct FoldReport {
  // The superseded heads taken out of the head set.
  std::vector<codec::Oid> dropped;
  // Present when heads were merged into the line.
  std::optional<PositionMerge> merged;
};

inline constexpr std::string_view kFoldOverEditsRefusal =
    "refusing to materialize over uncaptured working-tree edits — capture them first (`varn "
    "describe -m \"<subject>\"`), then retry";
inline constexpr std::string_view kNothingToConvergeOnto = "nothing to converge onto";

// Splits the heads; the base is the preferred head, else the finalized tip, each only when live
// and neither held out nor abandoned, else the first such head, else the first live head that is
// not abandoned. A head `shares` denies any common ancestor with the base is unrelated; without
// `shares` every head counts as related. Touches nothing.
HeadPartition select_live_heads(const core::PartitionContext& context,
                                std::span<const codec::Oid> heads,
                                const std::optional<codec::Oid>& preferred,
                                const std::optional<codec::Oid>& finalized_tip,
                                const SharesHistory& shares = {});

// The partition of the position's heads, its finalized tip as the second preference.
std::expected<HeadPartition, CliError> position_head_partition(
    const Workspace& workspace, const std::optional<codec::Oid>& preferred);

// Drops the superseded heads, merges the foldable ones into the line and moves the disk to the
// result, persisting. With a working change in progress it answers an empty report and touches
// nothing. Over uncaptured edits where it would write, it refuses and writes nothing.
std::expected<FoldReport, CliError> fold_position_heads(Workspace& workspace,
                                                        const std::optional<codec::Oid>& requested);

}  // namespace varn::work
