#pragma once
// The sub-commands of `varn bisect`, over an opened repository handle. Each answers the text
// the verb prints, or the refusal; the session they work on is the position's `bisect` file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-work/workspace/bisect_state.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

// Opens a session at the working version; the working tree does not move.
std::expected<std::string, CliError> bisect_start(Workspace& workspace);
// Marks the change the selector names, or without one the change checked out, and takes the
// search to its next step.
std::expected<std::string, CliError> bisect_mark(Workspace& workspace, Verdict verdict,
                                                 const std::optional<std::string>& selector);
// Ends the session and brings back the tree it started from.
std::expected<std::string, CliError> bisect_reset(Workspace& workspace);
// Renames the session's two verdicts.
std::expected<std::string, CliError> set_bisect_terms(Workspace& workspace,
                                                      std::string_view good_word,
                                                      std::string_view bad_word);
// The session's bounds, skips and checked-out change, or the no-session line.
std::string render_bisect_status(const Workspace& workspace);
// The session as a replayable transcript.
std::expected<std::string, CliError> bisect_log(const Workspace& workspace);

}  // namespace varn::cli
