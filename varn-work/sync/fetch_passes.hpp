#pragma once
// Taking in what a host holds that this position lacks: the host one sync verb talks to, built
// from its /info answer; the passes of a fetch (a bounded one when a depth was asked, an offer,
// then the wanted addresses in small batches or one refresh), each ingested and persisted before
// the next request; and the seek cache's single bounded pass.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/ingest_fetched.hpp"

namespace varn::work {

struct Workspace;

// The host one sync verb talks to.
struct SyncHost {
  std::string url;
  // The identity when /info names a forge; reads then go through the forge's calls.
  const codec::IdentityKeypair* forge_signer = nullptr;
  // The identity when the host is a relay whose /info says it authenticates reads.
  const codec::IdentityKeypair* read_signer = nullptr;
  // That relay's /info lists the keys it admits, and this identity's is not among them: its reads
  // will be refused until its operator adds the key.
  bool key_not_admitted = false;
};

// At most this many wanted ids go in one /fetch, so each answer stays small and is persisted
// before the next request.
inline constexpr std::size_t kWantsPerFetch = 32;

struct FetchReport {
  // Addresses recorded versions name that the store neither holds nor burned, after the last pass,
  // and that no burn request held here for review targets.
  std::vector<codec::Oid> missing;
  // The addresses lacking for the other reason: a signed burn request held here targets each, so
  // their bytes were destroyed on purpose at the source and no pass will bring them.
  std::vector<codec::Oid> burned_at_source;
  core::MergeReport verdicts;
  // Incoming versions the bounded pass left out that the position did not hold.
  std::uint64_t beyond_horizon = 0;
};

// The two reads a fetch makes of its host. Tests hand in their own; the verbs use the relay
// client's calls, or the forge client's signed ones for a host with a forge signer.
struct FetchCalls {
  std::function<std::expected<std::vector<codec::Oid>, CliError>(const SyncHost&,
                                                                 std::span<const codec::Oid> haves)>
      offer;
  std::function<std::expected<net::AnswerBody, CliError>(
      const SyncHost&, std::span<const codec::Oid> haves, std::span<const codec::Oid> wanted,
      std::uint32_t depth)>
      fetch;
};
FetchCalls relay_fetch_calls();

// The host probe of `pull` and `fetch` (`verb` is the word the refusals use): GET /info and the
// signer rules for an open and a locked custody; a forge's reads are signed with the identity,
// so a locked custody cannot reach one. Needs an identity keypair when custody is open.
std::expected<SyncHost, CliError> probe_sync_host(const Workspace& workspace, std::string url,
                                                  std::string_view verb);

// The passes; each ingest persists on its own, so a failure leaves earlier passes in place.
std::expected<FetchReport, CliError> fetch_via(Workspace& workspace, const SyncHost& host,
                                               bool assume_nothing, DepthBound bound);
std::expected<FetchReport, CliError> fetch_via(Workspace& workspace, const SyncHost& host,
                                               bool assume_nothing, DepthBound bound,
                                               const FetchCalls& calls);

// One /fetch declaring every version the position reaches, with a depth only for kind 1, then
// its ingest; the verdicts are dropped.
std::expected<void, CliError> seek_fetch_position(Workspace& workspace, const SyncHost& host,
                                                  std::uint32_t kind, std::uint32_t bound);
std::expected<void, CliError> seek_fetch_position(Workspace& workspace, const SyncHost& host,
                                                  std::uint32_t kind, std::uint32_t bound,
                                                  const FetchCalls& calls);

}  // namespace varn::work
