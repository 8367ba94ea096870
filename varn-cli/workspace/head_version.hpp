#pragma once
// The change the working view stands on.

#include <optional>

#include "varn-codec/ids.hpp"

namespace varn::cli {

struct Workspace;

// The pinned version (the position's `tip`) when the view pins one; else, given the recorded working version, its first
// parent (none for a root); else the first entry of the graph's own head list; none when the
// graph has no head.
std::optional<codec::Oid> resolve_head_version(const Workspace& workspace,
                                               const std::optional<codec::Oid>& working_version);

}  // namespace varn::cli
