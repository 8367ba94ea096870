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

// Which versions are live and which changes diverge: what telling one version or one change
// apart needs, found without building a node.
struct Liveness {
  std::set<codec::Oid> abandoned;
  // Versions that a later version of the same change names among its predecessors.
  std::set<codec::Oid> superseded;
  // Changes with two or more live versions.
  std::set<codec::ChangeId> divergent;

  bool is_live(const codec::Oid& id) const {
    return !abandoned.contains(id) && !superseded.contains(id);
  }
};

// Liveness, and every version listed by change: what a pass over the whole history needs.
struct PartitionContext : Liveness {
  std::map<codec::Oid, codec::ChangeId> change_of;
  // Each change's versions that are neither abandoned nor superseded, ancestors first. A version
  // without a change id is in no list.
  std::map<codec::ChangeId, std::vector<codec::Oid>> live_versions;
  std::set<codec::Oid> held_out;
  // Every version the graph held when the context was built.
  std::set<codec::Oid> known;
};

// Both read the change graph (its guard applies).
Liveness version_liveness(const Engine& engine, const std::set<codec::Oid>& abandoned);
PartitionContext head_partition_context(const Engine& engine, const std::set<codec::Oid>& abandoned,
                                        std::span<const codec::Oid> held_out);

}  // namespace varn::core
