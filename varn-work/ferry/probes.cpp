#include "varn-work/ferry/probes.hpp"

#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::optional<codec::Oid> landed_tip_without_pr(const Workspace& /*workspace*/) {
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> head_before_new_op(
    const Workspace& /*workspace*/, const codec::Oid& /*version*/) {
  return std::nullopt;
}

}  // namespace varn::work
