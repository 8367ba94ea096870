#pragma once
// Why a history edit cannot be done: one value per refusal, raised before anything is written,
// and the one function that words it. Ids are formatted by whoever raises the refusal (a version
// by its 8-hex-digit short form, a change by its letters), so the text shows them as given.

#include <cstdint>
#include <string>

namespace varn::work {

struct RefitRefusal {
  // The number of each kind is its identity; the comments name the fields the text uses.
  enum class Kind : std::uint8_t {
    kUndescribedWorkingChange = 0,  // signing step of `new`
    kSplitUnnamed = 1,
    kSquashTargetUnnamed = 2,
    kEditWorkInProgress = 3,
    kEditUncapturedEdits = 4,
    kEditNoMatch = 5,          // first: the prefix
    kEditAmbiguous = 6,        // first: the prefix; count: the matching changes
    kEditNoLiveVersion = 7,    // first: change letters
    kEditDivergent = 8,        // first: change letters
    kEditNotFinalized = 9,     // first: change letters
    kEditHasDescendants = 10,  // first: change letters
    kSplitUsage = 11,
    kSplitPathNotInWorking = 12,  // first: the path
    kSplitNothingToMove = 13,
    kSquashEmptyWorking = 14,
    kSquashIntoItself = 15,
    kSquashTargetNotFinalized = 16,  // first: the target
    kSquashMerge = 17,               // first: the version with several parents
    kSquashNotAncestor = 18,         // first: the target
    kDuplicateUnknown = 19,          // first: the source
    kMoveOntoUnknown = 20,           // first: the destination
    kMoveOntoItself = 21,
    kMoveOntoDescendant = 22,   // first: the destination
    kMoveAlreadyThere = 23,     // first: the destination
    kMoveMerge = 24,            // first: the version with several parents
    kMoveBranchEmpty = 25,      // first: the branch tip; second: the destination
    kUnsignedDraftParent = 26,  // first: the node text; second: the working version
    kReorderNotAdjacent = 27,   // first: the `--before` version; second: the actual parent
    kReorderNoParent = 28,      // first: the moved change
    kReorderOtherChild = 29,    // first: the parent; second: its other child
  };
  Kind kind = Kind::kUndescribedWorkingChange;
  std::string first{};
  std::string second{};
  std::uint64_t count = 0;
};

std::string refit_refusal_text(const RefitRefusal& refusal);

}  // namespace varn::work
