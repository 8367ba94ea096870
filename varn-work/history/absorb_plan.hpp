#pragma once
// Spreading the working change over its ancestors (`absorb`). The planner walks the paths the
// working change modifies, cuts each readable one into hunks with their owners (absorb_hunks.hpp)
// and shapes the plan: which ancestor receives which hunk, which hunks stay and why, and how deep
// the rebuild reaches. It never refuses and writes nothing.
//
// Before a path's hunks are planned they are carried, as the executor will carry them, into the
// path's text at every version from their deepest owner down to the parent. A path whose hunks do
// not fit one of those texts stays whole in the working change, so a hunk reported absorbed is
// one its owner and every change re-anchored above it really receive.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/position/version_contents.hpp"
#include "varn-work/refit/absorb_hunks.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

// Both sides of a modified path, readable, with the history of the parent's lines.
struct AbsorbPathTexts {
  codec::Bytes parent;   // the path's bytes at the working version's parent
  codec::Bytes working;  // and at the working version
  // One owner per line of `parent` (split into lines as the line diff splits them).
  std::vector<AbsorbLineOwner> blame;
  // The history walk met two neighbouring texts too large to match: it has no usable line
  // history, and the path stays whole.
  bool history_too_large = false;
  // The path's text at each version where its entry changed, from the parent down (newest
  // first), each the oldest of the run of versions holding that text: the rows the blame read.
  std::vector<VersionContentRow> history;
};

// A path the working change adds or removes.
struct AbsorbOneSideAbsent {};
// A path one side of which this identity cannot read.
struct AbsorbUnreadable {};

struct AbsorbPathWork {
  std::string path;  // as the manifest keys it
  std::variant<AbsorbOneSideAbsent, AbsorbUnreadable, AbsorbPathTexts> contents;
};

struct AbsorbInput {
  // The working version's first-parent line, the working version first.
  std::vector<codec::Oid> chain;
  std::vector<AbsorbPathWork> paths;  // in path order
  codec::Oid working{};
  AbsorbChainIndex chain_index;  // each chain version to its position
};

// An Absorb plan when at least one hunk found an owner whose text (and every text down to the
// parent) takes it, otherwise an AbsorbStay plan with every stay.
RefitPlan plan_absorb(const AbsorbInput& input);

}  // namespace varn::work
