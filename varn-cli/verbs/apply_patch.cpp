// `varn apply-patch <file> [--check]`: the inbound half of patch interchange, for a contributor
// who holds no keys. `--abort` and `--continue` act on a run stopped on conflicts.

#include <expected>
#include <string>
#include <utility>

#include "varn-cli/open_repo.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/patch/patch_run.hpp"
#include "varn-cli/stopped_ops.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli::verbs {

VerbResult run_apply_patch(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);

  const auto positionals = args.positionals();
  if (positionals.empty()) {
    return std::unexpected(cli_error("usage: varn apply-patch <file> [--check]"));
  }
  const bool check = args.has_flag("--check");
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto report = apply_patch_run(*workspace, positionals.front(), check);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

}  // namespace varn::cli::verbs
