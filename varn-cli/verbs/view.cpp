/*
 * Shows, sets, clears or applies the set of patterns that limits which paths appear in the working
 * tree. `run_view` turns the words into a `ViewAction` before opening the repository, and
 * `cmd_view` hands that action to one function, whose text becomes the outcome. The state they
 * share is the `view` file in the store directory. Setting and clearing change that file first and
 * then go through `view_rematerialize`, which swaps the caller's handle for one opened afterwards;
 * showing and pruning leave the file alone.
 */
#include "varn-cli/verbs/view.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/surface.hpp"
#include "varn-codec/crash_point.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-work/compare/view_prune.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/text/view_patterns.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

// Set and clear must name the same file. `view_show` does not use this path; it hands the store
// directory to `load_view_patterns`.
fs::path view_file_path(const Workspace& workspace) {
  return workspace.store_dir / "view";
}

// The flag refusals come before anything is opened.
std::expected<ViewAction, CliError> view_action(const VerbArgs& args) {
  // Positionals are the patterns. They are moved into the action only for a set, so the other
  // kinds carry an empty list.
  std::vector<std::string> patterns = args.positionals();
  const bool clear = args.has_flag("--clear");
  const bool prune = args.has_flag("--prune");
  if (clear && prune) {
    return std::unexpected(cli_error(
        "`--clear` and `--prune` are opposites — clearing restores every path a prune would "
        "remove"));
  }
  if (clear) {
    if (!patterns.empty()) {
      return std::unexpected(cli_error("`--clear` takes no patterns — it removes the view"));
    }
    return ViewAction{ViewAction::Kind::kClear, {}};
  }
  if (prune) {
    if (!patterns.empty()) {
      return std::unexpected(cli_error(
          "`--prune` takes no patterns — it removes what the view you already have no longer "
          "covers. Set the view first, then prune"));
    }
    // Refused here because `cmd_view` does not pass `force` on to a prune, so the flag would
    // otherwise be dropped without a word.
    if (args.has_flag("--force")) {
      return std::unexpected(cli_error(
          "`--prune` takes no --force: an out-of-view path holding edits no change records is "
          "the one thing it will not remove. Capture them (`varn describe`) and prune, or delete "
          "them yourself"));
    }
    return ViewAction{ViewAction::Kind::kPrune, {}};
  }
  // No flag and no pattern means show, so a bare `varn view` changes nothing.
  if (!patterns.empty()) return ViewAction{ViewAction::Kind::kSet, std::move(patterns)};
  return ViewAction{ViewAction::Kind::kShow, {}};
}

// A fresh handle, so the new view applies, then the human surface; its report and any `--force`
// note become part of the view's text.
std::expected<std::string, CliError> view_rematerialize(Workspace& workspace, bool force) {
  // Call this only after the view file has been written or removed; the handle passed in was
  // opened before that change.
  auto fresh = reopen_workspace_copy(workspace);
  if (!fresh) return std::unexpected(cli_error(std::move(fresh.error())));
  // The caller's handle is replaced before the surface runs, so it is the new one even when the
  // surface then fails.
  workspace = std::move(*fresh);
  auto surfaced = surface_verb(workspace, OutputMode::kHuman, force);
  if (!surfaced) return std::unexpected(std::move(surfaced.error()));
  std::string text = (*surfaced)->render(OutputMode::kHuman);
  if (auto note = (*surfaced)->note()) text += *note + "\n";
  return text;
}

std::expected<std::string, CliError> view_show(const Workspace& workspace) {
  auto patterns = load_view_patterns(workspace.store_dir);
  if (!patterns) return std::unexpected(cli_error(std::move(patterns.error())));
  // An empty list counts as no view at all, not as a view that matches nothing: the text says
  // everything readable is materialized.
  if (patterns->empty()) {
    return std::string(
        "no view set — every path this identity can read is materialized\nset one with `varn "
        "view <glob>...` (it scopes the working tree only, never what is fetched)\n");
  }
  std::string text = fmt::format("view ({} pattern(s)):\n", patterns->size());
  for (const ViewPattern& pattern : *patterns) {
    text += "  " + cage_control_chars(pattern.text) + "\n";
  }
  text +=
      "paths outside the view are held as ciphertext and carried forward untouched on capture\n";
  leftover_note(workspace, text);
  return text;
}

std::expected<std::string, CliError> view_set(Workspace& workspace,
                                              const std::vector<std::string>& patterns,
                                              bool force) {
  // The file holds one pattern per line and reads blank and "#" lines as none, so a word that
  // would land as no pattern, or as several, is refused before anything is written.
  for (const std::string& pattern : patterns) {
    // The empty test must come first, since `front()` on an empty string is undefined. "#docs" is
    // refused but "docs/#a" is accepted, because only a leading "#" makes the line read as none.
    if (pattern.empty() || pattern.front() == '#' ||
        pattern.find_first_of("\n\r") != std::string::npos) {
      return std::unexpected(cli_error(fmt::format(
          "view pattern '{}' cannot be kept as one pattern: the view file holds one per line, "
          "and reads an empty line or one beginning with '#' as none",
          cage_control_chars(pattern))));
    }
  }
  std::string contents;
  for (const std::string& pattern : patterns) contents += pattern + "\n";
  // Replaced whole by rename, so a crash leaves the old view or the new one, never a cut list
  // that would quietly narrow the working tree.
  const fs::path file = view_file_path(workspace);
  if (auto written = core::write_atomic(file, contents); !written) {
    return std::unexpected(
        cli_error(fmt::format("write {}: {}", display_path(file), written.error().message())));
  }
  std::string text = fmt::format("view set to {} pattern(s):\n", patterns.size());
  for (const std::string& pattern : patterns) text += "  " + cage_control_chars(pattern) + "\n";
  // A failure here does not undo the write: the new patterns stay in the file, and the text built
  // so far is dropped in favour of the error. `view_clear` differs and puts the old file back.
  auto surfaced = view_rematerialize(workspace, force);
  if (!surfaced) return std::unexpected(std::move(surfaced.error()));
  text += *surfaced;
  // Has to follow the surface, so that it counts what is still on disk under the new view.
  leftover_note(workspace, text);
  return text;
}

std::expected<std::string, CliError> view_clear(Workspace& workspace, bool force) {
  const fs::path file = view_file_path(workspace);
  // `symlink_status` looks at the entry itself and does not follow a link, so a link whose target
  // is gone still counts as present.
  std::error_code ec;
  (void)fs::symlink_status(file, ec);
  if (ec) return std::string("no view was set\n");
  // Kept so that a surface that refuses leaves the view as it was: its advice to re-run with
  // --force needs a view still there to clear.
  auto previous = core::read_control_file(file, core::kRuleFileBound);
  // A file that cannot be read back could not be restored later, so clearing stops before anything
  // is removed.
  if (!previous) return std::unexpected(cli_error(std::move(previous.error())));
  crash_point("view: remove", file.c_str());
  if (fs::remove(file, ec); ec) {
    return std::unexpected(
        cli_error(fmt::format("remove {}: {}", display_path(file), ec.message())));
  }
  auto surfaced = view_rematerialize(workspace, force);
  if (!surfaced) {
    // Puts the saved bytes back as they were, without parsing them as patterns. The result of this
    // write is ignored so that the caller still gets the surface's error, which is the reason the
    // clear failed.
    if (*previous) {
      const std::vector<std::uint8_t>& bytes = **previous;
      (void)core::write_atomic(file, std::string(bytes.begin(), bytes.end()));
    }
    return std::unexpected(std::move(surfaced.error()));
  }
  return "view cleared\n" + *surfaced;
}

std::expected<std::string, CliError> view_prune(Workspace& workspace) {
  auto pruned = prune_outside_view(workspace, PruneMode::kRemove);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  const std::size_t n = pruned->size();
  // Zero has two meanings, told apart by whether the engine holds a view matcher: a view with
  // nothing left to remove, or no view at all. Both are successes.
  if (n == 0) {
    if (workspace.engine.view_matcher) {
      return std::string("nothing to prune — every path outside the view is already off disk\n");
    }
    return std::string("no view set, so nothing is outside one — nothing to prune\n");
  }
  // The heading gives the full count, with "path" for 1 and "paths" otherwise; the listing after
  // it is passed a limit of 10.
  std::string text =
      fmt::format("pruned {} path{} the view no longer covers:\n", n, n == 1 ? "" : "s");
  text += write_capped_path_list(*pruned, "  ", 10);
  text += "  none of it left history — `varn view --clear` writes them all back\n";
  return text;
}

}  // namespace

// Appends to the caller's text instead of returning its own, so silence needs no handling by the
// caller. Only show and set call it.
void leftover_note(const Workspace& workspace, std::string& text) {
  // Without a working version there is nothing to compare the disk with, so no note is added.
  const std::optional<codec::Oid> version = working_version(workspace);
  if (!version) return;
  const std::size_t n =
      core::outside_view_paths_on_disk(workspace.engine, *version, workspace.root).size();
  if (n == 0) return;
  text += fmt::format(
      "{} path(s) outside the view remain on disk — remove them yourself, or `varn view --clear` "
      "to restore\n",
      n);
}

std::expected<std::string, CliError> cmd_view(Workspace& workspace, const ViewAction& action,
                                              bool force) {
  switch (action.kind) {
    case ViewAction::Kind::kSet:
      return view_set(workspace, action.patterns, force);
    case ViewAction::Kind::kClear:
      return view_clear(workspace, force);
    case ViewAction::Kind::kPrune:
      return view_prune(workspace);
    // Leaves the switch for the shared return below, which also gives the function a result for a
    // value outside the enumerators. `force` has no effect on a show.
    case ViewAction::Kind::kShow:
      break;
  }
  return view_show(workspace);
}

namespace verbs {

// An error at any step returns before an outcome is built, so text from a half-finished action is
// not printed as a result.
VerbResult run_view(const VerbArgs& args) {
  auto action = view_action(args);
  if (!action) return std::unexpected(std::move(action.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto text = cmd_view(*workspace, *action, args.has_flag("--force"));
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace verbs

}  // namespace varn::cli
