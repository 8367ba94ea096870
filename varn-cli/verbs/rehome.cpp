// `varn rehome [--porcelain|--json]`: settles a store that has just arrived on this machine
// (#986). It surfaces the full readable tree and marks this machine as holding it, but it never
// overwrites edits: there is no `--force`. Edits in a tree that otherwise holds every recorded
// path are left as they are; beside a path missing from disk they refuse the whole rehome. The
// lane registry is not touched.

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/surface.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/settings/repo_discovery.hpp"

namespace varn::cli {

namespace {

// Why a capture is no way out here either, depending on whether the arrival guard stands.
std::string rehome_capture_warning(const Workspace& workspace) {
  const ArrivalState arrival = arrival_state(workspace);
  if (arrival == ArrivalState::kDamaged) {
    return fmt::format(
        "⚠ do NOT reach for `varn describe -m` to capture them first: {} is damaged, so the "
        "arrival guard stands in front of the capture itself — the two commands would send you "
        "in a circle.",
        display_path(core::materialized_by_path(workspace.layout)));
  }
  if (arrival == ArrivalState::kElsewhere) {
    return "⚠ do NOT reach for `varn describe -m` to capture them first: on a store that has just "
           "arrived, recording is exactly what the arrival guard refuses — it stands in front of "
           "the capture itself rather than in front of one verb — so the two commands would send "
           "you in a circle.";
  }
  return "⚠ The arrival guard is not standing here, so it will not stop a capture: `varn describe "
         "-m` would record these bytes as your work, and so would any verb that captures on entry "
         "— `varn converge` is the one this state usually sends you to next, and rehome refusing "
         "these bytes does not hold it back (#1963). If any of them is a copy that predates "
         "content which arrived here and was never written to disk, recording it records a revert "
         "of that content, one change below the version that arrived. So stop here, and take one "
         "of the two ways out below rather than a capture.";
}

std::string rehome_refusal(const Workspace& workspace, std::span<const std::string> paths) {
  return fmt::format(
      "refusing to rehome over {} path(s) holding edits no change has recorded:\n{}\n  rehome "
      "materializes the store's tree over the working directory, which would overwrite them. "
      "This is the one thing it will not do.\n  {}\n  move them somewhere outside the repo and "
      "re-run — or, if you know they are not yours and want them gone, `varn surface --force` "
      "says so deliberately and names what it took.",
      paths.size(), write_capped_path_list(paths, "  ", 10), rehome_capture_warning(workspace));
}

}  // namespace

VerbResult rehome_verb(Workspace& workspace, OutputMode mode) {
  auto check = surface_edit_check(workspace);
  if (!check) return std::unexpected(std::move(check.error()));
  // A tree that holds every path the version records, some with edits, was materialized: only
  // the edits are new, and nothing need be written over them. Refusing there would leave no way
  // out, since the arrival guard refuses the capture that would take the edits.
  const bool keep_edits = !check->paths.empty() && !check->paths_missing;
  if (!check->paths.empty() && !keep_edits) {
    return std::unexpected(cli_error(rehome_refusal(workspace, check->paths)));
  }
  auto surfaced = surface_tree(workspace, &*check, keep_edits);
  if (!surfaced) return std::unexpected(std::move(surfaced.error()));
  if (mode != OutputMode::kHuman) {
    auto rows = published_rows(workspace, surfaced->target, surfaced->rows);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return text_outcome(render_surfaced_rows(*rows, mode));
  }
  std::string text =
      fmt::format("rehomed: this machine now holds the tree at {}\n  materialized {} path(s)",
                  render_detail::hex8(surfaced->target.span()), surfaced->rows.size());
  if (surfaced->withheld != 0) {
    text += fmt::format(", skipped {} sealed to someone else", surfaced->withheld);
  }
  if (keep_edits) {
    text += fmt::format(
        "\n  left {} path(s) holding edits no change has recorded as they are — the rest of the "
        "tree matched the store:\n{}  if one of them is an old copy rather than your work, `varn "
        "surface --force` writes the recorded version over it before anything captures it",
        check->paths.size(), write_capped_path_list(check->paths, "    ", 10));
  }
  text += "\n  the arrival guard is satisfied — ordinary verbs work from here (#986)\n";
  return text_outcome(std::move(text));
}

namespace verbs {

VerbResult run_rehome(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return rehome_verb(*workspace, args.args_output_mode());
}

}  // namespace verbs

}  // namespace varn::cli
