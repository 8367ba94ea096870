#pragma once
// The recipient's side of a grant mailbox: collecting what waits there (verify, apply, quarantine
// what an unregistered key sent, acknowledge what was dealt with, remember where the pull ended),
// counting it without downloading, and trusting a quarantined sender after the fact. The mailbox
// is reached through a client interface, so tests stand in for the host.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/grant_delivery.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// The three mailbox calls of the recipient, each signed with its identity. A failure is the text
// a user reads.
class MailboxClient {
 public:
  virtual ~MailboxClient() = default;
  // From the cursor given, else from the start. `kind` words the failures: a caller that asked
  // `/info` and was told it is a forge says so; `pull-grants` itself asks nothing first.
  virtual std::expected<net::PulledGrants, std::string> pull_grants(
      net::HostKind kind, std::string_view url, const codec::IdentityKeypair& identity,
      std::optional<codec::ByteView> cursor) = 0;
  virtual std::expected<net::PeekCounts, std::string> peek_grants(
      std::string_view url, const codec::IdentityKeypair& identity) = 0;
  // The blobs as they were pulled; an empty list sends nothing.
  virtual std::expected<void, std::string> ack_grants(std::string_view url,
                                                      const codec::IdentityKeypair& identity,
                                                      std::span<const codec::Bytes> blobs) = 0;
};

// The client of this build, over the relay calls.
MailboxClient& sync_mailbox_client();

// Opens one sealed-key grant bundle addressed to this identity and files its key at the
// handle's clock; answers whether the key was not held before. With a URL, a success also
// records the deposit of the grant's content address for the sender. The error's code tells
// "expired", "bad_signature" and "unauthorized" apart from the rest.
std::expected<bool, CliError> apply_mailbox_grants(Workspace& workspace,
                                                   codec::ByteView bundle_bytes,
                                                   const codec::PublicKey& sender,
                                                   std::optional<std::string_view> url);

// Fetches every grant waiting at the URL for this identity and deals with each: applied when a
// known key sent it, quarantined when another did, left there when it cannot apply yet or ever.
// With `acknowledge`, what was dealt with is acknowledged so the mailbox can drop it. Per-grant
// notes go to standard error; the answer is the summary.
std::expected<std::string, CliError> collect_grants(Workspace& workspace, MailboxClient& client,
                                                    std::string_view url, bool acknowledge);

// How many grants wait at the URL, without downloading them.
std::expected<std::string, CliError> peek_pending_grants(const Workspace& workspace,
                                                         MailboxClient& client,
                                                         std::string_view url);

// The quarantine as a table; nothing is contacted.
std::string list_quarantined_grants(const Workspace& workspace);

// Registers the sender (64 hex digits in either case) as a peer under its lower-case key and
// re-applies every grant of its held in quarantine; the applied ones leave the quarantine once
// the position holding their keys is saved.
std::expected<std::string, CliError> trust_quarantined_sender(Workspace& workspace,
                                                              std::string_view key_text);

// Replaces each standing self-grant of this identity at a forge that carries its object's
// ciphertext with a key-only one, deposited in batches. It needs a forge that files a replacement
// in place of the grant it replaces; every other host is refused before anything is pulled.
// Nothing is written locally.
std::expected<std::string, CliError> replace_standing_grants(const Workspace& workspace,
                                                             MailboxClient& mailbox,
                                                             GrantClient& client,
                                                             std::string_view url);

}  // namespace varn::work
