// `varn new`: finalizes the working change (signs it) and starts a fresh one.

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/recording.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

// Fills a FinalizeRequest from the command line and hands it to finalize_change, which does the
// work. The checks here return before that call, so a refused message or visibility allowance
// finalizes nothing.
VerbResult run_new(const VerbArgs& args) {
  if (auto refused = reject_stray_message_words(args); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto message = args.checked_message_value();
  if (!message) return std::unexpected(std::move(message.error()));
  FinalizeRequest request;
  request.message = std::move(*message);
  // Either flag alone is enough; the two mean the same here.
  request.no_snapshot = args.has_flag("--no-snapshot") || args.has_flag("--ignore-working-copy");
  // Needs the root and starting directory of the opened workspace, so it cannot move above
  // open_repo_for_verb.
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  request.allowances = std::move(*allowances);
  request.allow_primary = args.has_flag("--allow-primary");
  request.skip_gates = args.has_flag("--skip-gates");
  const OsSpawner spawner;
  return finalize_change(spawner, *workspace, request);
}

}  // namespace varn::cli::verbs
