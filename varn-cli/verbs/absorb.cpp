// `varn absorb`: folds each hunk of the working change into the nearest ancestor that last
// touched the lines it replaces, re-anchoring the changes between, and reports what stayed.

#include <expected>
#include <memory>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/refit_report.hpp"
#include "varn-work/history/absorb.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

VerbResult run_absorb(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));

  auto report = absorb_working_change(*workspace, *allowances);
  if (!report) return std::unexpected(std::move(report.error()));
  std::string text = absorb_report_text(*report, workspace->engine);
  RefitReport refit{std::move(report->reanchored),
                    {},
                    std::move(report->absorbed),
                    std::move(report->stayed),
                    std::move(text)};
  return std::make_unique<RefitReportOutcome>(std::move(refit));
}

}  // namespace varn::cli::verbs
