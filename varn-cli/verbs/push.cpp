// `varn push [<url>] [--remote <name>] [--dry-run] [--skip-gates]`: publishes this position's
// signed changes and the sealed objects they name to a relay. The dry run asks no one, so it
// reads no remote at all.

#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/sync/push.hpp"

namespace varn::cli::verbs {

VerbResult run_push(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (args.has_flag("--dry-run")) {
    auto text = push_dry_run(*workspace);
    if (!text) return std::unexpected(std::move(text.error()));
    return text_outcome(std::move(*text));
  }
  auto selector = parse_remote_args(args, "push");
  if (!selector) return std::unexpected(std::move(selector.error()));
  const OsSpawner spawner;
  auto pushed = push_changes(spawner, *workspace, *selector, args.has_flag("--skip-gates"));
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return text_outcome(std::string());
}

}  // namespace varn::cli::verbs
