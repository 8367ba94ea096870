#pragma once
// Test helper: a repository of the identity "me" with its handle open at the clock 1000, and
// versions built from text sealed in its store.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work::testing {

struct SealedRepo {
  ScratchDir dir;
  Workspace handle;

  SealedRepo() {
    dir.make_repo();
    dir.write(".varn/identity", "me");
    auto opened = open_workspace(dir.path(), 1000, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) handle = std::move(*opened);
  }
  codec::Oid seal(std::string_view text,
                  codec::Visibility visibility = codec::Visibility::internal()) {
    return core::seal_and_store(handle.engine, codec::as_bytes(text), visibility).value();
  }
  // Each path takes the visibility its object records.
  codec::Oid version(const std::vector<std::pair<std::string, codec::Oid>>& entries,
                     std::vector<codec::Oid> parents = {},
                     std::vector<codec::RenamePair> moves = {}, std::string message = "v") {
    codec::ManifestMap tree;
    for (const auto& [path, address] : entries) {
      const auto recorded = handle.engine.object_visibility_of(address);
      tree.emplace(path,
                   codec::ManifestEntry{address, recorded.value_or(codec::Visibility::internal())});
    }
    std::optional<codec::ChangeId> change;
    return core::add_version(handle.engine, {std::move(parents), std::move(message), tree}, change,
                             {}, std::move(moves))
        .value();
  }
};

}  // namespace varn::work::testing
