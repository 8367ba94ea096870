#pragma once
// `edit`: reopening a finalized tip change as the working change, so that the next finalize
// records an amended version superseding it. The wrapper gathers what the planner judges from the
// working tree and the change graph; the refit executor carries the plan out.

#include <expected>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct ReopenReport {
  codec::Oid version{};  // the finalized version the amended one will supersede
  codec::ChangeId change{};
};

// Plans the reopening of the one change whose letters begin with the prefix (compared byte for
// byte) and carries it out; a refusal or the executor's failure is returned, nothing is written
// before the executor runs.
std::expected<ReopenReport, CliError> reopen_change(Workspace& workspace, std::string_view prefix);

// reopen_change, then the two lines telling what was reopened and how to finish or walk it back.
VerbResult edit_change(Workspace& workspace, std::string_view prefix);

}  // namespace varn::cli
