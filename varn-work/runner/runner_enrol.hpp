#pragma once
// `runner add`, the repository owner's side of a runner: the forge records the runner, its key
// joins `.varn/runners` (trusted for pipeline verdicts and nothing else), a key minted here is
// written into a runner home file, and the keys it may open are deposited for it. Each step runs
// only once the one before it held; nothing done is undone when a later step fails.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/job_kinds.hpp"
#include "varn-work/sync/push_deposits.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::work {

struct Workspace;

// What the verb's flags asked for.
struct RunnerAddOptions {
  std::string name;
  JobKinds kinds;
  std::vector<std::string> paths;
  // Paths within `paths` whose restricted content the owner consents to hand the runner.
  std::vector<std::string> reveal;
  std::optional<codec::PublicKey> pubkey;  // none: a key is minted here
  std::optional<std::string> wake_url;
};

// The refusal of a name `.varn/runners` cannot hold as `name = key`: a line break or "=" in it,
// or "#" first after leading white space; none for a name it can.
std::optional<CliError> runner_name_refusal(std::string_view name);

// The path scope with `.varnpipeline` appended unless the scope already reaches it, so a runner
// can always read the steps it runs.
std::vector<std::string> complete_runner_scope(std::vector<std::string> paths);

// The report of the enrolment; the deposits' lines go to standard error as they happen.
std::expected<std::string, CliError> runner_add(
    Workspace& workspace, const RemoteSelector& selector, const RunnerAddOptions& options,
    RunnerDepositClient& deposits = sync_runner_client());

}  // namespace varn::work
