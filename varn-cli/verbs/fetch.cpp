// `varn fetch [<url>] [--remote <name>] [--deepen <n>|all] [--porcelain|--json]`: takes in what a
// relay holds that this position lacks and stops there: no capture, no fold, no write to the
// working tree. It says what arrived and what `varn converge` would make of it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/sync/fetch_changes.hpp"
#include "varn-work/sync/fetch_passes.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/sync/sync_preamble.hpp"

namespace varn::cli::verbs {

VerbResult run_fetch(const VerbArgs& args) {
  // A fetch waits for a pull in the same working tree rather than moving the position under it.
  auto lock = TreeRunLock::wait_here();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto workspace = open_for_sync_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto selector = parse_remote_args(args, "fetch");
  if (!selector) return std::unexpected(std::move(selector.error()));
  const OutputMode mode = args.args_output_mode();
  // A bad value is refused before anything is asked of the host.
  auto deepen_text = args.checked_flag_value("--deepen");
  if (!deepen_text) return std::unexpected(std::move(deepen_text.error()));
  std::optional<std::uint32_t> deepen;
  if (*deepen_text) {
    auto parsed = parse_deepen_value(**deepen_text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    deepen = *parsed;
  }
  auto url = resolve_remote(*workspace, *selector);
  if (!url) return std::unexpected(cli_error(std::move(url.error()), "error"));
  auto host = probe_sync_host(*workspace, *url, "fetch");
  if (!host) return std::unexpected(std::move(host.error()));
  auto fetched = fetch_changes(*workspace, *url, deepen, mode, *host);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // What arrived is kept and reported; objects still missing make it no success.
  const std::uint8_t status = fetched->missing > 0 ? 1 : 0;
  return record_outcome(std::move(fetched->text), merge_report_verdicts(fetched->verdicts), status);
}

}  // namespace varn::cli::verbs
