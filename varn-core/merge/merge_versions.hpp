#pragma once
// The tree merge turned into versions of the change graph: a merge version with both sides as
// parents, and the carrying of this identity's own line of versions onto another version one at a
// time. Nothing here persists: the graph and the position's conflict record change in memory and
// the caller decides whether to keep them.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/merge/tree_merge.hpp"

namespace varn::core {

struct MergedVersion {
  codec::Oid id;
  MergeReport report;
};

// Theirs merged into ours over their nearest shared version, worked out but not yet recorded:
// nothing is sealed, added or changed until record_merge.
struct MergePlan {
  codec::Oid ours;
  codec::Oid theirs;
  MergeResult result;
};

MergePlan plan_merge(Engine& engine, const codec::Oid& ours, const codec::Oid& theirs,
                     std::uint64_t now);

// Seals the plan's texts and adds the merge version (parents ours then theirs). Conflicts go into
// the position's conflict record and the version is added all the same: a conflicting path keeps
// our entry, or stays absent where we deleted it. A plan with unresolved paths is refused (a
// Backend error naming them) and nothing changes: its merged tree would carry our entry over a
// change of theirs nobody here could read.
codec::CodecResult<MergedVersion> record_merge(Engine& engine, MergePlan plan,
                                               std::string_view description);

// plan_merge, then record_merge.
codec::CodecResult<MergedVersion> merge_into_version(Engine& engine, const codec::Oid& ours,
                                                     const codec::Oid& theirs,
                                                     std::string_view description,
                                                     std::uint64_t now);

struct CarryOutcome {
  // New versions were added on top of the target; the carried head left the head list.
  struct Carried {
    codec::Oid tip;
    std::vector<codec::Oid> ids;  // oldest first
    MergeReport report;
  };
  // A path conflicts: the conflicts are in the position's record and no version was added.
  struct Stopped {
    MergeReport report;
  };
  // No identity, or a version of the line this identity did not author: merge instead.
  struct NotCarriable {};
  // The line is empty, or every version of it folded away.
  struct NothingToCarry {};

  std::variant<Carried, Stopped, NotCarriable, NothingToCarry> value;
};

// Carries the first-parent line from head down to target's history onto target, keeping each
// version's description and change id; versions that become empty, and resolutions of an earlier
// version's conflict, fold into the version before them. A step with unresolved paths refuses the
// carry as record_merge refuses a merge, with nothing added.
codec::CodecResult<CarryOutcome> carry_changes(Engine& engine, const codec::Oid& head,
                                               const codec::Oid& target, std::uint64_t now);

// Whether a's history (a included) holds a rewrite of v: a version of v's change that names v
// among its predecessors.
bool superseded_in_history(const Engine& engine, const codec::Oid& a, const codec::Oid& v);

}  // namespace varn::core
