#pragma once
// The snapshot verbs take before they change recorded history, and the guards around recording
// and signing: whether recording is possible here at all, the refusal of an un-described merge
// parent, the retirement of a working change that records nothing, and the signing step of `new`.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/tree/seal_moves.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// What a working change recorded without a name of its own is described as.
inline constexpr std::string_view kWorkingChangeText = "(working change)";

// Custody must be open, and a store copied from another machine must be rehomed before anything
// is captured (code unmaterialized_arrival).
std::expected<void, CliError> check_can_record(const Workspace& workspace);

// What the position's `materialized-by` says of this working tree.
enum class ArrivalState : std::uint8_t {
  kHere,       // it names this machine; or it is missing, empty or unreadable, or this machine
               // has no id, which tell nothing
  kElsewhere,  // it names another machine
  kDamaged,    // it holds no machine id at all
};
ArrivalState arrival_state(const Workspace& workspace);

// Whether the arrival guard stands: `materialized-by` names another machine, or is damaged.
bool copied_from_other_machine(const Workspace& workspace);

// True when a change message, trimmed of white space, is empty or exactly "(working change)".
bool is_undescribed_message(std::string_view message);
// Whether the working-change slot holds a recorded version whose description is missing or says
// nothing.
bool working_change_is_undescribed(const Workspace& workspace);

// Refuses (code undescribed_parent) to make an un-described working change a merge parent.
std::expected<void, CliError> require_described_parent(const Workspace& workspace);
// That refusal itself, for a caller that has already decided to refuse.
CliError undescribed_parent_refusal();

// The working tree read whole at the handle's root; a failure is a CliError with code error.
std::expected<WorkingTreeRead, CliError> read_working_tree_or_error(const Workspace& workspace);

struct SnapshotResult {
  codec::Oid version;
  PathVisibilities paths;  // sorted by path
};
// Refuses when recording is not possible here, reads the working tree and records it under the
// description.
// `overwrite_unseen` is handed to the recording as it is (`record_working_change`).
std::expected<SnapshotResult, CliError> snapshot_working_change(
    Workspace& workspace, std::string_view description, std::span<const std::string> demote,
    std::span<const std::string> overwrite_unseen = {});

// Drops the version (out of the heads, the slot emptied, the position persisted) when its tree
// equals one of the listed versions' (the first that does), or, with no list, when it records
// nothing or the graph does not hold it. Answers whether it was dropped.
std::expected<bool, CliError> drop_empty_working_change(Workspace& workspace,
                                                        const codec::Oid& version,
                                                        std::span<const codec::Oid> against);

struct SignResult {
  bool finalized = false;  // the slot held a recorded version and it was signed
  codec::Oid version;      // the version signed, when finalized
  // The paths that version records and its base does not, in path order.
  std::vector<std::string> first_sealed;
  // The paths both record whose seal that version moved, in path order.
  std::vector<SealMoved> seal_moves;
};

// The signing step of `new`: the signing gates; unless the capture is skipped, the capture
// recorded under the working change's description (or "(working change)") and retired when it
// records nothing new; the refusal of an un-described change (its capture stays recorded); then
// the signature and the next working change. `capture` must be present unless skip_capture.
std::expected<SignResult, CliError> sign_working_change_step(Workspace& workspace,
                                                             const TreeCapture* capture,
                                                             const Allowances& allowances,
                                                             bool skip_capture);

}  // namespace varn::work
