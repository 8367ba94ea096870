// `varn apply-patch <file> [--check]`: the inbound half of patch interchange, for a contributor
// who holds no keys. `--abort` and `--continue` act on a run stopped on conflicts.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/resume_stop.hpp"
#include "varn-work/patch/patch_run.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

// One apply-patch at a time in a working tree: held from before the run reads the position until
// it has recorded what it wrote, or put the tree back. Two runs at once would each plan against
// the tree as found, and the one that failed would put its files back over the other's.
// The lock is the working tree's, which a bisect step holds while it moves the tree too.
constexpr std::string_view kApplyPatchBusy =
    "another varn run is writing this working tree (an apply-patch, or a bisect step) — refused "
    "at once rather than waiting, since two runs at once would write over each other's files; "
    "run it again once that one has finished";

}  // namespace

VerbResult run_apply_patch(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const bool check = args.has_flag("--check");
  if (choice->kind != StopChoice::Kind::kRun) {
    if (check) {
      return std::unexpected(cli_error(fmt::format(
          "varn apply-patch: --check reports what a run would do and --{} acts on a stopped "
          "one — pass one",
          choice->kind == StopChoice::Kind::kAbort ? "abort" : "continue")));
    }
    // A back-out or a close must not meet a run half way through writing the tree either.
    auto lock = TreeRunLock::take_here(std::string(kApplyPatchBusy));
    if (!lock) return std::unexpected(std::move(lock.error()));
    return resume_stop(args.spec(), *choice);
  }

  const auto positionals = args.positionals();
  if (positionals.empty()) {
    return std::unexpected(cli_error("usage: varn apply-patch <file> [--check]"));
  }
  // Taken before the position is read, so the run plans against what the last run recorded.
  auto lock = TreeRunLock::take_here(std::string(kApplyPatchBusy));
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto report = apply_patch_run(*workspace, positionals.front(), check);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

}  // namespace varn::cli::verbs
