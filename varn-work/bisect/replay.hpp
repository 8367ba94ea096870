#pragma once
// `varn bisect replay`: a session rebuilt from a transcript, whole or not at all. Every check
// comes before anything is written, so a refused replay leaves no session and an untouched tree.

#include <cstdint>
#include <expected>
#include <span>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/bisect/narrow.hpp"
#include "varn-work/bisect/transcript.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// The number of mark lines, repeated ids included.
std::uint64_t bisect_mark_count(std::span<const BisectDirective> directives);

// Refused while a session is open, over uncaptured edits, when a named change is not in the
// change graph (every such id listed once, at its first line), or with nothing recorded; then the
// session the directives describe, started from the working version, goes through the same step
// as a mark.
std::expected<BisectStep, CliError> bisect_replay(Workspace& workspace,
                                                  std::span<const BisectDirective> directives);

}  // namespace varn::work
