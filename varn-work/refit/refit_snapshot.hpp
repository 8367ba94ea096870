#pragma once
// The visibility checks a history edit runs over the tree it is about to record, before it
// records anything.

#include <expected>
#include <string>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"

namespace varn::work {

struct Workspace;

// The mis-seal gate, then the publish gate, over the entries of `manifest` that are new or hold
// another object than the version the position stands on, each judged at the visibility its
// object was sealed under. Answers the publish gate's consented paths; writes nothing.
std::expected<std::vector<std::string>, CliError> snapshot_for_refit(
    const Workspace& workspace, const codec::ManifestMap& manifest, const Allowances& allowances);

}  // namespace varn::work
