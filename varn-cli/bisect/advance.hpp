#pragma once
// The step after a bisect mark: narrow, save the session, bring the change to test (or the first
// bad one) into the working tree, and record the operation.

#include <expected>
#include <string>
#include <string_view>

#include "varn-cli/bisect/narrow.hpp"
#include "varn-cli/bisect/state.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli {

// The canonical word of a verdict: "good", "bad" or "skip", never a renamed term.
std::string_view verdict_word(Verdict verdict);

// The operation description of a mark: "{verdict} {short id}", with the canonical word.
std::string bisect_mark_description(Verdict verdict, const codec::Oid& id);

// `state` already carries the new mark. With both bounds marked: the move guard (bisect text),
// the narrowing, then the session saved with its new `checked_out` and the working tree moved to
// it; otherwise the session is saved with nothing checked out and Recorded answered. Either way
// the operation is recorded under "bisect" with the description. A refusal of the guard or of
// the narrowing writes nothing. On success `state` is what was saved.
std::expected<BisectStep, CliError> advance_bisect(Workspace& workspace, BisectState& state,
                                                   std::string_view description);

}  // namespace varn::cli
