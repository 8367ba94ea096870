// `varn propose [<url>] [--remote <name>] [--withdraw] [--list] [--show <change-id>]
// [--decline <tip> [--reason <text>]]`: offers this position's signed stack to a forge repo, and
// withdraws, lists, reads and declines proposals. The flags are checked before the repository is
// opened, so a refused invocation reads nothing and sends nothing.

#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/evolog.hpp"
#include "varn-work/forge/propose.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_propose(const VerbArgs& args) {
  if (auto bare = args.refuse_bare_value_flag(); !bare) {
    return std::unexpected(std::move(bare.error()));
  }
  ProposeFlags flags;
  flags.withdraw = args.has_flag("--withdraw");
  flags.list = args.has_flag("--list");
  flags.show = args.flag_value("--show").get();
  flags.decline = args.flag_value("--decline").get();
  flags.reason = args.flag_value("--reason").get();
  auto kind = parse_propose_flags(flags);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto selector = parse_remote_args(args, "propose");
  if (!selector) return std::unexpected(std::move(selector.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto done = propose_body(*workspace, *kind, flags, *selector, resolve_durable_change_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return text_outcome(std::string());
}

}  // namespace varn::cli::verbs
