// `varn merge <head> [--porcelain|--json] [--abort|--continue] [--force]`: folds the one head named
// into this position's line and leaves every other head standing; a merge that conflicts stops,
// and the stop flags close or back out that stop.

#include <expected>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-cli/verbs/resume_stop.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/sync/merge_heads.hpp"

namespace varn::cli::verbs {

VerbResult run_merge(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);

  const auto positionals = args.positionals();
  if (positionals.empty()) return std::unexpected(cli_error("usage: varn merge <head>"));
  const std::string head(positionals.front());
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto merged = merge_head(*workspace, head);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return record_outcome(std::move(merged->text), merge_report_verdicts(merged->verdicts));
}

}  // namespace varn::cli::verbs
