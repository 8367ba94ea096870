/*
 * Turns a refusal value into the message shown to the user. The kind's number picks a row from a
 * fixed table of templates, and the refusal's fields fill the numbered places in it. The table and
 * the enum in the header are tied by position alone, so a kind added, removed or moved in one
 * needs the same change in the other, along with the array's size.
 */
#include "varn-work/recording/refit_refusal.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// In kind order; {0} is the first field, {1} the second (or the count).
constexpr std::array<std::string_view, 30> kRefitRefusalTexts = {
    "refusing to sign an un-described working change — its message becomes the permanent "
    "subject on git `main`\n"
    "  name it:        varn describe -m \"<subject>\"\n"
    "  or in one step: varn new -m \"<subject>\"\n"
    "  (your edits are captured and safe — only the signature was withheld)",
    "varn split finalizes the first (lower) change immediately — name it:\n"
    "  varn split -m \"<subject>\" <path...>",
    "the squash target has no subject and re-finalizing signs it — name it:\n"
    "  varn squash [--into <selector>] -m \"<subject>\"",
    "a working change is in progress — finalize it (`varn new`) or walk it back (`varn undo` — "
    "rewrites the working tree; `varn op restore` returns it exactly) first; `edit` replaces the "
    "working change",
    "the tree has uncaptured edits — describe or finalize your work first; `edit` replaces the "
    "working change",
    "no change id matching '{0}'",
    "ambiguous change id '{0}' ({1} matches) — give more letters",
    "change {0} has no live version (abandoned or superseded)",
    "change {0} is divergent (!) — `varn abandon` a version first, then edit",
    "change {0} is not finalized — edit reopens signed changes",
    "change {0} has descendants — v1 edits only a tip (childless) change",
    "usage: varn split -m <subject> <path...>",
    "cannot split '{0}' — it is not in the working change",
    "the named paths carry no change over the parent — nothing to split out",
    "the working change is empty — nothing to squash",
    "cannot squash a change into itself",
    "squash target {0} is not finalized — squash folds into a signed ancestor",
    "squash: {0} is a merge — v1 folds along a linear chain only",
    "squash: {0} is not an ancestor of the working change (reached the root first)",
    "cannot duplicate unknown change {0}",
    "cannot move onto unknown change {0}",
    "cannot move a change onto itself — `--onto` names the NEW parent",
    "cannot move onto {0} — it is a descendant of the change being moved, so it travels with it; "
    "name a parent outside the moved line",
    "that change already parents on {0} — nothing to move",
    "move: {0} is a merge — v1 re-anchors a single-parent line only",
    "move --branch: {0} is already an ancestor of {1} — the line back to the fork point is "
    "empty, so there is nothing to move",
    "refusing to record {0} on {1}: {1} is the working change, and nothing may be built on an "
    "unsigned draft — a signed change parented there would name a version no push or bundle "
    "carries. Finalize it first (`varn new -m \"<subject>\"`)",
    "move --before {0}: v1 reorders an ADJACENT pair, and this change's own parent is {1} — name "
    "that one, or move the line with `--onto <selector>`",
    "{0} has no parent — it is already first on its line",
    "cannot reorder past {0}: it has another child ({1}) that would be left on the version this "
    "rewrites, making {0} divergent (!). Move that line first (`varn move {1} --onto "
    "<selector>`)",
};

}  // namespace

// Looks up the template first, then formats it with two arguments whatever the kind. fmt ignores
// arguments a template does not use, so kinds with one field or none need no branch of their own.
std::string refit_refusal_text(const RefitRefusal& refusal) {
  // `at` throws `std::out_of_range` for a kind past the table's end, where plain indexing would
  // read outside the array.
  const std::string_view text = kRefitRefusalTexts.at(static_cast<std::size_t>(refusal.kind));
  // The arguments are typed paths and prefixes: caged, they cannot steer the terminal.
  const std::string first = cage_control_chars(refusal.first);
  // In this text `{1}` is a number, so `count` takes the place of `second`, which is ignored. A
  // prefix of "kQ" with a count of 12 gives "ambiguous change id 'kQ' (12 matches)".
  if (refusal.kind == RefitRefusal::Kind::kEditAmbiguous) {
    return fmt::format(fmt::runtime(text), first, refusal.count);
  }
  // The template is chosen at run time, so fmt cannot check it while compiling. A place numbered
  // `{2}` or a stray brace in the table would throw `fmt::format_error` when that refusal is
  // worded, so a literal brace has to be doubled.
  return fmt::format(fmt::runtime(text), first, cage_control_chars(refusal.second));
}

}  // namespace varn::work
