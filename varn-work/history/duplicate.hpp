#pragma once
// `duplicate`: copying a version as a fresh, independent change (new change id, no predecessor
// link) placed after `--after`, else on the position's anchor, never on the working change.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

struct Workspace;

// Refuses a working tree holding edits no change records before any selector is read, then
// plans the copy and hands it to the executor; returns what the executor recorded.
std::expected<DuplicateOutcome, CliError> duplicate_change(Workspace& workspace,
                                                           std::string_view source,
                                                           const std::optional<std::string>& after,
                                                           const Allowances& allowances);

// "duplicate {source} as {copy}", then " (on {parent})" when the copy has one; no line feed.
std::string duplicate_report_text(const DuplicateOutcome& outcome);

}  // namespace varn::work
