#pragma once
// Read-only probes of the git checkout that may share the working tree and of the mirror: what
// landed through git that the position or the mirror has not seen. None writes anything; every
// failure inside them means there is nothing to report.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

// The position's tip, when it is a sealed line no pull request carries that git `main` already
// holds (or that a `new` other than the land flow's finalize recorded as landed main itself).
std::optional<codec::Oid> landed_tip_without_pr(const Workspace& workspace);

// The operation numbers (n - 1, n) when the version's change was already a head in the view just
// before the newest `new` operation n that captured the version.
std::optional<std::pair<std::uint32_t, std::uint32_t>> head_before_new_op(
    const Workspace& workspace, const codec::Oid& version);

}  // namespace varn::work
