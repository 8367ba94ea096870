/*
 * Builds the multi-line text of the warning from two counts, a short commit id and one flag. A
 * formatted headline comes first, then a fixed list of advice whose last entry depends on the
 * flag. Nothing is printed or compared here: the counts go in as given, even when they are zero,
 * so whether the warning applies is for the caller to settle.
 */
#include "varn-work/policy/signing_hazard.hpp"

#include <fmt/format.h>

#include <string_view>

namespace varn::work {

std::string signing_hazard_note(const LandedContent& landed, bool has_remote) {
  std::string note = fmt::format(
      "  ⚠ {} of {} pending path(s) already match the checkout's git main ({}) — that is landed "
      "content, not your edits.",
      landed.matching, landed.examined, landed.short_sha);
  // The views own nothing; they stay valid because every entry, both arms of the conditional
  // included, is a string literal. An entry formatted into a temporary string would dangle before
  // the loop reads it.
  const std::string_view advice[] = {
      "a `git pull` before `varn pull` does this; the sit-down order in "
      "docs/second-machine-setup.md §3 is load-bearing (#1010).",
      "do NOT sign it: `varn new` is the verb that signs a working change, so it would sign "
      "already-landed content onto your line, and `varn-first land` signs and then projects it "
      "onto main, which no `varn undo` reaches (a push is a barrier, ADR 0031).",
      "`varn edit` is the same hazard by the other route: it reopens a finalized change as the "
      "working change carrying its handle (ADR 0032), so the `varn new` that closes the amend "
      "signs this content under that handle just the same.",
      "`varn describe -m` does not sign by itself — it is what unblocks `varn new` over an "
      "un-described capture (#174), so it is the first step to refuse.",
      has_remote ? "`varn pull` then `varn ferry` takes it properly: ferry carries those commits "
                   "across the bridge, drops the capture as redundant instead of signing it, and "
                   "folds the heads (#1010)."
                 : "`varn ferry` takes it properly: it carries those commits across the bridge, "
                   "drops the capture as redundant instead of signing it, and folds the heads "
                   "(#1010).",
  };
  // The line feed goes before each entry, which is what leaves the note without a trailing one:
  // five entries under the headline make six lines.
  for (std::string_view line : advice) {
    note += "\n    ";
    note += line;
  }
  return note;
}

}  // namespace varn::work
