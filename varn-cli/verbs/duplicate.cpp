// `varn duplicate <selector> [--after <selector>]`: copies a change as a fresh one.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/history/duplicate.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

namespace {

VerbResult cmd_duplicate(const VerbArgs& args) {
  auto after = args.checked_flag_value("--after");
  if (!after) return std::unexpected(std::move(after.error()));
  const std::vector<std::string> positionals = args.positionals();
  if (positionals.empty()) {
    return std::unexpected(cli_error("usage: varn duplicate <selector> [--after <selector>]"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  auto copied = duplicate_change(*workspace, positionals.front(), *after, *allowances);
  if (!copied) return std::unexpected(std::move(copied.error()));
  // One line with no line feed: scripts take the text whole.
  return text_outcome(duplicate_report_text(*copied));
}

}  // namespace

VerbResult run_duplicate(const VerbArgs& args) {
  return cmd_duplicate(args);
}

}  // namespace varn::cli::verbs
