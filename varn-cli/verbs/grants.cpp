// `varn grants`: what waits in a relay's mailbox for this identity (counted, not downloaded), the
// grants held in quarantine because their senders are not registered (`--quarantined`), trusting
// such a sender (`--trust <pubkey-hex>`), and replacing standing self-grants at a forge
// (`--replace-standing`).

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/sync/grant_collection.hpp"
#include "varn-work/sync/grant_delivery.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::cli::verbs {

namespace {

std::expected<std::string, CliError> grants_remote_url(const VerbArgs& args,
                                                       const Workspace& workspace) {
  auto selector = parse_remote_args(args, "grants");
  if (!selector) return std::unexpected(std::move(selector.error()));
  auto url = resolve_remote(workspace, *selector);
  if (!url) return std::unexpected(cli_error(std::move(url.error())));
  return std::move(*url);
}

std::expected<std::string, CliError> grants_mode_text(const VerbArgs& args, Workspace& workspace,
                                                      MailboxClient& mailbox,
                                                      GrantClient& grant_client) {
  // The first mode present wins, in this order.
  if (args.has_flag("--quarantined")) return list_quarantined_grants(workspace);
  if (args.has_flag("--trust")) {
    auto key = args.checked_flag_value("--trust");
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto refused = refuse_in_lane(workspace, "`varn grants --trust`")) {
      return std::unexpected(std::move(*refused));
    }
    return trust_quarantined_sender(workspace, key->value_or(""));
  }
  auto url = grants_remote_url(args, workspace);
  if (!url) return std::unexpected(std::move(url.error()));
  if (args.has_flag("--replace-standing")) {
    return replace_standing_grants(workspace, mailbox, grant_client, *url);
  }
  return peek_pending_grants(workspace, mailbox, *url);
}

VerbResult grants_entry(const VerbArgs& args, MailboxClient& mailbox, GrantClient& grant_client) {
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // Trusting files keys as a collection does, so it takes its turn with `pull-grants`.
  std::optional<TreeRunLock> lock;
  if (!args.has_flag("--quarantined") && args.has_flag("--trust")) {
    auto taken = TreeRunLock::wait_here();
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock.emplace(std::move(*taken));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto text = grants_mode_text(args, *workspace, mailbox, grant_client);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace

VerbResult run_grants(const VerbArgs& args) {
  return grants_entry(args, sync_mailbox_client(), sync_grant_client());
}

}  // namespace varn::cli::verbs
