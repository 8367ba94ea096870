// `varn edit <change-id>`: reopens a finalized tip change as the working change.

#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/history/reopen.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_edit(const VerbArgs& args) {
  const auto prefix = args.first_positional();
  if (!prefix) return std::unexpected(cli_error("usage: varn edit <change-id>"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return edit_change(*workspace, *prefix);
}

}  // namespace varn::cli::verbs
