#pragma once
// What the history verbs ask of a position's versions: which ones are still live (neither
// abandoned nor superseded by a later version of the same change) and which changes have more
// than one live version.

#include <map>
#include <set>
#include <span>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

struct PartitionContext {
  std::set<codec::Oid> abandoned;
  // Versions that a later version of the same change names among its predecessors.
  std::set<codec::Oid> superseded;
  std::map<codec::Oid, codec::ChangeId> change_of;
  // Each change's versions that are neither abandoned nor superseded, ancestors first. A version
  // without a change id is in no list.
  std::map<codec::ChangeId, std::vector<codec::Oid>> live_versions;
  // Changes with two or more live versions.
  std::set<codec::ChangeId> divergent;
  std::set<codec::Oid> held_out;
  // Every version the graph held when the context was built.
  std::set<codec::Oid> known;

  bool is_live(const codec::Oid& id) const {
    return !abandoned.contains(id) && !superseded.contains(id);
  }
};

// Reads the change graph (its guard applies).
PartitionContext head_partition_context(const Engine& engine, const std::set<codec::Oid>& abandoned,
                                        std::span<const codec::Oid> held_out);

}  // namespace varn::core
