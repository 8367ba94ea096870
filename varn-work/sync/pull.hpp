#pragma once
// `pull`: capture the working tree, take in what the host holds that this position lacks, fold the
// heads onto one line and write what this identity may read; and the message a pull, merge or
// converge prints when a working change in progress keeps the heads apart. A locked custody only
// files what arrives and says so.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/signing_hazard.hpp"
#include "varn-work/sync/fetch_passes.hpp"
#include "varn-work/sync/ingest_fetched.hpp"

namespace varn::work {

struct Workspace;

struct PullOptions {
  // No bound for `pull`; `clone` passes its depth.
  DepthBound bound{};
  bool no_surface = false;
  // Declare no history in any request: the host sends everything it would serve.
  bool assume_nothing = false;
  OutputMode mode = OutputMode::kHuman;
};

struct PullOutcome {
  // One row per path, in path order.
  core::MergeReport verdicts;
  // What human mode prints.
  std::string text;
  // Objects the versions this position holds name and it still lacks after every pass, besides
  // those a held burn request says were burned: a pull that leaves any is no success, whatever
  // else it did.
  std::size_t missing = 0;
};

// Writes the tree the pull recorded onto disk and answers the surface report human mode appends
// (the empty text in the other modes). Surfacing belongs to the command line, which hands it in.
using PullSurface = std::function<std::expected<std::string, CliError>(Workspace&, OutputMode)>;

std::expected<PullOutcome, CliError> pull_changes(Workspace& workspace, const std::string& url,
                                                  const SyncHost& host, const PullOptions& options,
                                                  const PullSurface& surface);
// The same with the host's reads handed in.
std::expected<PullOutcome, CliError> pull_changes(Workspace& workspace, const std::string& url,
                                                  const SyncHost& host, const PullOptions& options,
                                                  const PullSurface& surface,
                                                  const FetchCalls& calls);

// Whether the disk shows less than the version the position stands on: paths recorded as never
// written or still showing pre-pull bytes, or a readable file of that version missing on disk.
bool disk_behind_position(Workspace& workspace);

// The line under a report's rows when some paths need resolving: "  {} path(s) need resolution —
// …"; empty when none does.
std::string resolution_count_line(const core::MergeReport& verdicts);

inline constexpr std::string_view kRerunPull = "re-run `varn pull`";
inline constexpr std::string_view kRerunConverge = "re-run `varn converge`";

// The deferral on the working change `working`, with the advice against signing content git's
// `main` already landed when the mirror shows some. `rerun` names what to run once it is
// finalized. The working change's diff failing is returned.
std::expected<std::string, CliError> deferral_message(Workspace& workspace, std::string_view rerun,
                                                      const codec::Oid& working);
// The text itself, from the advice's input (none: no advice) and whether a remote is named.
std::string deferral_text(const codec::Oid& working, std::string_view rerun,
                          const std::optional<LandedContent>& landed, bool has_remote);

}  // namespace varn::work
