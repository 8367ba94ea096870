#pragma once
// Folding the position onto landed main, the version the git mirror's `main` maps to: caught up
// (fast-forwarded, unsigned) when the position holds nothing of its own beyond landed content,
// merged when it holds signed or described work, refused when a merge would sign un-described
// work or a catch-up would pass over live local edits. `adopt`'s catch-up makes the same decisions
// with the same texts through fold_decision and catch_up_refusal_text.

#include <cstdint>
#include <expected>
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

// What the fold learned about the position before it decides.
struct FoldInputs {
  // The working change's version, when it still holds work of its own once the working tree was
  // recorded into it (it was not dropped as landed or tip content).
  std::optional<codec::Oid> own_work;
  // The position's own line tip, as the caller resolved it.
  std::optional<codec::Oid> tip;
  // The tip is given and strictly behind landed main.
  bool behind = false;
  // The working change holds work of its own and is described.
  bool described = false;
  // Only with own work on a tip behind landed main: the working change's paths whose content
  // matches neither landed main nor the tip.
  std::optional<std::vector<std::string>> foreign_paths;
};

struct FoldDecision {
  enum class Kind : std::uint8_t { kCatchUp, kMerge, kRefuse };
  Kind kind = Kind::kCatchUp;
  // kMerge: the version merged with landed main (the working change or the tip).
  codec::Oid target{};
  // kRefuse: the live paths that stop a catch-up; none for the un-described merge parent.
  std::optional<std::vector<std::string>> foreign_paths;
  bool operator==(const FoldDecision&) const = default;
};

FoldDecision fold_decision(const FoldInputs& inputs);

// The paths, one per line, each indented by four spaces.
std::string write_indented_paths(std::span<const std::string> paths);
// The catch-up refusal over the live paths, or with none the refusal to make an un-described
// working change a merge parent.
std::string catch_up_refusal_text(const std::optional<std::vector<std::string>>& foreign_paths);
// That text as the error, code "foreign_paths" with paths and "undescribed_parent" without.
CliError catch_up_refusal(const std::optional<std::vector<std::string>>& foreign_paths);

// The refusal when landed main is neither in this position's graph nor in the shared store's.
CliError landed_main_missing(const codec::Oid& landed);
// The refusal when the working change cannot be compared with landed main.
CliError landed_comparison_failed(const codec::Oid& working, const codec::Oid& landed);

// Makes the version known to this position's handle: when the graph lacks it, it is taken in with
// its history from the shared store's graph; a lane also takes in the store's keys it may hold.
// Answers whether the graph holds the version now.
std::expected<bool, CliError> adopt_lane_state(Workspace& workspace, const codec::Oid& version);

// With `seal_wip`, nothing. Otherwise the refusal (code "seal_wip") to finalize the described
// working change `version` for the verb text, with a note on the deletions it records, which
// `--seal-wip` would sign too.
std::expected<void, CliError> seal_wip_deletion_check(Workspace& workspace, bool seal_wip,
                                                      std::string_view verb,
                                                      const codec::Oid& version);

// What a fold left: the per-path outcome of its merge (empty for a catch-up or when nothing was
// folded) and the subject of the working change `--seal-wip` signed.
struct FoldResult {
  core::MergeReport verdicts;
  std::optional<std::string> sealed;
};

// The ferry's fold of the working position onto `landed` (nothing without it), with `tip` the
// version the position was settled on and `message` the description of a merge version. The
// working tree's edits are recorded into the working change first, so a refusal leaves them
// captured.
std::expected<FoldResult, CliError> ferry_fold_working_change(
    Workspace& workspace, const std::optional<codec::Oid>& landed,
    const std::optional<codec::Oid>& tip, std::string_view message, bool seal_wip);

// Carries out a decision; `own_work` is the working change holding work of its own, if any.
std::expected<FoldResult, CliError> reconcile_fold(Workspace& workspace,
                                                   const FoldDecision& decision,
                                                   const codec::Oid& landed,
                                                   const std::optional<codec::Oid>& own_work,
                                                   std::string_view message, bool seal_wip);

// Writes `target` over the working tree, leaving the tree the position showed; the tip follows it
// (in a lane, a position that keeps a tip, or where it is not the first head), the cached tree
// hash goes and the position is persisted. A tip that cannot be written is the error.
std::expected<void, CliError> fast_forward_to(Workspace& workspace, const codec::Oid& target);

// Records a merge version of `a` and `b` under the message, signs it, starts a fresh working
// change on it and writes it over the working tree; nothing when the two are one. Answers the
// merge's per-path report.
std::expected<core::MergeReport, CliError> merge_into_working(Workspace& workspace,
                                                              const codec::Oid& a,
                                                              const codec::Oid& b,
                                                              std::string_view message);

}  // namespace varn::work
