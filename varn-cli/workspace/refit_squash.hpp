#pragma once
// The refit kinds that fold work into earlier changes and rebuild the single-parent line above
// them: a squash folds the working change into an ancestor, an absorb spreads its hunks over the
// ancestors that last touched their lines. The kinds themselves are entered through
// refit_execute (refit.hpp); this header holds what they share with their planners.

#include <cstddef>
#include <optional>
#include <string>

#include "varn-cli/workspace/refit.hpp"
#include "varn-codec/wire.hpp"

namespace varn::cli {

// The path's text in a version being rebuilt with every hunk of the set owned at `min_rank` or
// deeper (the owner gets its hunk, every change between it and the working change carries it).
// None when no hunk qualifies, when a hunk's base lines cannot be found consecutively in the
// target, or when two placements overlap: the version keeps its entry for the path then.
std::optional<std::string> apply_hunks_at(const AbsorbHunkSet& set, std::size_t min_rank,
                                          codec::ByteView target);

}  // namespace varn::cli
