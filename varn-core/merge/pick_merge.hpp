#pragma once
// What applying one recorded version onto another does to the files: the change the picked
// version made relative to its first parent, merged three ways into the target's tree, as it is
// (`cherry-pick`) or inverted (`revert`). It adds no version and seals nothing: it answers the new
// bytes or a deletion per changed path for the caller to write into the working change, or the
// conflicts for the caller to stop on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

struct PickResult {
  // Changed paths left out because this identity could not open their content, in the order met.
  std::vector<std::string> unreadable;
  MergeReport report;
  bool conflicted = false;
  // Set only when conflicted.
  ConflictMap conflicts;
  // Set only when not conflicted: the new bytes of each changed path, or none for a deletion.
  std::map<std::string, std::optional<codec::Bytes>, codec::PathLess> changes;
};

// Merges the picked version's own change (inverted when `revert`) into the target's tree. Only the
// paths that change touched are read. With the record of a stopped pick, its conflicted paths are
// not merged again: one whose resolution the target still holds is settled, any other is raised
// again. Conflicts also go into the position's conflict record. Keys whose embargo has lifted by
// `now` are released first.
PickResult integrate_versions(Engine& engine, const codec::Oid& target, const codec::Oid& picked,
                              bool revert, const InProgressOp* stopped, std::uint64_t now);

}  // namespace varn::core
