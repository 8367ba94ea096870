#pragma once
// The refit/ folder: the refit executor, its primitives, and the record of an operation stopped
// on conflicts. It includes recording/, compare/, workspace/ and the folders below them.
//
// The refit executor: the one place a planned history edit is carried out. A planner decides,
// without writing, what an edit will record and returns a RefitPlan; refit_execute re-checks the
// plan against the working change, gates what it will record, mints and signs every new version
// in memory, persists the position once, then writes the tip and records one operation. A failure
// before that persist leaves every file of `.varn/` as it was; once the persist succeeded the
// operation is recorded on every way out, so whatever the executor persisted is one operation
// `undo` walks back, and a later failure is reported after it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/recording/refit_refusal.hpp"

namespace varn::work {

struct Workspace;
struct WorkingSlot;

// Path to what the path holds afterwards: an entry, or none for a removal; in path order.
using PathDelta = std::map<std::string, std::optional<codec::ManifestEntry>, codec::PathLess>;

// Path to the conflict a stopped edit leaves for `resolve`.
using ClashConflicts = core::ConflictMap;

// One version a refit minted in place of another, in minting order.
struct Rewrite {
  std::optional<codec::ChangeId> change;
  // Only carried onto a rewritten parent; false for a version the edit was aimed at.
  bool re_anchored = false;
  codec::Oid old{};
  codec::Oid new_version{};
  bool operator==(const Rewrite&) const = default;
};

// --- absorb's hunk records ------------------------------------------------------------------

// One hunk of the working change's delta over its parent: the working lines that replace the
// parent's lines [base_start, base_end), owned by the ancestor at chain index `rank`.
struct AbsorbHunk {
  std::vector<std::string> lines;
  std::size_t base_start = 0;
  std::size_t base_end = 0;
  std::size_t rank = 0;
  bool operator==(const AbsorbHunk&) const = default;
};

// Why a hunk stayed in the working change.
enum class StayReason : std::uint8_t { kNoAncestor = 0, kSealed = 1 };

// The hunks of one path: the parent's lines (present once a hunk found an owner), the owned
// hunks in order of position, and one reason per hunk that stayed.
struct AbsorbHunkSet {
  std::optional<std::vector<std::string>> base_lines;
  std::vector<AbsorbHunk> hunks;
  std::vector<StayReason> stays;
  bool operator==(const AbsorbHunkSet&) const = default;
};

// A path whose hunk went into an ancestor, named by its version before the absorb.
struct AbsorbedHunk {
  std::string path;
  codec::Oid into{};
  bool operator==(const AbsorbedHunk&) const = default;
};

struct StayedHunk {
  std::string path;
  StayReason reason = StayReason::kNoAncestor;
  bool operator==(const StayedHunk&) const = default;
};

// --- move's nodes ---------------------------------------------------------------------------

// One version a move or reorder rewrites, as it stands before the edit.
struct MoveNode {
  std::vector<codec::Oid> parents;
  std::string message;
  codec::Oid version{};
  codec::ManifestMap manifest;
  // The unsigned working change: rewritten unsigned, its old version dropped from the graph.
  bool working = false;
};

struct ReorderStep {
  MoveNode node;
  // In terms of the versions before the reorder; the executor translates rewritten ones.
  std::vector<codec::Oid> new_parents;
  codec::ManifestMap new_manifest;
};

// --- the plan: eleven kinds, in this order ----------------------------------------------------

struct ReopenPlan {
  std::string short_form;  // the change's first 4 bytes as 8 letters
  std::vector<codec::Oid> parents;
  codec::ChangeId change{};
  codec::Oid version{};
};

struct SplitPlan {
  std::vector<codec::Oid> parents;  // of the new lower change
  std::string message;              // the lower change's, untrimmed
  std::string rest_message;         // what the working change keeps
  std::vector<std::string> paths;   // moved out, repeats kept
  codec::Oid version{};             // the working version being split
  codec::ManifestMap lower;
  codec::ManifestMap rest;
};

struct SquashPlan {
  std::vector<codec::Oid> parents;  // of the new target
  std::string message;
  // Between the target and the source: the one just below the source first.
  std::vector<codec::Oid> descendants;
  codec::Oid source{};
  codec::Oid target{};
  codec::ManifestMap manifest;  // the target's combined tree
  PathDelta delta;              // the source's own changes
};

struct SquashClashPlan {
  codec::Oid target{};
  ClashConflicts conflicts;
};

struct AbsorbPlan {
  // The working version's first-parent line, newest first: chain[0] is the working version.
  std::vector<codec::Oid> chain;
  std::vector<AbsorbedHunk> absorbed;
  std::vector<StayedHunk> stayed;
  codec::Oid working{};
  std::map<std::string, AbsorbHunkSet, codec::PathLess> hunks;
  std::set<std::size_t> targets;  // chain indices receiving a hunk
  std::size_t start = 1;          // the oldest of them
};

struct AbsorbStayPlan {
  std::vector<StayedHunk> stayed;
};

struct DuplicatePlan {
  std::vector<codec::Oid> parents;  // the insertion point, zero or one
  std::string message;
  codec::Oid source{};
  codec::ManifestMap manifest;
  // Run the visibility gate over `manifest` first (the source is an unsigned draft).
  bool gate = false;
};

struct MovePlan {
  std::vector<MoveNode> nodes;  // parents before children; nodes[0] is the moved change
  codec::Oid source{};
  codec::Oid onto{};
  PathDelta delta;
};

struct ReorderPlan {
  std::vector<ReorderStep> steps;  // parents before children
  codec::Oid moved{};
  codec::Oid before{};
};

struct ReorderClashPlan {
  codec::Oid moved{};
  codec::Oid before{};
  ClashConflicts conflicts;
};

struct MoveClashPlan {
  codec::Oid onto{};
  ClashConflicts conflicts;
};

using RefitPlan =
    std::variant<ReopenPlan, SplitPlan, SquashPlan, SquashClashPlan, AbsorbPlan, AbsorbStayPlan,
                 DuplicatePlan, MovePlan, ReorderPlan, ReorderClashPlan, MoveClashPlan>;

// --- the outcome: seven kinds, in this order ---------------------------------------------------

struct ReopenOutcome {
  codec::Oid version{};
  codec::ChangeId change{};
};

struct SplitOutcome {
  std::vector<std::string> paths;
  codec::Oid lower{};
  std::optional<codec::ChangeId> lower_change;
  codec::Oid working{};
  std::optional<codec::ChangeId> working_change;
};

struct SquashOutcome {
  std::vector<std::string> conflicts;  // empty unless the fold stopped
  std::vector<Rewrite> reanchored;
  std::optional<codec::Oid> target;  // absent when the fold stopped
};

struct AbsorbOutcome {
  std::vector<AbsorbedHunk> absorbed;
  std::vector<StayedHunk> stayed;
  std::vector<Rewrite> reanchored;
};

struct DuplicateOutcome {
  std::optional<codec::ChangeId> change;
  std::optional<codec::Oid> parent;
  codec::Oid source{};
  codec::Oid copy{};
};

struct MoveOutcome {
  std::vector<Rewrite> reanchored;
  std::vector<std::string> conflicts;
  codec::Oid onto{};
  std::optional<codec::Oid> moved;  // absent when the move stopped
};

struct ReorderOutcome {
  std::vector<Rewrite> reanchored;
  std::vector<std::string> conflicts;
  std::optional<codec::Oid> moved;  // the new versions of the swapped pair; absent on a stop
  std::optional<codec::Oid> before;
};

using RefitOutcome = std::variant<ReopenOutcome, SplitOutcome, SquashOutcome, AbsorbOutcome,
                                  DuplicateOutcome, MoveOutcome, ReorderOutcome>;

// --- the node list and the checks before anything is written ----------------------------------

// One version a plan will record and the parents it will carry; a copy names its source.
struct RefitNode {
  enum class Kind : std::uint8_t { kRewrite = 0, kCopy = 1 };
  Kind kind = Kind::kRewrite;
  codec::Oid version{};
  std::vector<codec::Oid> parents;
  bool operator==(const RefitNode&) const = default;
};

std::vector<RefitNode> refit_nodes(const RefitPlan& plan);

// The refusal when a node would be parented on the unsigned working version (none: nothing to
// check); the first offending node in node order, its parents in order, is named.
std::optional<RefitRefusal> check_working_parent(std::span<const RefitNode> nodes,
                                                 const std::optional<codec::Oid>& working_version);

// The entries the visibility gate must see before the plan records them, when the kind has any.
std::optional<codec::ManifestMap> plan_gate_paths(const RefitPlan& plan);

// --- the executor
// ---------------------------------------------------------------------------------

// The working directory follows a move or a reorder, and a reopened version the working copy did
// not show (its files become the working change's); every other kind leaves it as it is.
std::expected<RefitOutcome, CliError> refit_execute(Workspace& workspace, RefitPlan plan,
                                                    const Allowances& allowances);

// The state one refit carries between its steps: the kinds mint into the handle's graph in memory
// (rewrite_version and rewrite_node, refit_primitives.hpp) and stage the tip, then `persist`
// writes the position once and the executor records the operation whatever happens after.
class RefitRun {
 public:
  RefitRun(Workspace& workspace, const Allowances& allowances)
      : workspace_(workspace), allowances_(allowances) {}

  Workspace& workspace() { return workspace_; }
  const Allowances& allowances() const { return allowances_; }

  // The tip the position gets once persisted: `always` sets it even on a primary that keeps none.
  void stage_tip(const std::optional<codec::Oid>& tip, bool always);
  // The cached tree hash is removed once persisted.
  void stage_tree_hash_drop() { drop_tree_hash_ = true; }
  // Makes `version` the finalized base of a fresh working change, in memory: a fresh change id
  // in the slot (or none), `version` staged as the tip in every position, the tree hash dropped.
  void settle_on_version(const codec::Oid& version);

  // The one persist, with the operation it will be recorded as. After it succeeds the staged tip
  // and tree-hash drop are written and, from then on, the operation is recorded on every way out.
  // A failure before it (including this persist's own) leaves the operation unrecorded.
  std::expected<void, CliError> persist(std::string kind_word, std::string detail);
  // A further persist of the same operation (absorb's re-capture does its own).
  std::expected<void, CliError> persist_again();
  bool persisted() const { return persisted_; }
  // An operation recorded without a persist (an absorb where every hunk stayed).
  void record_only(std::string kind_word, std::string detail);
  // Records the operation once, when it is due and not yet recorded; never fails.
  void record_operation();
  // A failure met after the persist, reported once the operation is recorded.
  void note_late_failure(CliError error) {
    if (!late_failure_) late_failure_ = std::move(error);
  }
  std::optional<CliError> take_late_failure() { return std::exchange(late_failure_, {}); }

 private:
  void write_staged_after_persist();

  Workspace& workspace_;
  const Allowances& allowances_;
  struct StagedTip {
    std::optional<codec::Oid> tip;
    bool always = false;
  };
  std::optional<StagedTip> tip_;
  bool drop_tree_hash_ = false;
  bool persisted_ = false;
  bool due_ = false;
  bool recorded_ = false;
  std::string kind_word_;
  std::string detail_;
  std::optional<CliError> late_failure_;
};

// The kinds carried out in refit_squash.cpp and refit_move.cpp. Each mints in memory through the
// run, calls run.persist once, and returns its outcome or the failure; refit_execute has already
// run the node check and the gate, and records the operation after it returns.
std::expected<RefitOutcome, CliError> execute_squash(RefitRun& run, SquashPlan plan);
std::expected<RefitOutcome, CliError> execute_absorb(RefitRun& run, AbsorbPlan plan);
std::expected<RefitOutcome, CliError> execute_absorb_stay(RefitRun& run, AbsorbStayPlan plan);
std::expected<RefitOutcome, CliError> execute_move(RefitRun& run, MovePlan plan);
std::expected<RefitOutcome, CliError> execute_reorder(RefitRun& run, ReorderPlan plan);

// --- the snapshot before a rewrite verb plans ----------------------------------------------------

// Where a rewrite verb stands after capturing the working tree: the working version (when the
// slot holds one) and the operation number `--abort` and `undo` return to.
struct RefitStart {
  std::optional<codec::Oid> working;
  bool recorded = false;  // the snapshot recorded something, as its own operation
  std::uint32_t return_to_op = 0;
};

// Snapshots the working tree into the working change under `description`. When that recorded
// anything, it is recorded as its own operation "snapshot" before the edit, so the number taken
// as the way back is one whose view holds the user's edits. Given the verb's allowances, the
// checks `describe` runs on a capture come first: a snapshot never records what `describe` would
// refuse (content sealed away from its own author among it).
std::expected<RefitStart, CliError> snapshot_before_refit(Workspace& workspace,
                                                          std::string_view verb,
                                                          std::string_view description,
                                                          std::span<const std::string> demote,
                                                          const Allowances* allowances = nullptr);

// With no working change and no edits, that snapshot only re-recorded the tree the position
// stands on: the version made for it is withdrawn (and `start.working` cleared) so that the edit's
// refusal leaves the position as it found it. Anything else is left as it is.
std::expected<void, CliError> withdraw_clean_capture(Workspace& workspace, RefitStart& start,
                                                     const WorkingSlot& slot_before);

// --- test-only fault injection
// ---------------------------------------------------------------------

// The steps a test can make fail; `index` counts the calls of that step within one refit, from 0.
enum class RefitStep : std::uint8_t {
  kRewriteVersion,  // every version minted: rewrites, a split's remainder, a reopened copy, a copy
  kGate,
  kPersist,
  kTipWrite,
  kOpLogWrite,
  kRecapture,
  kTreeMove,
};
// Called before each step; an error it returns is that step's failure. It may also act (move the
// position from a second handle) and return none. An empty hook restores normal running.
using RefitFaultHook = std::function<std::optional<CliError>(RefitStep step, std::size_t index)>;
void set_refit_fault_hook_for_testing(RefitFaultHook hook);
// The executor and the kinds ask before each step.
std::optional<CliError> refit_fault_point(RefitStep step);

}  // namespace varn::work
