#pragma once
// The last pass of every ferry run: the review branches `refs/heads/review/<lane id or dock>` that
// carry provisional commits of unfinalized working changes. Each run drops the records (and
// branches) whose lane is gone or whose change is no longer the position's working change; with
// `--with-wip` it then projects the working change itself as a new review round.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/ferry/binding.hpp"
#include "varn-work/ferry/ferry_run.hpp"
#include "varn-work/sync/git_mirror_state.hpp"

namespace varn::work {

struct Workspace;

// Reaps the `wip` list, then with `with_wip` captures the working tree and projects the working
// change onto its review branch, setting the report's closing line. `git_main` is the mirror
// state's recorded `main`, whose tree conflicted paths keep. The list is saved unless a step
// before the save fails.
std::expected<void, CliError> review_pass(Workspace& workspace, GitMirror& mirror, bool with_wip,
                                          const std::optional<std::string>& git_main,
                                          FerryReport& report);

// Whether the record stays. A record of another live lane, or of the primary seen from a lane,
// stays; so does one of this position (`lane_id` empty on the primary) whose change is still the
// working change on disk. Any other loses its review branch, with a note saying why; a branch
// that no longer names the record's commit is someone else's and is left, and the note says so.
// A record whose fields are not what a review writes is dropped without touching any branch.
bool reap_review_record(std::string_view lane_id, const Workspace& workspace,
                        const GitMirror& mirror, FerryReport& report, const WipRecord& record);

}  // namespace varn::work
