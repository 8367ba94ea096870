/*
 * Pins the note's exact text for both values of the remote flag. The part that does not depend on
 * the flag is held once and each expectation appends its own last line, so any change of wording,
 * spacing or order in the note has to be repeated here.
 */
#include "varn-work/policy/signing_hazard.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

// The headline and the first four advice entries. It stops without a line feed, so each expected
// ending opens with its own. The 3, the 5 and the id must agree with the values the test passes
// in.
constexpr std::string_view kCommon =
    "  ⚠ 3 of 5 pending path(s) already match the checkout's git main (0123456789ab) — that is "
    "landed content, not your edits."
    "\n    a `git pull` before `varn pull` does this; the sit-down order in "
    "docs/second-machine-setup.md §3 is load-bearing (#1010)."
    "\n    do NOT sign it: `varn new` is the verb that signs a working change, so it would sign "
    "already-landed content onto your line, and `varn-first land` signs and then projects it onto "
    "main, which no `varn undo` reaches (a push is a barrier, ADR 0031)."
    "\n    `varn edit` is the same hazard by the other route: it reopens a finalized change as the "
    "working change carrying its handle (ADR 0032), so the `varn new` that closes the amend signs "
    "this content under that handle just the same."
    "\n    `varn describe -m` does not sign by itself — it is what unblocks `varn new` over an "
    "un-described capture (#174), so it is the first step to refuse.";

// The braces fill the fields in declaration order, id, matching, examined, so 3 and 5 read as "3
// of 5".
TEST(SigningHazardNote, TheLastLineNamesPullOnlyWithARemote) {
  const LandedContent landed{"0123456789ab", 3, 5};
  EXPECT_EQ(
      signing_hazard_note(landed, true),
      std::string(kCommon) +
          "\n    `varn pull` then `varn ferry` takes it properly: ferry carries those commits "
          "across the bridge, drops the capture as redundant instead of signing it, and "
          "folds the heads (#1010).");
  EXPECT_EQ(signing_hazard_note(landed, false),
            std::string(kCommon) +
                "\n    `varn ferry` takes it properly: it carries those commits across the bridge, "
                "drops the capture as redundant instead of signing it, and folds the heads "
                "(#1010).");
}

}  // namespace
}  // namespace varn::work
