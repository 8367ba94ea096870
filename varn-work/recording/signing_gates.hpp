#pragma once
// The checks that guard what a signature makes permanent, run for the change about to be named
// or signed, before anything is recorded or signed: the mis-seal gate (no secret-shaped name
// sealed Internal by fallthrough, no holder list that locks the author out), the view-pruning
// check (no path outside the view may hold edits no change records) and the publish gate. They
// run in that order, each refusing before the next runs, and write nothing.

#include <expected>
#include <string>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {

struct Workspace;

// With `no_snapshot` the tree judged is the working change's recorded version (nothing to judge
// without one; refused when the graph lacks it), otherwise the files of the capture (none without
// one; the pruning check still runs). Answers the publish gate's consented paths, which the
// recording may re-seal more readably.
std::expected<std::vector<std::string>, CliError> check_signing_gates(Workspace& workspace,
                                                                      const TreeCapture* capture,
                                                                      const Allowances& allowances,
                                                                      bool no_snapshot);

}  // namespace varn::work
