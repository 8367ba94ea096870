#pragma once
// The forge's ticket changes that have not landed, read over this position: the default remote's
// heads (asked at most once per 30 seconds, the answer and the bundles that came with it cached in
// `.varn/forge-view`), the versions and objects it lacks fetched as bundles and applied to this
// handle only, and the heads whose new versions are ticket-only and signed by this repository's
// keys. A handle a forge bundle was applied to is marked and never persists.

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
#include "varn-ticket/load.hpp"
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
// The forge client's calls.
ForgeCalls forge_client_calls();

// At most this many objects are asked for in one /fetch.
inline constexpr std::size_t kForgeObjectsPerFetch = 32;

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
