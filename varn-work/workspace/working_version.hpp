#pragma once
// The version the working copy shows.

#include <expected>
#include <optional>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// The first that applies: the change an active bisect session has checked out, the recorded
// working change, the handle's tip, the change graph's first head; none when the graph has no
// head.
std::optional<codec::Oid> working_version(const Workspace& workspace);

// The same without the bisect session: the recorded working change, else the tip, else the first
// head; what a pick lands on and what `surface` writes.
std::optional<codec::Oid> slot_tip_or_first_head(const Workspace& workspace);

// Whether the working tree, captured now, differs from the tree of the version (with none, from
// the empty tree: any file it would capture is an edit).
std::expected<bool, CliError> has_uncaptured_edits(Workspace& workspace,
                                                   const std::optional<codec::Oid>& version);

}  // namespace varn::work
