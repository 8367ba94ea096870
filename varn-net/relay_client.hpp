#pragma once
// The client call of each relay route (0 to 10): what it sends, byte for byte, how it signs, and
// how it reads the answer. Every call goes through the client pipeline; every error is an `Http`
// `NetError` with the pipeline's texts or the reader's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/client_pipeline.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/relay_records.hpp"

namespace varn::net {

// The 17-byte cursor a mailbox is read from the start with: 0x01 and sixteen zero bytes.
codec::Bytes initial_grant_cursor();

// GET /info, read as a `RelayInfo`; a body that does not read fails with "malformed /info
// response (is this a varn relay?): {error}". With a caller time-out it bounds the exchange.
NetResult<RelayInfo> client_info(std::string_view url, std::optional<Nanos> caller_timeout);
NetResult<RelayInfo> client_info_default(std::string_view url);
NetResult<RelayInfo> client_info_within(std::string_view url, Nanos caller_timeout);

// GET /info with the default time-out, telling apart a host that answered with something other
// than a relay's description (`not_relay`, with the reader's error) from one that did not answer
// (`error`): the first is no varn relay at all, the second may be one that is down.
struct InfoProbe {
  std::optional<RelayInfo> info;
  std::optional<NetError> error;
  std::optional<std::string> not_relay;
};
InfoProbe probe_info(std::string_view url);

// /stow: the format check first (a refusal sends nothing), then the bundle signed and posted.
// An answer that does not read is a report with both values absent. `kind` words the failures:
// `propose` stows to a forge as a push to a relay stows to a relay.
struct StowResult {
  StowReport report;
  std::optional<std::string> skip_reason;  // why the format check did not run to its end
};
NetResult<StowResult> client_stow(HostKind kind, std::string_view url,
                                  const codec::IdentityKeypair& identity, codec::ByteView bundle);

// A read route's body: the envelope over the payload with a signer, else the payload itself.
codec::Bytes signed_or_plain(const codec::IdentityKeypair* signer, codec::ByteView payload);

// /negotiate: the have ids back to back; the answer (a sync bundle) undecoded.
NetResult<AnswerBody> client_negotiate(std::string_view url, std::span<const codec::Oid> haves,
                                       const codec::IdentityKeypair* signer);
NetResult<AnswerBody> client_negotiate_default(std::string_view url,
                                               std::span<const codec::Oid> haves);
// /offer and /wants: address lists both ways.
NetResult<std::vector<codec::Oid>> client_offer(std::string_view url,
                                                std::span<const codec::Oid> haves,
                                                const codec::IdentityKeypair* signer);
NetResult<std::vector<codec::Oid>> client_wants(std::string_view url,
                                                std::span<const codec::Oid> addresses,
                                                const codec::IdentityKeypair* signer);
// /fetch: the fetch request; the answer (a sync bundle) undecoded.
NetResult<AnswerBody> client_fetch(std::string_view url, std::span<const codec::Oid> haves,
                                   std::span<const codec::Oid> wanted, std::uint32_t depth,
                                   const codec::IdentityKeypair* signer);
// /haves: an empty payload (97 bytes signed, nothing unsigned); the host's heads.
using HavesOutcome = std::variant<PostUnreachable, PostFailed, std::vector<codec::Oid>>;
HavesOutcome client_haves(std::string_view url, const codec::IdentityKeypair* signer);
// /grant: to a relay the recipient's key then the grant bytes, unsigned; to a forge the signer's
// envelope over the grant bytes. Accepted on its status alone.
NetResult<void> client_grant(HostKind kind, std::string_view url,
                             const codec::IdentityKeypair* forge_signer,
                             const codec::PublicKey& recipient, codec::ByteView grant);
// /pull-grants: the cursor (or the initial one) signed; a 400 to a given cursor is asked once
// more from the start. A forge keeps a mailbox too: its failures are worded as the forge's when
// the caller knows the host is one.
struct PulledGrants {
  std::vector<codec::Bytes> blobs;
  std::optional<codec::Bytes> cursor;  // the bytes after the last blob, when there are any
  bool full_scan = false;
};
// The largest cursor a pull takes from a host (a relay's is 17 bytes).
inline constexpr std::size_t kMaxGrantCursorBytes = 4096;
NetResult<PulledGrants> client_pull_grants(HostKind kind, std::string_view url,
                                           const codec::IdentityKeypair& identity,
                                           std::optional<codec::ByteView> cursor);
// /grants/peek: what waits for this key.
struct PeekCounts {
  std::uint32_t total = 0;
  std::optional<std::uint32_t> self_grants;
  bool operator==(const PeekCounts&) const = default;
};
NetResult<PeekCounts> client_grants_peek(std::string_view url,
                                         const codec::IdentityKeypair& identity);
// /grants/ack: the ids of the blobs taken; an empty list sends nothing.
NetResult<void> client_grants_ack(std::string_view url, const codec::IdentityKeypair& identity,
                                  std::span<const codec::Bytes> blobs);

}  // namespace varn::net
