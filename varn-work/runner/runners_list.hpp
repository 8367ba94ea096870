#pragma once
// `runners`: what a forge holds about this repository's runners, read with the identity's
// signature and shown as the forge sent it. Nothing is written locally.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varn-net/runner_client.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::work {

struct Workspace;

// Why a runner URL must name a repository, in split_forge_url's refusal.
inline constexpr std::string_view kRunnerRepoReason = "a runner is registered to one repo";

// The remote a runner verb speaks to: its URL, and where its runner calls go.
struct RunnerRemote {
  std::string url;
  net::RunnerTarget target;
};

// Resolves the remote, then refuses without an identity keypair (every runner call is signed),
// then refuses a URL that names no repository; each refusal has the code "error".
std::expected<RunnerRemote, CliError> resolve_runner_remote(const Workspace& workspace,
                                                            const RemoteSelector& selector);

struct RunnersListing {
  std::string remote_url;
  std::vector<net::RunnerEntry> runners;  // in the forge's order
  std::uint64_t now = 0;                  // the program clock, for ages
};

std::expected<RunnersListing, CliError> runners_list(const Workspace& workspace,
                                                     const RemoteSelector& selector);

}  // namespace varn::work
