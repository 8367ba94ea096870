// `varn describe -m <message>`: records the tree and names the working change.

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/recording.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

// The message arguments are checked before the repository is opened, so a malformed command fails
// without needing one. The visibility gate has to wait, since it takes the workspace's root and
// the place it was found from.
VerbResult run_describe(const VerbArgs& args) {
  if (auto refused = reject_stray_message_words(args); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto message = args.checked_message_value("describe requires -m <message>");
  if (!message) return std::unexpected(std::move(message.error()));
  // A message that is absent, rather than malformed, arrives as an empty optional. It must be
  // refused here because the message is dereferenced below.
  if (!*message) return std::unexpected(cli_error("describe requires -m <message>"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  return describe_change(*workspace, DescribeRequest{std::move(**message), std::move(*allowances),
                                                     args.has_flag("--allow-primary")});
}

}  // namespace varn::cli::verbs
