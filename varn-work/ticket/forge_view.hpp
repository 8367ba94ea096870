#pragma once
// The forge's ticket changes that have not landed, read over this position: the default remote's
// heads (asked at most once per 30 seconds, the answer and the bundles that came with it cached in
// `.varn/forge-view`), the versions and objects it lacks fetched as bundles and applied to this
// handle only, and the heads whose new versions are ticket-only and signed by this repository's
// keys. A handle a forge bundle was applied to is marked and never persists.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-ticket/load.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// Takes a version into this handle's graph: whether the graph holds it now.
using AdoptVersion = std::function<std::expected<bool, CliError>(Workspace&, const codec::Oid&)>;

// The three requests of a forge read. A failure is the network error's display text.
struct ForgeCalls {
  // GET /info, unsigned: whether the host says it is a forge.
  std::function<std::expected<bool, std::string>(std::string_view url)> is_forge;
  // Signed /ref: the forge's heads in its order.
  std::function<std::expected<std::vector<codec::Oid>, std::string>(
      std::string_view url, const codec::IdentityKeypair& identity)>
      heads;
  // Signed /fetch: one bundle beyond the haves, with the wanted objects.
  std::function<std::expected<codec::Bytes, std::string>(
      std::string_view url, const codec::IdentityKeypair& identity,
      std::span<const codec::Oid> haves, std::span<const codec::Oid> wanted)>
      fetch;
};
// At most this many objects are asked for in one /fetch.
inline constexpr std::size_t kForgeObjectsPerFetch = 32;

// The most of one /fetch answer a ticket read keeps in memory. The route's own cap serves a pull
// of any history (4 GiB); a ticket read asks for ticket files only, at most kForgeObjectsPerFetch
// of them, and none is larger than an attachment. Each object's allowance adds room for what
// sealing and the bundle's entry add (a nonce, a tag, its address and a wrapped key per reader:
// far below 64 KiB). The version records come on top: the first answer carries every version the
// forge holds beyond this position, full manifests included, and 64 MiB of them is hundreds of
// versions of a large tree. A forge further ahead than that is read locally until a pull brings
// its main; one that sends more than asked is cut off here, not at 4 GiB.
inline constexpr std::uint64_t kForgeObjectAllowance = ticket::kAttachmentCap + 64 * 1024;
inline constexpr std::uint64_t kForgeVersionRecordsAllowance = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kForgeFetchAnswerCap =
    kForgeObjectsPerFetch * kForgeObjectAllowance + kForgeVersionRecordsAllowance;

// How long a ticket read waits on the forge. /info and /ref answer with records of a few KiB, so
// `timeout` bounds each of those exchanges whole. A /fetch answer may be hundreds of MiB on a slow
// link, which no short total fits: its deadline is `timeout` plus a second for each floor's worth
// of bytes that arrived, so an answer arriving at the floor's pace may take its time and a
// trickled one ends soon after `timeout`. Either way the read ends in a Failed status.
inline constexpr std::uint64_t kForgeFetchFloorBytesPerSecond = 64 * 1024;
struct ForgeReadLimits {
  net::Nanos timeout = net::kRouteTimeout;
  std::uint64_t fetch_cap = kForgeFetchAnswerCap;
};

// The forge client's calls, within the limits (tests make them small).
ForgeCalls forge_client_calls(const ForgeReadLimits& limits = {});

// Never fails: what kept the forge out is the status.
ticket::ForgeRead read_forge_view(Workspace& workspace, bool offline,
                                  const std::optional<codec::Oid>& landed_main,
                                  const std::optional<codec::Oid>& position,
                                  const AdoptVersion& adopt,
                                  const ForgeCalls& calls = forge_client_calls());

// Marks the handle as holding a forge's changes, then applies the bundle to its engine in memory
// (every version's id and signature checked; only a sync bundle, carrying no object beyond the
// asked ones and those its versions name) and, in a lane, takes the store's keys.
std::expected<void, CliError> apply_forge_bundle(Workspace& workspace, codec::ByteView bundle,
                                                 std::span<const codec::Oid> asked);

// The ticket files of the change's version that differ from its base.
std::vector<ticket::TicketEntry> forge_change_files(const Workspace& workspace,
                                                    const ticket::ForgeChange& change);

}  // namespace varn::work
