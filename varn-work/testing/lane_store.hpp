#pragma once
// Test helper: registering lanes over a test repository's store, owned by this session, by
// another one, or by none.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work::testing {

enum class LaneOwner { kThisSession, kOther, kNone };

inline void register_lane(const ScratchDir& dir, const Workspace& workspace, std::string_view id,
                          LaneOwner owner, bool landed = false) {
  EXPECT_TRUE(core::write_lane_entry(workspace.layout, id, dir.path() / "lanes" / id, std::nullopt,
                                     false, 1));
  const std::filesystem::path entry = std::filesystem::path(".varn/lanes") / id;
  if (owner == LaneOwner::kThisSession) dir.write(entry / "owner", session_id());
  if (owner == LaneOwner::kOther) dir.write(entry / "owner", "agent-elsewhere");
  if (landed) dir.write(entry / "landed");
}

}  // namespace varn::work::testing
