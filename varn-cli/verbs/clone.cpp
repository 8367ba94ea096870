// `varn clone <url> <dir> [--identity <name>] [--depth <n>]`: makes a new repository in <dir> from
// a relay in one run, and takes back what it made when the run fails; run again over a clone that
// was cut short, it finishes that one.

#include <expected>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/init_store.hpp"
#include "varn-cli/verbs/surface.hpp"
#include "varn-work/render/surface_report.hpp"
#include "varn-work/sync/clone.hpp"

namespace varn::cli::verbs {

VerbResult run_clone(const VerbArgs& args) {
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const std::vector<std::string> words = args.positionals();
  if (words.size() < 2) return std::unexpected(cli_error("clone requires <url> <dir>"));
  CloneRequest request;
  request.url = words[0];
  request.dir = words[1];
  auto identity = args.checked_flag_value("--identity");
  if (!identity) return std::unexpected(std::move(identity.error()));
  request.identity = std::move(*identity);
  auto depth_text = args.checked_flag_value("--depth");
  if (!depth_text) return std::unexpected(std::move(depth_text.error()));
  if (*depth_text) {
    auto depth = parse_clone_depth(**depth_text);
    if (!depth) return std::unexpected(std::move(depth.error()));
    request.depth_given = true;
    request.depth = *depth;
  }
  CloneSteps steps;
  steps.create_store = create_new_repo_store;
  steps.surface_pull = surface_with_report;
  steps.surface_checkout = surface_new_checkout;
  steps.mailbox = &sync_mailbox_client();
  auto text = clone_repo(request, steps);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace varn::cli::verbs
