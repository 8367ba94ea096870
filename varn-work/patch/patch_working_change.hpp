#pragma once
// apply-patch records the patch as the working change, under the patch's message. Whatever the
// working change already holds of the user's own (a description, recorded edits, edits on disk
// no change records) would be taken over by that capture and mixed into the stranger's change,
// so a run finds it first and refuses, saying to finalize it as a change of its own.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

struct WorkingChangeWork {
  // The working change's own description (its first line), when it has one.
  std::optional<std::string> description;
  // The paths its recorded version changes over its first parent, in path order.
  std::vector<std::string> recorded;
  // The paths on disk it does not record as they stand (see working_copy_edits).
  std::vector<std::string> uncaptured;

  bool recorded_work() const { return description || !recorded.empty(); }
};

// The description and the recorded paths of the working change; nothing is read from disk.
WorkingChangeWork working_change_work(const Workspace& workspace);

// The paths whose disk content differs from the version the working copy shows, added files and
// both paths of a move included, in path order. Walks the working tree; writes nothing.
std::expected<std::vector<std::string>, CliError> working_copy_edits(Workspace& workspace);

// The refusal of a run of the patch `file` (as typed) over that work; code "error".
CliError working_change_refusal(std::string_view file, const WorkingChangeWork& work);

}  // namespace varn::work
