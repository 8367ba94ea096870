/*
 * Composes the next-step texts the git bridge prints; it runs no command itself and hands back
 * strings with their line breaks and indentation built in. lane_land_remedy is the shared piece:
 * sealed_work_advice and finalized_review_advice splice it in when the workspace has a lane id,
 * and give the primary's route otherwise. checkout_catch_up_advice works from commits and paths
 * alone, joining short_path_list and catch_up_removals_note into a block whose shape turns on the
 * checked-out branch. The tests compare much of this wording character for character, so a
 * reworded sentence has to change there too.
 */
#include "varn-work/ferry/advice.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/text_cage.hpp"
#include "varn-work/git/mirror_git.hpp"

#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::string lane_land_remedy(const Workspace& workspace) {
  const bool has_working_change = workspace.working_slot.kind == WorkingSlot::Kind::kWorking;
  const std::optional<codec::Oid> working =
      has_working_change ? std::optional<codec::Oid>(workspace.working_slot.version) : std::nullopt;
  // A working change rules out the PR answer even when the change beneath it has a PR: with PR 41
  // on the parent and a working change on top, the result is still the fresh-lane text. An
  // unresolved tip, or one the PR map does not know, falls through to the same text.
  if (const std::optional<codec::Oid> tip = resolve_change(workspace, working);
      tip && !has_working_change) {
    if (const auto pr = pr_number_for(workspace, *tip))
      return fmt::format("PR #{0} carries this lane's tip, so `varn-first land --pr {0}` lands it.",
                         *pr);
  }
  return "to land it through review, redo the work in a fresh lane: `varn lane new` from the "
         "primary, copy across the files this lane changed (first checking that landed main has "
         "not changed them beyond what this lane holds), then `varn describe -m`, `varn-first "
         "review`, and land the new PR (#962).";
}

std::string sealed_work_advice(const Workspace& workspace) {
  // Ends in a line break and two blanks, so whichever remedy follows starts on its own indented
  // line; both returns below depend on that.
  constexpr std::string_view kSealedLine =
      "the sealed work is now a signed line no PR carries.\n  ";
  if (workspace.lane_id) return fmt::format("{}{}", kSealedLine, lane_land_remedy(workspace));
  return fmt::format(
      "{}to land it through review from the primary, which only an operator who owns this tree "
      "outright does (`--allow-primary`, ADR 0050):\n  make a follow-up working change (any edit, "
      "then `varn describe --allow-primary -m \"<subject>\"`),\n  run `varn-first review "
      "--allow-primary` (and a plain `varn ferry` first if it asks)\n  — its branch carries the "
      "sealed work — then `varn-first land --pr <n> --allow-primary`.",
      kSealedLine);
}

namespace {

// A change as the advice names it: its change id's first 4 bytes in letters, or the version's
// first 8 hex digits when it has no change id.
std::string advice_change_name(const Workspace& workspace, const codec::Oid& version) {
  // Four bytes become eight letters, one per half byte: the change id the test builds from 0x1c
  // comes out as lwkkkkkk. Versions that share a change id therefore share this name.
  if (const auto change = workspace.engine.graph_change_id(version)) {
    return codec::letters_encode(std::span<const std::uint8_t>(change->data(), 4));
  }
  // Four bytes give eight hex digits, such as ab000000 for a version that starts with byte 0xab
  // and three zero bytes.
  return codec::hex_encode(std::span<const std::uint8_t>(version.data(), 4));
}

}  // namespace

std::string finalized_review_advice(const Workspace& workspace, const codec::Oid& version) {
  const std::string name = advice_change_name(workspace, version);
  const std::optional<std::uint64_t> pr = pr_number_for(workspace, version);
  // The placeholder keeps the printed command readable when the PR is unknown. Only the primary's
  // alternative uses it; in a lane, lane_land_remedy looks up the PR of the lane's tip for itself.
  const std::string pr_text = pr ? std::to_string(*pr) : std::string("<n>");
  std::string reopen;
  // The pair holds two operation numbers: the view to go back to, then the one that undoes that.
  // With operations 1 describe, 2 snapshot and 3 new, where 3 first records this version, the text
  // offers restore 2 and names restore 3 as the way back.
  if (const auto views = head_before_new_op(workspace, version)) {
    reopen = fmt::format(
        "reopen it: `varn op restore {}` (the described-but-unsigned view — rewrites the working "
        "tree; `varn op restore {}` returns it exactly) or `varn edit {}`",
        views->first, views->second, name);
  } else {
    reopen = fmt::format("reopen it: `varn edit {}`", name);
  }
  // Both forms start with "or" because they follow the reopen sentence as a second choice, on a
  // line of their own.
  const std::string alternative =
      workspace.lane_id
          ? fmt::format("or, without reopening it: {}", lane_land_remedy(workspace))
          : fmt::format("or skip review and land it as it stands: `varn-first land --pr {}`.",
                        pr_text);
  return fmt::format(
      "change {} is already finalized — review projects *unsigned* WIP (ADR 0039), and a signed "
      "change is not that.\n  {}, then re-run `varn-first review`.\n  {}",
      name, reopen, alternative);
}

std::string short_path_list(std::span<const std::string> paths) {
  // An empty list is worded as paths that could not be opened, so a caller whose list is empty for
  // another reason has to supply its own text, as checkout_catch_up_advice does.
  if (paths.empty()) return "(no path this identity can open)";
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) {
    if (i > 0) text += ", ";
    // A file name may hold line breaks or escape bytes, so each one passes through the cage before
    // it joins text meant for a terminal.
    text += codec::cage_control_chars(paths[i]);
  }
  // The guard also keeps the unsigned subtraction from wrapping: 8 paths add nothing, 9 add "1
  // more", 12 add "4 more".
  if (paths.size() > kShown) text += fmt::format(", … and {} more", paths.size() - kShown);
  return text;
}

std::string catch_up_removals_note(std::span<const std::string> removed, std::string_view ref,
                                   std::string_view trailer) {
  // Returning an empty string lets callers splice the note in without a test of their own; no
  // blank line is left behind.
  if (removed.empty()) return {};
  // The trailer is placed right after the last line break, so it must bring its own indentation
  // and its own line break.
  return fmt::format(
      "    ⚠ {} of those the catch-up REMOVED — they are gone from the tree, so `git hash-object`\n"
      "      errors on them and `rm` has nothing to take: {}\n"
      "      git ls-tree {} -- <path>\n"
      "      #  no output = landed main dropped it too, so the removal IS the land's\n"
      "      #  a row     = landed main still carries it, so this removal was NOT the\n"
      "      #              land's — the ref is stale (fetch and ask again) or the\n"
      "      #              path was live work this catch-up wrote over; either way\n"
      "      #              read it before you act on it\n"
      "{}",
      removed.size(), short_path_list(removed), ref, trailer);
}

std::string checkout_catch_up_advice(const CheckoutAhead& ahead,
                                     std::span<const std::string> changed,
                                     std::span<const std::string> removed) {
  // With removals only, short_path_list would blame an identity that cannot open the paths, so the
  // text says where the delta went instead.
  const std::string paths =
      changed.empty() && !removed.empty()
          ? "(nothing written — this catch-up's whole delta was removals, below)"
          : short_path_list(changed);
  const std::string checkout = short_sha(ahead.checkout_main);
  const std::string landed = short_sha(ahead.mirror_main);
  // Counts removals as well, although the paths text lists only what was written; 2 changed and 1
  // removed print as 3.
  const std::size_t total = changed.size() + removed.size();
  // The comparison is exact, so a branch called Main takes the other route, as does a detached
  // HEAD, which has no branch name.
  if (ahead.branch && *ahead.branch == "main") {
    // The ref here is origin/main because the printed `git fetch origin` refreshes that one, while
    // local main moves only at the final merge. The trailer adds a checkout step because git
    // counts a missing tracked file as a local change.
    const std::string removals = catch_up_removals_note(
        removed, "origin/main",
        "      git checkout -- <path>   # git's copy back, for the ff to delete\n");
    return fmt::format(
        "  ⚠ the checkout's git main ({}) is behind landed main ({}), and\n"
        "    this catch-up just wrote landed content over that tree — git reads it as\n"
        "    {} local change(s) and will not fast-forward past them: {}\n"
        "    varn side first was right (#687); this is the rest of it, from the repo root:\n"
        "      git fetch origin   # a land pushes main from the MIRROR, never from here,\n"
        "      #                    so origin/main is one land stale — and both proofs read it\n"
        "      test \"$(git hash-object <path>)\" = \"$(git rev-parse origin/main:<path>)\"\n"
        "      git checkout -- <path>   # equal, and tracked\n"
        "      rm <path>                # equal, and untracked — the merge restores it\n"
        "{}      git merge --ff-only origin/main\n"
        "    ⚠ compare BYTES as above, not `git diff`: it cannot see an untracked path and\n"
        "      reports \"differs\" whatever that path holds — and every land writes one, a\n"
        "      new docs/benchmarks/series/<change-id>.json.\n"
        "    ⚠ anything else `git status` shows is not from this catch-up — it is someone's\n"
        "      live work. Prove it the same way before discarding it.\n",
        checkout, landed, total, paths, removals);
  }
  // The quotes are part of the value, so a real branch name prints quoted while "a detached HEAD"
  // reads as plain words in the same sentences.
  const std::string branch = ahead.branch
                                 ? fmt::format("'{}'", codec::cage_control_chars(*ahead.branch))
                                 : std::string("a detached HEAD");
  // Here the ref is main itself, since the printed `git fetch origin main:main` moves it directly.
  // Git refuses that fetch while main is checked out, which is why the two routes cannot be merged
  // into one.
  const std::string removals = catch_up_removals_note(removed, "main", "");
  // Arguments are numbered because the branch text, {2}, appears several times; a new argument
  // goes at the end so the existing numbers keep their meaning.
  return fmt::format(
      "  ⚠ the checkout's git main ({0}) is behind landed main ({1}), and\n"
      "    this catch-up just wrote landed main's content over the tree — which git\n"
      "    has on {2}, not on main. move the ref, and only the ref:\n"
      "      git fetch origin main:main   # leaves HEAD and the working tree alone\n"
      "    ⚠ `git merge --ff-only origin/main` is for a HEAD on main and refuses here,\n"
      "      and dropping `--ff-only` moves a branch another session may be parked on (#640).\n"
      "    the {3} path(s) it changed are landed main's content, not what {2} carries: {4}\n"
      "    tell one from the other by BYTES, against the ref you just moved — `git diff`\n"
      "      cannot see an untracked path and reports \"differs\" whatever it holds:\n"
      "      test \"$(git hash-object <path>)\" = \"$(git rev-parse main:<path>)\"\n"
      "    equal means the path is landed main's content and none of {2}'s work is in it.\n"
      "{5}    ⚠ what to reconcile it TO is {2}'s call and is not printed here: only the\n"
      "      position that owns the tree knows which content wins on it (#640).\n",
      checkout, landed, branch, total, paths, removals);
}

}  // namespace varn::work
