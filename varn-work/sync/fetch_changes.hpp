#pragma once
// `fetch`: the passes of a pull and nothing after them. What arrived is reported with what
// integrating it would take, read off the head partition `converge` executes; the working tree
// and the working change are never touched, so it is safe on a dirty tree and on a locked one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/position/fold_heads.hpp"
#include "varn-work/sync/fetch_passes.hpp"

namespace varn::work {

struct Workspace;

// `--deepen <n>|all` as a number of generations past the frontier; "all" is kDeepenAll.
std::expected<std::uint32_t, CliError> parse_deepen_value(std::string_view text);

// What `converge` would do to `heads` heads split as the partition says, as the line a fetch
// closes with.
std::string integration_line(std::size_t heads, const HeadPartition& partition);
// One line per head of another history the partition leaves standing, naming it and the merge
// that would take it in; empty when there is none.
std::string unrelated_heads_lines(const HeadPartition& partition);

struct FetchOutcome {
  core::MergeReport verdicts;
  // The human text; under porcelain and JSON what follows the rows went to standard error.
  std::string text;
  // Objects the versions this position holds name and it still lacks after every pass, besides
  // those a held burn request says were burned: a fetch that leaves any is no success.
  std::size_t missing = 0;
};

// The passes (with `deepen`, one bounded pass past the frontier first, declaring no history),
// the report, the operation record and, when custody is locked, the note saying nothing opened.
std::expected<FetchOutcome, CliError> fetch_changes(Workspace& workspace, std::string_view url,
                                                    std::optional<std::uint32_t> deepen,
                                                    OutputMode mode, const SyncHost& host);
std::expected<FetchOutcome, CliError> fetch_changes(Workspace& workspace, std::string_view url,
                                                    std::optional<std::uint32_t> deepen,
                                                    OutputMode mode, const SyncHost& host,
                                                    const FetchCalls& calls);

}  // namespace varn::work
