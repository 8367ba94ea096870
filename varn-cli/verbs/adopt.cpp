// `varn adopt [<version-id>] [--discard-wip] [--seal-wip]`: the entry opens the repository first,
// since the body's own refusals need it, and prints the body's report as is.

#include <expected>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_adopt(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  AdoptRequest request;
  if (const auto version = args.first_positional()) request.version = std::string(*version);
  request.discard_wip = args.has_flag("--discard-wip");
  request.seal_wip = args.has_flag("--seal-wip");
  auto text = adopt_verb(*workspace, request);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace varn::cli::verbs
