/*
 * Builds, signs and posts sealed grants, and records a delivery only after the host accepted it.
 * grant_host_for turns an `/info` answer into a GrantHost, and later calls branch on that value: a
 * set forge_signer means a forge, a null one a relay. sealed_grant_and_persist makes one grant
 * from the workspace and delivers it, while deposit_grants sends grants that are already signed
 * and touches no workspace. Both reach the host through GrantClient, whose networked
 * implementation forwards to the net functions and turns their errors into text.
 */
#include "varn-work/sync/grant_delivery.hpp"

#include <chrono>
#include <vector>

#include "varn-codec/signed_envelope.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-identity/public_key_line.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/host_kind.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

namespace {

// The failure of a call as the user reads it: the network error's display text.
std::expected<RelayInfo, std::string> info_or_text(net::NetResult<RelayInfo> answer) {
  if (!answer) return std::unexpected(net::net_error_display(answer.error()));
  return std::move(*answer);
}

class SyncGrantClient final : public GrantClient {
 public:
  std::expected<RelayInfo, std::string> client_info(std::string_view url) override {
    return info_or_text(net::client_info_default(url));
  }
  std::expected<RelayInfo, std::string> client_info_within(std::string_view url,
                                                           std::uint32_t seconds) override {
    return info_or_text(net::client_info_within(url, std::chrono::seconds(seconds)));
  }
  std::expected<void, std::string> client_grant(const GrantHost& host,
                                                const codec::PublicKey& recipient,
                                                codec::ByteView grant) override {
    const net::HostKind kind = host.is_forge() ? net::HostKind::kForge : net::HostKind::kRelay;
    // The signer goes over as a borrowed pointer, null for a relay; the host keeps ownership for
    // the length of the call.
    auto sent = net::client_grant(kind, host.url, host.forge_signer.get(), recipient, grant);
    if (!sent) return std::unexpected(net::net_error_display(sent.error()));
    return {};
  }
  std::expected<void, std::string> client_grants_deposit(
      const GrantHost& host, std::span<const codec::Bytes> grants) override {
    // This check must come before the call below, which dereferences forge_signer; for a relay
    // that pointer is null.
    if (!host.is_forge())
      return std::unexpected(std::string("http: only a forge takes grant batches"));
    auto sent = net::client_grants_deposit(host.url, *host.forge_signer, grants);
    if (!sent) return std::unexpected(net::net_error_display(sent.error()));
    return {};
  }
};

}  // namespace

GrantClient& sync_grant_client() {
  // Built on first use and shared by all callers. It has no fields, so nothing carries over from
  // one call to the next.
  static SyncGrantClient client;
  return client;
}

GrantHost grant_host_for(GrantClient& client, std::string url,
                         std::shared_ptr<const codec::IdentityKeypair> identity) {
  // Asked before the URL is moved into the host on the next line; after that move the string could
  // no longer be read here.
  auto info = client.client_info(url);
  GrantHost host{std::move(url), nullptr};
  if (info && info->forge) {
    // is_forge() reads this pointer, so the identity must be non-null for a forge to be treated as
    // one. grant_batch is copied only in this branch, which leaves it false for a relay whatever
    // its answer claims.
    host.forge_signer = std::move(identity);
    host.grant_batch = info->grant_batch;
  }
  return host;
}

std::expected<void, CliError> sealed_grant_and_persist(Workspace& workspace,
                                                       const SealedDelivery& delivery,
                                                       GrantClient& client, const GrantHost& host) {
  if (!workspace.keypair) {
    return std::unexpected(cli_error("no identity keypair — run `varn keygen` to generate one"));
  }
  const codec::IdentityKeypair& identity = *workspace.keypair;
  auto bundle = core::make_sealed_grant_bundle(workspace.engine, delivery.address, delivery.grantee,
                                               delivery.grantee_key, identity.public_key,
                                               delivery.recipient_x25519, delivery.reveal_at,
                                               delivery.expires_at, workspace.now);
  if (!bundle) return std::unexpected(cli_error_from_codec(bundle.error()));
  // The signature and the envelope cover the same bundle bytes, under the public key that was also
  // given to the bundle above.
  const codec::Bytes signed_grant =
      codec::build_envelope(identity.public_key, identity.sign(*bundle), *bundle);
  if (auto sent = client.client_grant(host, delivery.grantee_key, signed_grant); !sent) {
    return std::unexpected(cli_error(std::move(sent.error())));
  }
  // Reached only once the host has accepted the grant, so a refused delivery leaves no deposit
  // record in the engine.
  core::deposit_record_new(workspace.engine, host.url, delivery.address, delivery.grantee_key);
  return persist_position(workspace);
}

std::expected<void, std::string> deposit_grants(GrantClient& client, const GrantHost& host,
                                                std::span<const GrantToDeposit> grants) {
  if (host.is_forge() && host.grant_batch) {
    std::vector<codec::Bytes> batch;
    std::size_t batch_bytes = 0;
    // Sends what has gathered and resets both counters, whether or not the host took it. The empty
    // check means that an empty grant list makes no call.
    const auto send_batch = [&]() -> std::expected<void, std::string> {
      if (batch.empty()) return {};
      auto sent = client.client_grants_deposit(host, batch);
      batch.clear();
      batch_bytes = 0;
      return sent;
    };
    for (const GrantToDeposit& grant : grants) {
      // Looks ahead: the batch is sent before a grant that would overflow it is added. With 1025
      // one-byte grants, the last finds 1024 waiting, sends them and starts a new batch. Landing
      // exactly on the byte bound is allowed. A grant above the bound is still added, but only to
      // an empty batch.
      if (!batch.empty() && (batch.size() == kGrantBatchMaxGrants ||
                             batch_bytes + grant.bytes.size() > kGrantBatchMaxBytes)) {
        if (auto sent = send_batch(); !sent) return sent;
      }
      batch.push_back(grant.bytes);
      batch_bytes += grant.bytes.size();
    }
    // The loop sends only when a further grant does not fit, so the last batch is still waiting
    // here.
    return send_batch();
  }
  for (const GrantToDeposit& grant : grants) {
    // The first refusal ends the batch: what follows it is not sent, and a rerun sends it.
    if (auto sent = client.client_grant(host, grant.recipient, grant.bytes); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
  }
  return {};
}

std::optional<Recipient> peer_recipient(const std::pair<std::string, std::string>& entry) {
  auto key = identity::parse_public_key_line(entry.second);
  if (!key) return std::nullopt;
  return Recipient{entry.first, *key};
}

}  // namespace varn::work
