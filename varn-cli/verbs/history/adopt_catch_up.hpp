#pragma once
// `varn adopt` without a version: catching the position up to landed main, the version the git
// mirror records for git `main`. Already caught up writes nothing; a position that only lacks
// landed main moves onto it; one with work of its own finalizes its working change and merges
// landed main into its tip. The catch-up is one operation, so `varn undo` steps back before it.
// It decides as the ferry's fold of landed main does (fold_decision), with the same refusals.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/ferry/reconcile_fold.hpp"
#include "varn-work/history/version_compare.hpp"
#include "varn-work/sync/git_mirror_state.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct CatchUpOutcome {
  // From the tip before to the tip after; empty when the tip did not move.
  ContentPathChanges paths;
  // The subject of the described working change finalized under `--seal-wip`.
  std::optional<std::string> subject;
  codec::Oid landed_main{};
  // The merge's per-path report; empty without a merge.
  core::MergeReport report;
  // Nothing moved: already caught up, or the tip ended where it started.
  bool unchanged = false;
};

// Where the catch-up learns landed main. The verb asks the git mirror's state; a test names one.
using LandedMainLookup = std::function<std::optional<codec::Oid>(const Workspace&)>;

std::expected<CatchUpOutcome, CliError> adopt_catch_up(
    Workspace& workspace, bool seal_wip,
    const LandedMainLookup& landed_main = load_git_mirror_state);

// What the verb entry hands to the body of `varn adopt`.
struct AdoptRequest {
  std::optional<std::string> version;  // `varn adopt <version-id>`
  bool discard_wip = false;
  bool seal_wip = false;
};

// The body of `varn adopt`: with a version id, the settle onto it; without, the catch-up; either
// way the report the user reads (each line ends with a line feed).
std::expected<std::string, CliError> adopt_verb(
    Workspace& workspace, const AdoptRequest& request,
    const LandedMainLookup& landed_main = load_git_mirror_state);

}  // namespace varn::cli
