// `varn abandon <selector>` and `varn abandon --head <selector>`: the entry checks its word and
// opens the repository; the dropping itself is a later build, so it then refuses as every
// unbuilt verb does.

#include <fmt/format.h>

#include <utility>

#include "varn-cli/open_repo.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_abandon(const VerbArgs& args) {
  const bool head = args.has_flag("--head");
  if (!args.first_positional()) {
    return std::unexpected(cli_error(head ? "usage: varn abandon --head <selector>"
                                          : "usage: varn abandon <selector>"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return std::unexpected(cli_error(fmt::format("`{} {}` is not available yet in this build",
                                               args.spec().program, args.spec().verb)));
}

}  // namespace varn::cli::verbs
