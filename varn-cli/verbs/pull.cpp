// `varn pull [<url>] [--remote <name>] [--no-surface] [--assume-nothing] [--porcelain|--json]`:
// takes in what a relay holds that this position lacks, folds the heads onto one line and writes
// what this identity may read, reporting what each path came to.

#include <expected>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-cli/verbs/surface.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/render/surface_report.hpp"
#include "varn-work/sync/fetch_passes.hpp"
#include "varn-work/sync/pull.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/sync/sync_preamble.hpp"

namespace varn::cli::verbs {

VerbResult run_pull(const VerbArgs& args) {
  // One pull at a time in a working tree, and this one reads the position only once the one
  // before it is done: a pull opened beside another would take that one's freshly written files
  // for edits of the user's, and decide what it may read from keys older than the store.
  auto lock = TreeRunLock::wait_here();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto workspace = open_for_sync_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (auto free = refuse_while_bisecting(*workspace, "pull"); !free) {
    return std::unexpected(std::move(free.error()));
  }
  auto selector = parse_remote_args(args, "pull");
  if (!selector) return std::unexpected(std::move(selector.error()));
  PullOptions options;
  options.mode = args.args_output_mode();
  options.no_surface = args.has_flag("--no-surface");
  options.assume_nothing = args.has_flag("--assume-nothing");
  auto url = resolve_remote(*workspace, *selector);
  if (!url) return std::unexpected(cli_error(std::move(url.error()), "error"));
  auto host = probe_sync_host(*workspace, *url, "pull");
  if (!host) return std::unexpected(std::move(host.error()));
  auto pulled = pull_changes(*workspace, *url, *host, options, surface_with_report);
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  // What arrived is kept and reported; objects still missing make it no success.
  const std::uint8_t status = pulled->missing > 0 ? 1 : 0;
  return record_outcome(std::move(pulled->text), merge_report_verdicts(pulled->verdicts), status);
}

}  // namespace varn::cli::verbs
