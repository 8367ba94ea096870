#pragma once
// The two steps around a ferry run's projection: a lane may not put its unlanded line on the
// shared git `main`, and after the passes git `main` follows the version the primary is settled
// on.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/ferry/binding.hpp"

namespace varn::work {

struct Workspace;

// Why this pass may not project from a lane, naming the versions it would put on `main`; none
// outside a lane, with `skip`, or when there is nothing to project.
std::optional<std::string> lane_projection_refusal(const Workspace& workspace,
                                                   const GitMirror& mirror, bool skip, bool folded);

// Exports the heads as `refs/varn/heads/*` and moves git `main` to the primary's settled
// version's commit, or says in a note why it stayed.
std::expected<void, CliError> update_git_main(const Workspace& workspace, GitMirror& mirror,
                                              std::vector<std::string>& notes);

}  // namespace varn::work
