/*
 * Works out which keys a host should hold after a push, then seals, signs and sends them.
 * deposit_after_push drives it: a plan is built from one scan of the history, its timed and then
 * its standing rows go out in batches, and a forge also gets the keys for its runners. All paths
 * share the engine's deposit record: planning reads it to leave out what a remote already has, and
 * delivery adds to it once the host accepts. Each batch or chunk is persisted before the next is
 * sent, so an interrupted push resumes where the record ends.
 */
#include "varn-work/sync/push_deposits.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/sync/custody_scan.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-identity/public_key_line.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Shared by planning, grant batches and runner deposits. Each checks for the keypair itself,
// because each can be called on its own.
constexpr std::string_view kNoKeypair = "no identity keypair — run `varn keygen` to generate one";

// Forwards each call to the network function of the same name. It keeps no state, so one instance
// can serve every push.
class SyncRunnerDepositClient final : public RunnerDepositClient {
 public:
  net::NetResult<std::vector<net::RunnerEntry>> fetch_runner_list(
      const net::RunnerTarget& target, const codec::IdentityKeypair& identity) override {
    return net::fetch_runner_list(target, identity);
  }
  net::NetResult<void> client_runner_deposit(const net::RunnerTarget& target,
                                             const codec::IdentityKeypair& identity,
                                             std::span<const codec::Bytes> deposits) override {
    return net::client_runner_deposit(target, identity, deposits);
  }
};

// The key's first 8 bytes in hex: how a runner the forge lists is told apart in a note.
std::string runner_key_short(const codec::PublicKey& key) {
  return codec::hex_encode(key).substr(0, 16);
}

}  // namespace

// The batch flag counts only on a forge; a relay gets the defaults whatever the flag says. With a
// count of 1 each grant is sent and recorded alone, so a refusal of the fourth leaves three on
// record.
DepositBatchLimits deposit_batch_limits(const GrantHost& host) {
  if (host.is_forge() && host.grant_batch) return {kGrantBatchMaxGrants, kGrantBatchMaxBytes};
  return {};
}

// Sends and records nothing. Both kinds of row come from the same scan, and both lookups are given
// the deposit record and the remote, so a second plan for a remote that took everything comes back
// empty.
std::expected<PushDepositPlan, CliError> plan_push_deposits(Workspace& workspace,
                                                            std::string_view remote_url,
                                                            bool host_is_forge) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair), "error"));
  PushDepositPlan plan;
  plan.remote_url = std::string(remote_url);
  plan.own_key = workspace.keypair->public_key;
  plan.host_is_forge = host_is_forge;
  const core::Engine& engine = workspace.engine;
  const core::VersionScan scan = core::runner_version_scan(engine);
  const std::vector<core::EmbargoedRow> rows = core::embargoed_rows(engine, scan);
  // Without embargoed rows the peer registry is not read and the unshared count stays 0, so no
  // note about missing peers is written.
  if (!rows.empty()) {
    std::vector<Recipient> recipients;
    for (const auto& entry :
         identity::peer_registry_entries(identity::load_peers(workspace.store_dir))) {
      if (auto recipient = peer_recipient(entry)) recipients.push_back(std::move(*recipient));
    }
    // A forge holds this identity's own embargoed keys for its other machines, timed like a
    // peer's; a relay is never handed them.
    const bool listed = std::ranges::any_of(
        recipients, [&](const Recipient& r) { return r.key == plan.own_key; });
    // If the peer registry already lists this identity's key, that entry serves and the key is not
    // put in the list twice.
    if (host_is_forge && !listed) recipients.push_back({workspace.identity_name, plan.own_key});
    // Only a relay can get here with no recipients, since on a forge the own key is in the list by
    // now.
    if (recipients.empty()) {
      plan.unshared_embargoed = rows.size();
    } else {
      plan.timed = timed_grant_targets(rows, recipients, engine.deposits, remote_url,
                                       plan.own_key, host_is_forge);
    }
  }
  // Planned whether or not there were embargoed rows or peers: standing grants go to this identity
  // itself and need no registered recipient.
  plan.standing = standing_custody_rows(engine, scan, host_is_forge, workspace.identity_name,
                                        plan.own_key, engine.deposits, remote_url);
  return plan;
}

std::expected<void, CliError> report_push_deposits(Workspace& workspace,
                                                   const PushDepositPlan& plan,
                                                   const DepositBatchLimits& limits,
                                                   GrantClient& client, const GrantHost& host) {
  if (plan.unshared_embargoed != 0) {
    write_stderr_line(fmt::format(
        "note: {} embargoed path(s) but no registered peers — no timed grants deposited.\n  Their "
        "keys stay on this machine; run `varn peer add <name> <pubkey>` and push again.",
        plan.unshared_embargoed));
  }
  // An empty list sends nothing, so a plan without peers passes straight on to the standing
  // grants. A failure here returns before these are tried; as they were not recorded, a later push
  // plans them again.
  if (auto sent = deposit_grants_in_batches(workspace, plan, plan.timed, limits, client, host);
      !sent)
    return sent;
  // The plan's size is the delivered count, because this line is reached only when every batch
  // went through.
  if (!plan.timed.empty()) {
    write_stderr_line(fmt::format(
        "deposited {} timed grant(s) — the {} withholds each key until its reveal time (ADR 0027)",
        plan.timed.size(), plan.host_is_forge ? "forge" : "relay"));
  }
  if (auto sent = deposit_grants_in_batches(workspace, plan, plan.standing, limits, client, host);
      !sent)
    return sent;
  if (!plan.standing.empty()) {
    write_stderr_line(fmt::format(
        "deposited {} standing self-grant(s) — another machine running this identity opens them "
        "with `varn pull-grants` (ADR 0057)",
        plan.standing.size()));
  }
  return {};
}

// While the loop runs, bodies holds the sealed form of the rows from first up to the current one,
// and total is their size. At most one batch and the row that opens the next are held in memory.
std::expected<void, CliError> deposit_grants_in_batches(Workspace& workspace,
                                                        const PushDepositPlan& plan,
                                                        std::span<const DepositRow> rows,
                                                        const DepositBatchLimits& limits,
                                                        GrantClient& client,
                                                        const GrantHost& host) {
  std::size_t first = 0;
  std::vector<codec::Bytes> bodies;
  std::uint64_t total = 0;
  // Delivers the rows from first up to, but not including, end, then starts an empty batch at end.
  // The reset also happens on failure, which does no harm because both callers return the error at
  // once.
  const auto send = [&](std::size_t end) -> std::expected<void, CliError> {
    if (bodies.empty()) return {};
    auto sent = deposit_grant_batch(workspace, plan, rows.subspan(first, end - first), bodies,
                                    client, host);
    first = end;
    bodies.clear();
    total = 0;
    return sent;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A grant's size is known only once it is sealed, so the row that will open the next batch is
    // sealed before the current batch is sent.
    auto body = seal_deposit_row(workspace.engine, rows[i]);
    // Rows sealed but not yet sent are dropped here without a record. Batches sent earlier stay
    // recorded.
    if (!body) return std::unexpected(std::move(body.error()));
    // Compares with the room left instead of adding, since the sum could wrap when the limit is
    // the largest 64-bit value. The first test keeps the subtraction from going below zero after
    // an oversized grant. With a limit of 8 MiB and grants of 3 MiB, the third finds 2 MiB left
    // and starts a new batch.
    const bool past_bytes = total > limits.max_bytes || body->size() > limits.max_bytes - total;
    // The check for an empty batch lets a grant over the limit in as the first of its batch. The
    // total is then past the limit, so the next row cuts and the large grant travels alone.
    if (!bodies.empty() && (bodies.size() >= limits.max_count || past_bytes)) {
      if (auto sent = send(i); !sent) return sent;
    }
    total += body->size();
    bodies.push_back(std::move(*body));
  }
  // Sends the last, partly filled batch; with no rows at all it does nothing.
  return send(rows.size());
}

// Rows and bodies are parallel: the body at an index must be the sealed form of the row at that
// index. Delivery comes before recording, so an interruption between the two can cause a repeated
// grant but not one that is recorded and was never sent.
std::expected<void, CliError> deposit_grant_batch(Workspace& workspace,
                                                  const PushDepositPlan& plan,
                                                  std::span<const DepositRow> rows,
                                                  std::span<const codec::Bytes> bodies,
                                                  GrantClient& client, const GrantHost& host) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair), "error"));
  // The byte limit was applied to the bodies before signing, so it does not count what the
  // envelope adds.
  const std::vector<codec::Bytes> signed_bodies = sign_each(bodies, *workspace.keypair);
  std::vector<GrantToDeposit> grants;
  grants.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size() && i < signed_bodies.size(); ++i)
    grants.push_back({rows[i].recipient_key, signed_bodies[i]});
  if (auto sent = deposit_grants(client, host, grants); !sent)
    return std::unexpected(cli_error(std::move(sent.error()), "error"));
  // Changes the engine in memory only; persist_position below has to succeed before the next batch
  // may go.
  for (const DepositRow& row : rows) {
    core::sealed_key_grant_check(workspace.engine, row.address, row.recipient_name,
                                 row.recipient_key, plan.own_key, workspace.now);
    core::deposit_record_new(workspace.engine, plan.remote_url, row.address, row.recipient_key);
  }
  if (auto persisted = persist_position(workspace); !persisted) return persisted;
  // Written after persisting, so a row's line means that its delivery is on record.
  for (const DepositRow& row : rows) write_stderr_line(format_deposit_line(row));
  return {};
}

// Built on the first call and then shared; it is the default client of the functions that run
// after a push.
RunnerDepositClient& sync_runner_client() {
  static SyncRunnerDepositClient client;
  return client;
}

// Uses the whole key in hex, not the short form shown in notes, so consent given to one runner
// cannot apply to another whose key starts the same way.
std::string runner_reveal_config_key(const codec::PublicKey& runner_key) {
  return fmt::format("runner.{}.allow-reveal", codec::hex_encode(runner_key));
}

// A missing entry is an empty list, while a config file that cannot be read is an error. The
// caller relies on the difference to note the second case.
std::expected<std::vector<std::string>, std::string> load_runner_reveal(
    const std::filesystem::path& store_dir, const codec::PublicKey& runner_key) {
  auto layer = load_config_layer(ConfigScope::kLocal, store_dir / "config.local");
  if (!layer) return std::unexpected(std::move(layer.error()));
  std::vector<std::string> paths;
  const auto value = config_value(*layer, runner_reveal_config_key(runner_key));
  if (!value) return paths;
  std::string_view rest = value->value;
  // Splits at commas, trims each piece and drops empty ones: "docs/b, ,src" gives docs/b and src.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = codec::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) paths.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return paths;
}

std::expected<void, std::string> save_runner_reveal(const std::filesystem::path& store_dir,
                                                    const codec::PublicKey& runner_key,
                                                    std::span<const std::string> paths) {
  const std::string key = runner_reveal_config_key(runner_key);
  const std::string value = fmt::format("{}", fmt::join(paths, ","));
  auto updated =
      update_config_layer(ConfigScope::kLocal, store_dir / "config.local",
                          [&](KeyValues& entries) -> std::expected<bool, std::string> {
                            // True only if there was an entry to remove.
                            if (paths.empty()) return entries.erase(key) > 0;
                            // Checked before the insert, so a refused value leaves the earlier
                            // consent in the entries.
                            if (auto refusal = key_value_refusal(kConfigNouns, key, value))
                              return std::unexpected(std::move(*refusal));
                            entries.insert_or_assign(key, value);
                            return true;
                          });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// Narrows the list in steps, the cheap ones first: live runners, then those enrolled here, then
// their consent, and last the scan of the history. The names and pointers kept on the way point
// into runners, which must outlive the call.
std::vector<RunnerDepositRow> runner_versions_to_deposit(
    Workspace& workspace, std::string_view remote_url, std::span<const net::RunnerEntry> runners) {
  // A key the forge lists under several names is one recipient: it is handed each key once, under
  // the first of its names in name order.
  std::map<codec::PublicKey, std::string_view> first_name;
  for (const net::RunnerEntry& runner : runners) {
    // A retired entry does not compete for the name. With zz, mm, a retired aa and kk under one
    // key, the name goes from zz to mm to kk.
    if (runner.retired_at) continue;
    auto [at, added] = first_name.try_emplace(runner.pubkey, runner.name);
    if (!added && runner.name < at->second) at->second = runner.name;
  }
  std::vector<const net::RunnerEntry*> live;
  std::set<codec::PublicKey> taken;
  for (const net::RunnerEntry& runner : runners) {
    // The retired test has to come first: the first pass stored no retired entries, so at() would
    // throw for a key that has only those.
    if (runner.retired_at || runner.name != first_name.at(runner.pubkey)) continue;
    // The name test lets through two entries with the same key and the same name; the set keeps
    // the first.
    if (taken.insert(runner.pubkey).second) live.push_back(&runner);
  }
  if (live.empty()) return {};
  // Whoever writes the forge's list would otherwise be handed restricted keys: only runners
  // enrolled here are trusted with them, and an enrolment that cannot be read trusts none.
  const auto unreadable = [](std::string_view why) {
    write_stderr_line(
        fmt::format("note: no runner keys were deposited: .varn/runners could not be read ({})",
                    cage_control_chars(why)));
    return std::vector<RunnerDepositRow>{};
  };
  auto enrolled = identity::load_runners_strictly(workspace.store_dir);
  if (!enrolled) return unreadable(enrolled.error().text);
  std::vector<codec::PublicKey> registered;
  for (const auto& [name, key_text] : *enrolled) {
    auto key = identity::parse_public_key_line(key_text);
    if (!key) {
      return unreadable(
          fmt::format("runner '{}': {}", name, identity::identity_error_display(key.error())));
    }
    registered.push_back(*key);
  }
  std::vector<net::RunnerEntry> trusted;
  for (const net::RunnerEntry* runner : live) {
    // Matches by key alone, so the forge may list a runner under another name than the one
    // enrolled here. The forge's name is the one that is reported.
    if (std::ranges::find(registered, runner->pubkey) != registered.end()) {
      trusted.push_back(*runner);
      continue;
    }
    write_stderr_line(fmt::format(
        "note: runner {} ({}) is on the forge's list but not in .varn/runners, so no key was "
        "deposited to it — `varn runner add` enrols it here",
        cage_control_chars(runner->name), runner_key_short(runner->pubkey)));
  }
  if (trusted.empty()) return {};
  // Consent that cannot be read is none: the runner still gets what it needs no consent for.
  RunnerReveal reveal;
  for (const net::RunnerEntry& runner : trusted) {
    auto paths = load_runner_reveal(workspace.store_dir, runner.pubkey);
    if (!paths) {
      write_stderr_line(fmt::format(
          "note: no restricted keys were deposited to runner {}: its consent could not be read "
          "({})",
          cage_control_chars(runner.name), cage_control_chars(paths.error())));
      continue;
    }
    // An empty list and a missing entry come to the same: the runner is absent from the map and
    // has no consent.
    if (!paths->empty()) reveal.emplace(runner.pubkey, std::move(*paths));
  }
  const core::VersionScan scan = core::runner_version_scan(workspace.engine);
  return runner_deposit_rows(workspace.engine, scan, trusted, workspace.engine.deposits, remote_url,
                             reveal);
}

std::expected<void, CliError> deposit_runner_keys(Workspace& workspace,
                                                  std::string_view remote_url,
                                                  std::span<const RunnerDepositRow> rows,
                                                  const net::RunnerTarget& target,
                                                  RunnerDepositClient& client) {
  if (rows.empty()) return {};
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair), "error"));
  const codec::IdentityKeypair& identity = *workspace.keypair;
  // 2500 rows go out as 1024, 1024 and 452. If the third request fails, 2048 deliveries stay on
  // record and a later push owes the other 452.
  for (std::size_t first = 0; first < rows.size(); first += net::kRunnerDepositChunk) {
    const std::span<const RunnerDepositRow> chunk =
        rows.subspan(first, std::min(net::kRunnerDepositChunk, rows.size() - first));
    std::vector<codec::Bytes> bundles;
    bundles.reserve(chunk.size());
    for (const RunnerDepositRow& row : chunk) {
      // The row carries the runner's signing key, but sealing needs an x25519 key, which is
      // derived from it here. A failure ends the call before anything of this chunk is sent.
      auto x25519 = identity::peer_x25519_public(row.runner_key);
      if (!x25519) {
        return std::unexpected(cli_error(
            fmt::format("could not derive x25519 key for runner '{}': {}",
                        cage_control_chars(row.runner_name),
                        identity::identity_error_display(x25519.error())),
            "error"));
      }
      auto bundle =
          core::make_runner_grant_bundle(workspace.engine, row.address, row.runner_key, *x25519);
      if (!bundle) return std::unexpected(cli_error_from_codec(bundle.error()));
      bundles.push_back(std::move(*bundle));
    }
    const std::vector<codec::Bytes> deposits = sign_each(bundles, identity);
    if (auto sent = client.client_runner_deposit(target, identity, deposits); !sent)
      return std::unexpected(cli_error(net::net_error_display(sent.error()), "error"));
    // The whole chunk is one request, so its rows are recorded together once it is accepted.
    for (const RunnerDepositRow& row : chunk)
      core::deposit_record_new(workspace.engine, remote_url, row.address, row.runner_key);
    if (auto persisted = persist_position(workspace); !persisted) return persisted;
  }
  // Counted after the last chunk, so a failed chunk leaves no summary even for the chunks before
  // it. The maps put the runners in name order, and the set names a path once however many of its
  // versions were handed over.
  std::map<std::string, std::size_t> per_runner;
  std::map<std::string, std::set<std::string>> revealed;
  for (const RunnerDepositRow& row : rows) {
    ++per_runner[row.runner_name];
    if (row.restricted) revealed[row.runner_name].insert(row.path);
  }
  for (const auto& [name, count] : per_runner) {
    write_stderr_line(fmt::format(
        "deposited {} key(s) to runner {} — it fetches them beside the ciphertext (ADR 0091 §4)",
        count, cage_control_chars(name)));
    // A runner is no holder: each restricted path it was handed is named, every time.
    if (auto paths = revealed.find(name); paths != revealed.end()) {
      write_stderr_line(fmt::format(
          "  restricted content handed to runner {} (consented with --allow-reveal): {}",
          cage_control_chars(name),
          cage_control_chars(fmt::format("{}", fmt::join(paths->second, ", ")))));
    }
  }
  return {};
}

std::expected<void, CliError> deposit_runner_keys_after_push(
    Workspace& workspace, std::string_view url, const codec::IdentityKeypair& identity,
    RunnerDepositClient& client) {
  // Runners belong to one repository: a forge URL that names none has none to deposit for.
  auto target = net::runner_target(url, "runners are registered to one repo");
  if (!target) return {};
  // The list is read with the identity passed in, while the deposits are signed with the
  // workspace's own keypair.
  auto runners = client.fetch_runner_list(*target, identity);
  if (!runners) {
    // The objects are up and the push stands; the runners get their keys on a later push.
    write_stderr_line(fmt::format(
        "note: no runner keys were deposited: the forge's runner list could not be read ({})",
        cage_control_chars(net::net_error_display(runners.error()))));
    return {};
  }
  const std::vector<RunnerDepositRow> rows = runner_versions_to_deposit(workspace, url, *runners);
  // A failed deposit is returned as an error, unlike a list that could not be read.
  return deposit_runner_keys(workspace, url, rows, *target, client);
}

// The objects are already up when this runs, so an error here reports missing deposits and does
// not undo the upload. Runner keys come last and are not tried if a grant fails.
std::expected<void, CliError> deposit_after_push(Workspace& workspace, const GrantHost& host,
                                                 GrantClient& client,
                                                 RunnerDepositClient& runners) {
  auto plan = plan_push_deposits(workspace, host.url, host.is_forge());
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto reported =
          report_push_deposits(workspace, *plan, deposit_batch_limits(host), client, host);
      !reported)
    return reported;
  if (!host.is_forge()) return {};
  // Needs forge_signer to be set; the return above keeps relays from reaching it.
  return deposit_runner_keys_after_push(workspace, host.url, *host.forge_signer, runners);
}

}  // namespace varn::work
