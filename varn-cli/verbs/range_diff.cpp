// `varn range-diff <left-revset> <right-revset> [--stat]`.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/range_diff/range_diff.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// The first operand is handed on as the left side and the second as the right, so their order
// matters to the report.
VerbResult run_range_diff(const VerbArgs& args) {
  const std::vector<std::string> sides = args.positionals();
  // Guards the reads of sides[0] and sides[1] below. It comes before the repository is opened, so
  // a call with one revset gets the usage line whatever directory it is typed in.
  if (sides.size() < 2) {
    return std::unexpected(
        cli_error("usage: varn range-diff <left-revset> <right-revset> [--stat]"));
  }
  const range_diff::RenderMode mode =
      args.has_flag("--stat") ? range_diff::RenderMode::kCounts : range_diff::RenderMode::kContent;
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto report = range_diff::range_diff(*workspace, sides[0], sides[1], mode);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

}  // namespace varn::cli::verbs
