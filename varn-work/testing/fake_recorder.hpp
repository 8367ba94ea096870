#pragma once
// Test helper: a stand-in for the recording core that seals every file of a capture at its
// visibility, adds the version over the working change's parents (or the base) and points the
// working-change slot at it. It remembers how it was called.

#include <optional>
#include <string>
#include <vector>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work::testing {

struct FakeRecorder {
  int calls = 0;
  std::optional<codec::Oid> base;
  std::string description;
  std::vector<std::string> paths;

  WorkingRecorder recorder() {
    return [this](Workspace& workspace, const TreeCapture& capture,
                  const std::optional<codec::Oid>& given_base,
                  std::string_view given_description) -> std::expected<codec::Oid, CliError> {
      ++calls;
      base = given_base;
      description = std::string(given_description);
      paths.clear();
      auto read = capture_to_working_entries(capture);
      if (!read) return std::unexpected(read.error());
      core::Engine& engine = workspace.engine;
      codec::ManifestMap tree;
      for (const capture::WorkingEntry& entry : read->entries) {
        paths.push_back(entry.path);
        const codec::Oid address =
            core::seal_and_store(engine, entry.bytes, entry.visibility).value();
        tree.emplace(entry.path, codec::ManifestEntry{address, entry.visibility});
      }
      std::vector<codec::Oid> parents;
      if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
        parents = engine.graph_parents(workspace.working_slot.version);
      } else if (given_base) {
        parents = {*given_base};
      }
      const codec::Oid id =
          core::add_version_default(engine, {parents, std::string(given_description), tree})
              .value();
      workspace.working_slot = WorkingSlot::working(id);
      return id;
    };
  }
};

}  // namespace varn::work::testing
