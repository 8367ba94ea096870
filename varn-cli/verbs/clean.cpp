// `varn clean [-n] [-x|-X] [-e <pattern>]... [--force] [--path <p>]... [--] [<path>...]`:
// lists the files no change records, or removes them with `--force`. A path any version of the
// graph records is never a candidate, `.varn/` is never walked, and nothing is removed through a
// symbolic link. The same text in every output mode.

#include "varn-cli/verbs/clean.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> pattern_refusal(const std::string& value) {
  if (value.size() >= 2 && value.front() == '-') {
    return fmt::format(
        "`-e` takes an ignore PATTERN, and `{0}` is a flag — a valued flag consumes the token "
        "after it, so `-e {0}` would exclude a file literally named `{0}` and drop the flag you "
        "typed. Write `-e <pattern>`, with any other flag ahead of it (`varn clean {0} -e "
        "'*.tmp'`).",
        value);
  }
  const std::string_view trimmed = codec::trim_white_space(value);
  if (trimmed.empty()) {
    return "`-e` takes an ignore pattern; an empty one matches nothing and would silently do "
           "nothing at all";
  }
  if (value.find('\n') != std::string::npos) {
    return "`-e` takes ONE ignore pattern — a newline inside it would be read as a second rule, "
           "which is not what the shell quoting you typed says. Repeat the flag instead: `-e a "
           "-e b`.";
  }
  if (trimmed.front() == '!') {
    return fmt::format(
        "`-e {0}` cannot mean what it says: varn's ignore dialect has NO negation (deliberate — "
        "un-ignoring would break subtree pruning; CONTEXT.md, `.varnignore`), so this would "
        "exclude a file literally named `{0}`. Name what you DO want removed instead: a pathspec "
        "(`varn clean -- <path>`) limits the run, and rules are first-match-wins with no way to "
        "carve one back out.",
        value);
  }
  return std::nullopt;
}

std::string joined_lines(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) {
    if (!text.empty()) text += '\n';
    text += value;
  }
  return text;
}

// Removes one candidate as itself, by the names the walk listed: a link is removed as a link,
// never followed, and nothing is removed below a parent that is not a real directory, even one
// swapped in while clean runs. A file already gone counts as removed.
std::expected<void, std::string> remove_candidate(const fs::path& root, const std::string& path) {
  const auto failure = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("remove {}: {}", cage_control_chars(display_path(root / path)), why));
  };
  auto gone = core::remove_listed_file(root, path);
  if (!gone) return failure(gone.error());
  if (*gone == core::TreeRemoval::kNotInTree) {
    return failure(
        "a parent directory is a symbolic link or not a directory, and nothing is removed through "
        "one");
  }
  return {};
}

std::string nothing_to_clean(CleanMode mode) {
  switch (mode) {
    case CleanMode::kWithIgnored:
      return "nothing to clean — every file in the working tree, ignored or not, is recorded by "
             "a change\n";
    case CleanMode::kOnlyIgnored:
      return "nothing to clean — `.varnignore` ignores no file that is not already recorded by a "
             "change\n";
    case CleanMode::kUnrecorded:
      break;
  }
  return "nothing to clean — every file outside `.varnignore` is recorded by a change (`-x` "
         "considers the ignored files too, `-X` only them)\n";
}

void record_clean(const Workspace& workspace, std::size_t removed) {
  record_workspace_op(workspace, "clean", fmt::format("clean ({} path(s) removed)", removed), true);
}

}  // namespace

std::expected<CleanArgs, CliError> clean_args(const VerbArgs& args) {
  CleanArgs out;
  if (args.has_flag("-x") && args.has_flag("-X")) {
    return std::unexpected(cli_error(
        "-x and -X ask for different sets: -x adds the ignored files to the unrecorded ones, -X "
        "removes ONLY the ignored ones. Give one or neither."));
  }
  out.force = args.has_flag("--force");
  out.listing = args.has_flag("-n");
  if (out.listing && out.force) {
    return std::unexpected(cli_error(
        "-n and --force contradict each other: -n is a listing (and is already what a bare `varn "
        "clean` does), --force is the removal. Drop one — nothing is removed in the meantime."));
  }
  if (args.has_flag("-x")) out.mode = CleanMode::kWithIgnored;
  if (args.has_flag("-X")) out.mode = CleanMode::kOnlyIgnored;
  FlagValues values = args.flag_values("-e");
  for (std::string& value : values.values) {
    if (auto refused = pattern_refusal(value)) return std::unexpected(cli_error(*refused));
    out.patterns.push_back(std::move(value));
  }
  out.pathspec = pathspec_from_args(args);
  return out;
}

std::expected<std::vector<std::string>, CliError> clean_candidates(const Workspace& workspace,
                                                                   const CleanArgs& args) {
  auto ignore_rules = load_ignore_file(workspace.root / ".varnignore");
  if (!ignore_rules) return std::unexpected(cli_error(std::move(ignore_rules.error())));
  IgnoreRules extra_rules = parse_ignore_rules(joined_lines(args.patterns));
  std::set<std::string, std::less<>> recorded;
  for (const core::ChangeNode* node : workspace.engine.graph_topo_order()) {
    for (const auto& [path, entry] : node->manifest.entries()) recorded.insert(path);
  }
  const CleanMatcher matcher(std::move(*ignore_rules), std::move(extra_rules), std::move(recorded),
                             args.pathspec, args.mode);
  // Every entry no change records is a candidate, whatever it is: a FIFO or a dangling link as
  // much as a file, and a link to a directory as itself (removing it removes the link). A name
  // no repository path can carry is listed too, by its own bytes, since nothing is recorded.
  auto candidates = walk_tree_matching(workspace, matcher);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (auto refused = pathspec_unmatched_refusal(args.pathspec, candidates->size())) {
    return std::unexpected(cli_error(std::move(*refused)));
  }
  return candidates;
}

std::expected<void, CliError> clean_remove(Workspace& workspace,
                                           const std::vector<std::string>& paths) {
  std::size_t removed = 0;
  for (const std::string& path : paths) {
    if (auto gone = remove_candidate(workspace.root, path); !gone) {
      // What was removed stays removed, and the log says so before the failure is reported.
      record_clean(workspace, removed);
      return std::unexpected(cli_error(std::move(gone.error())));
    }
    ++removed;
  }
  record_clean(workspace, removed);
  return {};
}

std::expected<CleanResult, CliError> clean_apply(Workspace& workspace, const CleanArgs& args) {
  auto candidates = clean_candidates(workspace, args);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  CleanResult result{std::move(*candidates), args.force, args.mode};
  if (args.force) {
    if (auto removed = clean_remove(workspace, result.candidates); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return result;
}

std::string render_clean(const CleanResult& result) {
  const std::size_t n = result.candidates.size();
  if (n == 0) return nothing_to_clean(result.mode);
  std::string text = fmt::format("{} {} path{}{}:\n", result.removed ? "removed" : "would remove",
                                 n, n == 1 ? "" : "s", result.removed ? "" : " no change records");
  text += write_path_list(std::span<const std::string>(result.candidates), "  ");
  text += result.removed
              ? "no change recorded any of it, so `varn undo` cannot bring it back\n"
              : "nothing was removed — re-run with --force to remove them, and note that `varn "
                "undo` cannot bring back a file no change recorded\n";
  return text;
}

VerbResult run_clean(const VerbArgs& args) {
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto clean = clean_args(args);
  if (!clean) return std::unexpected(std::move(clean.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto result = clean_apply(*workspace, *clean);
  if (!result) return std::unexpected(std::move(result.error()));
  return text_outcome(render_clean(*result));
}

}  // namespace varn::cli::verbs
