/*
 * Checks the wording of refusals in two ways: exact text for a selection of kinds, and a sweep
 * over the enum for properties the texts share. The sweep ties the table to the enum by number,
 * while the exact cases show that the fields land in the right places.
 */
#include "varn-work/recording/refit_refusal.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace varn::work {
namespace {

using RefusalKind = RefitRefusal::Kind;

TEST(RefitRefusalText, TheUndescribedChangeNamesBothWaysOut) {
  EXPECT_EQ(refit_refusal_text({RefusalKind::kUndescribedWorkingChange}),
            "refusing to sign an un-described working change — its message becomes the permanent "
            "subject on git `main`\n"
            "  name it:        varn describe -m \"<subject>\"\n"
            "  or in one step: varn new -m \"<subject>\"\n"
            "  (your edits are captured and safe — only the signature was withheld)");
}

// Fields left out of a row take their defaults, an empty string or a count of 0. The rows cover
// the numeric second argument, a field used twice in one text, a leading space that must survive,
// and control characters shown as visible symbols.
TEST(RefitRefusalText, FieldsFillTheirPlaces) {
  struct Case {
    RefitRefusal refusal;
    std::string expected;
  };
  const Case cases[] = {
      {{RefusalKind::kEditAmbiguous, "kQ", "", 12},
       "ambiguous change id 'kQ' (12 matches) — give more letters"},
      {{RefusalKind::kEditNoMatch, " zz"}, "no change id matching ' zz'"},
      {{RefusalKind::kUnsignedDraftParent, "a copy of 0a1b2c3d", "deadbeef"},
       "refusing to record a copy of 0a1b2c3d on deadbeef: deadbeef is the working change, and "
       "nothing may be built on an unsigned draft — a signed change parented there would name a "
       "version no push or bundle carries. Finalize it first (`varn new -m \"<subject>\"`)"},
      {{RefusalKind::kReorderOtherChild, "11112222", "33334444"},
       "cannot reorder past 11112222: it has another child (33334444) that would be left on the "
       "version this rewrites, making 11112222 divergent (!). Move that line first (`varn move "
       "33334444 --onto <selector>`)"},
      {{RefusalKind::kMoveBranchEmpty, "aaaa0000", "bbbb1111"},
       "move --branch: aaaa0000 is already an ancestor of bbbb1111 — the line back to the fork "
       "point is empty, so there is nothing to move"},
      // A typed path never reaches the terminal with its control characters live.
      {{RefusalKind::kSplitPathNotInWorking, "no\nsuch\x1b[2J"},
       "cannot split 'no\u240Asuch\u241B[2J' — it is not in the working change"},
      {{RefusalKind::kSquashTargetUnnamed},
       "the squash target has no subject and re-finalizing signs it — name it:\n"
       "  varn squash [--into <selector>] -m \"<subject>\""},
  };
  for (const Case& c : cases) EXPECT_EQ(refit_refusal_text(c.refusal), c.expected);
}

TEST(RefitRefusalText, EveryKindHasItsOwnFilledText) {
  std::set<std::string> seen;
  // The bound is the last kind in the enum, so a kind added after it is swept once this bound
  // moves too.
  for (int k = 0; k <= static_cast<int>(RefusalKind::kReorderOtherChild); ++k) {
    // Fills every field, whichever of them the kind uses.
    const std::string text = refit_refusal_text({static_cast<RefusalKind>(k), "F", "S", 3});
    // A brace left in the result would mean a place that was not filled.
    EXPECT_EQ(text.find('{'), std::string::npos) << k;
    // `insert` reports false for a text already seen, which catches a row copied from another
    // kind.
    EXPECT_TRUE(seen.insert(text).second) << k;
  }
}

}  // namespace
}  // namespace varn::work
