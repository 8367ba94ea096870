#pragma once
// A relay or forge read through a body-less cache position: the record a question carries about
// it, and fetching into it exactly the bodies a question reads, in batches.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/seek/seek_answer.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/sync/fetch_passes.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// What a question over a host's cache position knows of it.
struct HostPosition {
  Freshness freshness;
  std::string target;  // the host's URL as the verb resolved it
  // How the host answered /info (a relay, one whose reads are signed, or a forge): it decides
  // which calls read it and whether they are signed. Never the git kind.
  RefreshRecord::Kind kind = RefreshRecord::Kind::kRelay;
};

// The position a question reads a host through, and what it knows of it.
struct OpenedHostPosition {
  Workspace workspace;
  HostPosition host;
};

// Opens the cache position of the host at `url` under the cache home, making it on first use
// with copies of the lender's key files and refreshing it with the metadata half of a pull at
// depth one unless its record lies inside `fresh_window` (0: none). Only one invocation makes a
// position at a time; one that fails after making it removes it.
std::expected<OpenedHostPosition, CliError> prepare_host_position(const std::filesystem::path& home,
                                                                  std::string_view url,
                                                                  const Workspace& lender,
                                                                  std::uint64_t fresh_window);

// A host's /info is asked within this, the whole exchange: a host that trickles its answer
// cannot hold a question past it.
inline constexpr std::chrono::seconds kSeekInfoDeadline{5};

// At most this many bodies are asked of the host in one request.
inline constexpr std::size_t kDeferredBodiesPerFetch = 256;

// The host as the sync calls reach it, signing with the position's identity where the host
// wants signed reads.
SyncHost host_position_sync_host(const HostPosition& host, const Workspace& position);

// Fetches into the position every body on the list it does not hold, in batches of
// kDeferredBodiesPerFetch, each applied before the next is asked; batches applied before a
// failure stay. Never leaves the shallow note of a fetch behind.
std::expected<void, CliError> fetch_deferred_bodies(const HostPosition& host, Workspace& position,
                                                    std::span<const codec::Oid> addresses);
std::expected<void, CliError> fetch_deferred_bodies(const HostPosition& host, Workspace& position,
                                                    std::span<const codec::Oid> addresses,
                                                    const FetchCalls& calls);

}  // namespace varn::work
