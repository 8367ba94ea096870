#pragma once
// What a push owes its host once its objects are up, beyond the objects themselves: timed grants
// of embargoed content to every registered peer (the host withholds each key until its reveal),
// standing self-grants this identity's other machines collect with `pull-grants`, and on a forge
// the keys each runner registered here lacks within its path scope. Each key goes to one
// recipient through one remote once: the deposit record remembers every delivery, and a batch is
// recorded, persisted and reported only once the host took it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/runner_client.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/deposit_rows.hpp"
#include "varn-work/sync/grant_delivery.hpp"

namespace varn::work {

struct Workspace;

struct PushDepositPlan {
  std::string remote_url;
  std::vector<DepositRow> timed;
  std::vector<DepositRow> standing;
  codec::PublicKey own_key;
  // Embargoed paths found while no recipient exists (0 otherwise).
  std::uint64_t unshared_embargoed = 0;
  bool host_is_forge = false;
};

// The batch limits of a deposit: a host that batches grants takes 1024 and 8 MiB per request,
// any other one grant per request.
struct DepositBatchLimits {
  std::size_t max_count = 1;
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};
DepositBatchLimits deposit_batch_limits(const GrantHost& host);

// Refuses without an identity keypair. Reads the history once (the custody scan) and the peer
// registry; entries whose key text does not parse are left out without a word.
std::expected<PushDepositPlan, CliError> plan_push_deposits(Workspace& workspace,
                                                            std::string_view remote_url,
                                                            bool host_is_forge);

// Writes the no-peer note, then delivers the timed and the standing grants, each kind followed by
// its summary line, every message on standard error. The first failure is returned; what was
// delivered and persisted before it stays.
std::expected<void, CliError> report_push_deposits(Workspace& workspace,
                                                   const PushDepositPlan& plan,
                                                   const DepositBatchLimits& limits,
                                                   GrantClient& client, const GrantHost& host);

// Seals the rows one by one and sends them in batches cut before the count limit or before the
// bytes would pass the byte limit (a grant larger than it travels alone).
std::expected<void, CliError> deposit_grants_in_batches(Workspace& workspace,
                                                        const PushDepositPlan& plan,
                                                        std::span<const DepositRow> rows,
                                                        const DepositBatchLimits& limits,
                                                        GrantClient& client,
                                                        const GrantHost& host);

// Signs and delivers one batch, then files each row's audit row and deposit record, persists the
// position and writes each row's line.
std::expected<void, CliError> deposit_grant_batch(Workspace& workspace,
                                                  const PushDepositPlan& plan,
                                                  std::span<const DepositRow> rows,
                                                  std::span<const codec::Bytes> bodies,
                                                  GrantClient& client, const GrantHost& host);

// The runner calls the deposits make; tests stand in for the forge.
class RunnerDepositClient {
 public:
  virtual ~RunnerDepositClient() = default;
  virtual net::NetResult<std::vector<net::RunnerEntry>> fetch_runner_list(
      const net::RunnerTarget& target, const codec::IdentityKeypair& identity) = 0;
  virtual net::NetResult<void> client_runner_deposit(const net::RunnerTarget& target,
                                                     const codec::IdentityKeypair& identity,
                                                     std::span<const codec::Bytes> deposits) = 0;
};
RunnerDepositClient& sync_runner_client();

// The owner's consent to hand a runner restricted keys: the paths given with `--allow-reveal` at
// its `runner add`, kept in the repository's `config.local` under "runner.<key hex>.allow-reveal"
// as one comma-separated list (the form `--paths` takes). None recorded is internal keys only.
std::string runner_reveal_config_key(const codec::PublicKey& runner_key);
std::expected<std::vector<std::string>, std::string> load_runner_reveal(
    const std::filesystem::path& store_dir, const codec::PublicKey& runner_key);
// Replaces the consent; an empty list removes it.
std::expected<void, std::string> save_runner_reveal(const std::filesystem::path& store_dir,
                                                    const codec::PublicKey& runner_key,
                                                    std::span<const std::string> paths);

// The rows the forge's live runners still lack, for runners whose key `.varn/runners` registers
// here (the note names each one passed over). A key listed under several names is taken once,
// under the first name in name order. A `.varn/runners` that cannot be read, or holds a key that
// does not parse, is said once and nothing goes to any runner. Reads no history when no such
// runner is live.
std::vector<RunnerDepositRow> runner_versions_to_deposit(Workspace& workspace,
                                                         std::string_view remote_url,
                                                         std::span<const net::RunnerEntry> runners);

// Seals each row to its runner (the key alone, time 0, no expiry), in chunks of 1024, each chunk
// signed, delivered, recorded and persisted before the next; then one line per runner, in name
// order, and for a runner handed restricted keys one more naming their paths. A failed chunk ends
// it with nothing of that chunk recorded.
std::expected<void, CliError> deposit_runner_keys(Workspace& workspace, std::string_view remote_url,
                                                  std::span<const RunnerDepositRow> rows,
                                                  const net::RunnerTarget& target,
                                                  RunnerDepositClient& client);

// After a push to a forge: a URL that names no repository, or a runner list that cannot be read,
// never fails the push (the latter is noted).
std::expected<void, CliError> deposit_runner_keys_after_push(
    Workspace& workspace, std::string_view url, const codec::IdentityKeypair& identity,
    RunnerDepositClient& client = sync_runner_client());

// A push's deposits once its objects are up: the plan, delivered with the host's batch limits,
// then on a forge the runners' keys.
std::expected<void, CliError> deposit_after_push(Workspace& workspace, const GrantHost& host,
                                                 GrantClient& client = sync_grant_client(),
                                                 RunnerDepositClient& runners =
                                                     sync_runner_client());

}  // namespace varn::work
