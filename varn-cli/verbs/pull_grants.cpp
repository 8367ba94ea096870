// `varn pull-grants [<url>] [--remote <name>]`: collects the sealed grants waiting for this
// identity in a relay's mailbox, applies those from known keys, quarantines the rest and
// acknowledges what it dealt with.

#include <expected>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/sync/grant_collection.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::cli::verbs {

namespace {

VerbResult pull_grants_entry(const VerbArgs& args, MailboxClient& client) {
  // Two collections side by side would both file the same grants, both count them applied and
  // both record a step: the second reads the store only once the first is done.
  auto lock = TreeRunLock::wait_here();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto selector = parse_remote_args(args, "pull-grants");
  if (!selector) return std::unexpected(std::move(selector.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // The keys it files are the whole store's, which a lane does not own.
  if (auto refused = refuse_in_lane(*workspace, "`varn pull-grants`")) {
    return std::unexpected(std::move(*refused));
  }
  auto url = resolve_remote(*workspace, *selector);
  if (!url) return std::unexpected(cli_error(std::move(url.error())));
  auto text = collect_grants(*workspace, client, *url, true);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace

VerbResult run_pull_grants(const VerbArgs& args) {
  return pull_grants_entry(args, sync_mailbox_client());
}

}  // namespace varn::cli::verbs
