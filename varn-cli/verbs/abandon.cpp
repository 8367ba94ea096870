// `varn abandon <selector>` and `varn abandon --head <selector>`: the entry checks its word, opens
// the repository and hands the drop to the history body, whose text it prints as is.

#include <expected>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/history/abandon.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_abandon(const VerbArgs& args) {
  const bool head = args.has_flag("--head");
  const auto selector = args.first_positional();
  if (!selector) {
    return std::unexpected(cli_error(head ? "usage: varn abandon --head <selector>"
                                          : "usage: varn abandon <selector>"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const bool force = args.has_flag("--force");
  auto text = abandon_change(*workspace, *selector, head, force);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace varn::cli::verbs
