#pragma once
// Sealed-key delivery: one grant sealed to a recipient's key, signed by this identity and posted
// to the recipient's mailbox on a relay or forge, then recorded (deposit and audit row) and
// persisted only once the host took it. The host is reached through a client interface, so tests
// stand in for the host.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/relay_records.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// What a relay or forge says of itself at `/info`: the wire's record, read by the sync client.
using net::RelayInfo;

// The host of one delivery, set up from its `/info` answer.
struct GrantHost {
  std::string url;
  // Present only when the host said it is a forge, which is addressed with signed requests.
  std::shared_ptr<const codec::IdentityKeypair> forge_signer;
  // A forge that takes many grants in one `/grants/deposit` call says so at `/info`.
  bool grant_batch = false;
  bool is_forge() const { return forge_signer != nullptr; }
  // "forge" or "relay", as the grant report names the host.
  std::string_view kind_word() const { return is_forge() ? "forge" : "relay"; }
};

// The client calls of a delivery and of a burn's retention questions. Each failure is the text a
// user reads.
class GrantClient {
 public:
  virtual ~GrantClient() = default;
  // GET `/info` of the host at the URL, with the client's default time-out.
  virtual std::expected<RelayInfo, std::string> client_info(std::string_view url) = 0;
  // The same, giving up after the seconds given.
  virtual std::expected<RelayInfo, std::string> client_info_within(std::string_view url,
                                                                   std::uint32_t seconds) = 0;
  // POST `/grant`: one signed grant (a signed envelope around a sealed-key grant bundle) for the
  // recipient's mailbox.
  virtual std::expected<void, std::string> client_grant(const GrantHost& host,
                                                        const codec::PublicKey& recipient,
                                                        codec::ByteView grant) = 0;
  // POST `/grants/deposit` to a forge: the signed grants in order, in one call signed with the
  // host's forge signer.
  virtual std::expected<void, std::string> client_grants_deposit(
      const GrantHost& host, std::span<const codec::Bytes> grants) = 0;
};

// The client of this build: each call is made for real, and its failure is the network error's
// text.
GrantClient& sync_grant_client();

// Asks the host's `/info`; a host that does not answer is taken for a relay, which needs no
// signed requests. A forge is addressed with the identity's keypair, and batches grants only
// when it says it takes them so.
GrantHost grant_host_for(GrantClient& client, std::string url,
                         std::shared_ptr<const codec::IdentityKeypair> identity);

// One grant to deliver.
struct SealedDelivery {
  codec::Oid address;
  std::string grantee;
  codec::PublicKey grantee_key;
  codec::X25519PublicKey recipient_x25519;
  std::uint64_t reveal_at = 0;
  std::optional<std::uint64_t> expires_at;
};

// Builds the sealed-key grant (which records the audit row in memory), signs it with the
// handle's keypair, delivers it, and only after the host took it records the deposit for the
// host's URL and persists the position. A build failure is the codec error's command-line form;
// a delivery failure is the client's text with code error, and nothing is persisted (the row
// leaves with the handle). A persist failure is returned as it is: the grant is delivered.
std::expected<void, CliError> sealed_grant_and_persist(Workspace& workspace,
                                                       const SealedDelivery& delivery,
                                                       GrantClient& client, const GrantHost& host);

// One sealed grant owed to a host: the signed grant and the key of the mailbox it goes to.
struct GrantToDeposit {
  codec::PublicKey recipient;
  codec::Bytes bytes;
};

// The most grants, and bytes of grants, one `/grants/deposit` call carries.
inline constexpr std::size_t kGrantBatchMaxGrants = 1024;
inline constexpr std::size_t kGrantBatchMaxBytes = 8'388'608;

// Delivers the grants in order: to a forge that batches, one `/grants/deposit` call per run of at
// most 1024 grants and 8 MiB (a larger grant goes alone); to any other host, one `/grant` call
// each. The first failure ends the delivery and is returned, and what follows it is not sent.
std::expected<void, std::string> deposit_grants(GrantClient& client, const GrantHost& host,
                                                std::span<const GrantToDeposit> grants);

// A peer registry entry as a deposit recipient: its name and key, or none when the key text
// does not parse.
struct Recipient {
  std::string name;
  codec::PublicKey key;
  bool operator==(const Recipient&) const = default;
};
std::optional<Recipient> peer_recipient(const std::pair<std::string, std::string>& entry);

}  // namespace varn::work
