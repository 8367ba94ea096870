// `varn resolve <path> <file>` and `varn resolve --tool <cmd> <path>`: settle one recorded
// conflict as a new signed version.

#include <string>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/resolve/resolution.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_resolve(const VerbArgs& args) {
  // A value flag typed last without its value is refused the same way in and out of a repository.
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto tool = args.checked_flag_value("--tool");
  if (!tool) return std::unexpected(std::move(tool.error()));
  const std::vector<std::string> positionals = args.positionals();
  if (*tool) {
    if (positionals.empty()) {
      return std::unexpected(cli_error("usage: varn resolve --tool <cmd> <path>"));
    }
  } else if (positionals.size() < 2) {
    return std::unexpected(cli_error("resolve requires <path> <file>"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  if (*tool) {
    const OsSpawner spawner;
    return resolve_with_tool(spawner, *workspace, positionals[0], **tool, *allowances);
  }
  return resolve_with_file(*workspace, positionals[0], positionals[1], *allowances);
}

}  // namespace varn::cli::verbs
