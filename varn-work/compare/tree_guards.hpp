#pragma once
// The guards in front of every operation that rewrites the working tree to show another version.
// The move guard refuses while files hold edits no change records, naming them; the snapshot
// before a move records such edits into the working change instead, so the move cannot lose them
// and an operation-log restore brings them back.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {

struct Workspace;

// What the caller of the move guard asks for; any value above 2 skips the check as 1 does.
enum class MoveGuardMode : std::uint8_t {
  kCheck = 0,        // refuse with the ordinary text
  kSkip = 1,         // the caller was told to discard the edits
  kCheckBisect = 2,  // refuse with the bisect text
  kAdopt = 3,        // skips the check
};

// Each path whose disk content differs from the version the working copy shows, as compared.
std::expected<std::vector<ChangeRow>, CliError> working_copy_rows(Workspace& workspace);

// The paths whose disk content differs from the version the working copy shows (moved, moved
// with edits, modified, removed), in path order. A file that exists only on disk is not listed:
// nothing is lost by moving over it.
std::expected<std::vector<std::string>, CliError> uncaptured_edit_paths(Workspace& workspace);

// Nothing when the move may go ahead; otherwise the refusal naming the first ten paths and how
// many more, code "error". Writes nothing but the comparison's stat cache.
std::expected<void, CliError> working_tree_move_guard(Workspace& workspace, MoveGuardMode mode);

// Examines the working tree against the position before a verb moves it: the working version
// when the working-change slot holds one; otherwise the tree captured in memory against the
// position's base, answering the id a version of that capture would get when it differs from the
// base and none when it shows the base. Nothing is recorded or written; only a capture failure
// is returned.
std::expected<std::optional<codec::Oid>, CliError> check_move_working_tree(Workspace& workspace);

// The ordinary refusal text for the paths.
std::string move_refusal_text(std::span<const std::string> paths);

// Records a capture of the working tree as the working change's new version over the base, under
// the description, persisting the position; answers the new version id. The recording core's
// `record_working_change`, with no demotion allowed.
using WorkingRecorder = std::function<std::expected<codec::Oid, CliError>(
    Workspace&, const TreeCapture&, const std::optional<codec::Oid>& base,
    std::string_view description)>;

struct MoveSnapshot {
  enum class Kind : std::uint8_t {
    kInProgress,  // a working change is recorded: `version` is it, nothing was captured
    kSkipped,     // nothing recorded: the disk shows the base, or the base's files are not here
    kRecorded,    // `version` is the working change's new version, `capture` what it recorded
  };
  Kind kind = Kind::kSkipped;
  codec::Oid version{};
  TreeCapture capture;
};

// Records the working tree's uncaptured edits into the working change before another tree is
// brought in; a capture or recording failure is returned.
std::expected<MoveSnapshot, CliError> snapshot_before_move(Workspace& workspace,
                                                           const WorkingRecorder& record);

}  // namespace varn::work
