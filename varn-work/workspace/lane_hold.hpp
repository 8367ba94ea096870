#pragma once
// Sealing a lane's hold: a lane carries only the keys its position is entitled to. The first
// open of a lane whose own `keyring` does not exist yet takes the shared store's keys it may
// hold, takes the files it may no longer read off its disk, and persists, which writes that
// keyring; nothing else runs it.

#include <expected>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Whether this open of the handle must seal its lane's hold: a lane without its own keyring,
// opened with custody open and both parts of the engine.
bool lane_hold_unsealed(const Workspace& workspace);

// The paths of the version's manifest whose object the store holds and the lane's hold may not
// read; empty for a version the graph does not hold.
std::vector<std::string> manifest_paths_for_lane(const Workspace& workspace,
                                                 const codec::Oid& version);

// Seals the hold; refused, with nothing written, while a path that would become unreadable holds
// bytes on disk that differ from the version the working copy shows.
std::expected<void, CliError> seal_lane_hold(Workspace& workspace);

}  // namespace varn::work
