/*
 * Builds the refusal that keeps a lane's unlanded versions off the shared git `main`, and brings
 * `main` up to the settled version once heads are exported. The refusal only reads the marks that
 * map versions to commits. The update reads the same marks and may rewrite one after `main` moves.
 * Failures of git calls come back as errors, while a `main` that is checked out or not an ancestor
 * only adds a note.
 */
#include "varn-work/ferry/main_advance.hpp"

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-work/ferry/advice.hpp"
#include "varn-work/ferry/tree_pass.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::optional<std::string> lane_projection_refusal(const Workspace& workspace,
                                                   const GitMirror& mirror, bool skip,
                                                   bool folded) {
  if (skip || !workspace.lane_id) return std::nullopt;
  // A version counts as mirrored once the marks hold it, whichever commit it maps to.
  const std::vector<codec::Oid> pending = unmirrored_signed_versions(
      workspace,
      [&](const codec::Oid& version) { return mirror.marks.by_version.contains(version); });
  if (pending.empty()) return std::nullopt;
  std::string names;
  for (const codec::Oid& version : pending) {
    if (!names.empty()) names += ", ";
    names += codec::oid_short_hex(version);
  }
  const std::string folded_note =
      folded ? "\n  this pass had already folded landed main into the lane, as `varn adopt` does, "
               "and that stands."
             : "";
  return fmt::format(
      "refusing to project from a lane: this pass would move the mirror's `main` onto {} "
      "change(s) no land has carried ({}), and the mirror is shared, so the next land from any "
      "position would push them to git `main` whether or not a PR reviewed them (#2366). This "
      "pass projected nothing.{}\n  a lane's line reaches `main` through `varn-first land`: {}",
      pending.size(), names, folded_note, lane_land_remedy(workspace));
}

std::expected<void, CliError> update_git_main(const Workspace& workspace, GitMirror& mirror,
                                              std::vector<std::string>& notes) {
  // The export comes first and its failure returns at once, so `main` stays where it was.
  if (auto exported = export_head_refs(mirror, repo_heads(workspace)); !exported) {
    return std::unexpected(mirror_error_from_text(exported.error()));
  }
  // Without a settled version there is nothing for `main` to follow. That is success, with the
  // heads already exported.
  const std::optional<codec::Oid> settled =
      resolve_change(workspace, workspace.working_slot.kind == WorkingSlot::Kind::kWorking
                                    ? std::optional<codec::Oid>(workspace.working_slot.version)
                                    : std::nullopt);
  if (!settled) return {};
  // A settled version that has no commit yet also ends in silent success.
  const std::optional<std::string> commit = core::mirror_commit_field(mirror.marks, *settled);
  if (!commit) return {};
  auto update = update_mirror_main(mirror, *commit);
  if (!update) return std::unexpected(mirror_error_from_text(update.error()));
  switch (update->kind) {
    case MainUpdate::Kind::kMoved:
      // Several versions can share one commit. Repointing makes a lookup by that commit answer
      // with the settled version.
      core::repoint_mark(mirror.marks, *settled);
      break;
    case MainUpdate::Kind::kMainCheckedOut:
      notes.emplace_back("main is checked out in the mirror — left to git (refs/varn/* updated)");
      break;
    case MainUpdate::Kind::kNotDescendant:
      notes.push_back(fmt::format(
          "main NOT moved to {} — it does not descend from the current tip {}; was the primary "
          "settled onto an older change? see .varn/git-mirror/config",
          short_sha(*commit), short_sha(update->current)));
      break;
  }
  return {};
}

}  // namespace varn::work
