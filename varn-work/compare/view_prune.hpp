#pragma once
// Taking paths outside the view off disk: after a view is narrowed, the wider view's files stay
// on disk until pruned. A pruned path is still in history, so pruning loses nothing, unless the
// file holds an edit no change records: then nothing at all is pruned.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

enum class PruneMode : std::uint8_t {
  kRemove,     // `view --prune`: remove the leftovers
  kCheckOnly,  // the signing gates: refuse as a prune would, and write nothing
};

// The leftovers are the paths of the version the working copy shows that lie outside the view
// and still exist on disk. Refuses whole, naming every leftover that holds an edit no change
// records; otherwise answers the leftovers, removed (with the directories that leaves empty)
// unless only checking. A removal failure stops the pruning; what was removed stays removed.
std::expected<std::vector<std::string>, CliError> prune_outside_view(Workspace& workspace,
                                                                     PruneMode mode);

}  // namespace varn::work
