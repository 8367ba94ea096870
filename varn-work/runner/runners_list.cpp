/*
 * Finds the remote that a runner request goes to and asks it for the repository's runners.
 * resolve_runner_remote turns a selector into a URL plus a call target; runners_list passes that
 * target and the workspace's keypair to the fetch, then stamps the result with the clock. The
 * first step that fails ends the work with a CliError.
 */
#include "varn-work/runner/runners_list.hpp"

#include <utility>

#include "varn-core/clock.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<RunnerRemote, CliError> resolve_runner_remote(const Workspace& workspace,
                                                            const RemoteSelector& selector) {
  auto url = resolve_remote(workspace, selector);
  if (!url) return std::unexpected(cli_error(std::move(url.error())));
  if (!workspace.keypair) {
    return std::unexpected(
        cli_error("no identity keypair — run `varn keygen` to generate one", "error"));
  }
  auto target = net::runner_target(*url, kRunnerRepoReason);
  if (!target) return std::unexpected(cli_error(std::move(target.error())));
  return RunnerRemote{.url = std::move(*url), .target = std::move(*target)};
}

std::expected<RunnersListing, CliError> runners_list(const Workspace& workspace,
                                                     const RemoteSelector& selector) {
  auto remote = resolve_runner_remote(workspace, selector);
  if (!remote) return std::unexpected(std::move(remote.error()));
  // The keypair can be dereferenced without a check because resolve_runner_remote has already
  // returned an error for a workspace that has none.
  auto runners = net::fetch_runner_list(remote->target, *workspace.keypair);
  if (!runners) {
    return std::unexpected(cli_error(cage_lines(net::net_error_display(runners.error()))));
  }
  return RunnersListing{.remote_url = net::url_for_display(remote->url),
                        .runners = std::move(*runners),
                        .now = core::now_secs()};
}

}  // namespace varn::work
