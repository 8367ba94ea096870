/*
 * Learns which heads a remote forge names, brings the versions and ticket objects behind them into
 * the workspace's engine, and returns the accepted changes with a status. read_forge_view drives
 * this: it takes the heads from a saved record or a new call, replays saved bundles, fetches what
 * is still missing and only then judges the heads. It reaches the network through the ForgeCalls
 * it is given, which forge_client_calls can build. Bundles, saved or fetched, enter through
 * apply_forge_bundle. Failures come back as a status in the result, not as an error.
 */
#include "varn-work/ticket/forge_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/sync/bundle_apply.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-ticket/forge_checks.hpp"
#include "varn-ticket/forge_heads.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kForgeViewFile = "forge-view";

// Kept in the store directory, so working trees over the same store share one record.
fs::path forge_view_path(const Workspace& workspace) {
  return workspace.layout.store_dir / kForgeViewFile;
}

// Any failure, a missing file included, reads as no bytes.
codec::Bytes load_forge_view(const Workspace& workspace) {
  auto bytes = core::read_with_retry(forge_view_path(workspace));
  return bytes ? std::move(*bytes) : codec::Bytes{};
}

void save_forge_view(const Workspace& workspace, const ticket::ForgeViewRecord& record) {
  // A view that cannot be saved is asked for again next time; the read itself stands.
  (void)core::write_atomic(forge_view_path(workspace), format_forge_view(record));
}

ticket::ForgeRead forge_read_of(ticket::ForgeStatus::Kind kind) {
  ticket::ForgeRead read;
  read.status.kind = kind;
  return read;
}

// Failure texts may carry a forge's own words, and every reader shows them.
ticket::ForgeRead forge_failed(std::string text) {
  ticket::ForgeRead read;
  read.status.kind = ticket::ForgeStatus::Kind::kFailed;
  read.status.failure = cage_control_chars(text);
  return read;
}

// The keypair that signs the forge's requests, or why there is none.
std::expected<const codec::IdentityKeypair*, std::string> forge_signer(const Workspace& workspace) {
  // Tested before the keypair, so that a locked repository is reported as locked and the user is
  // not told to generate a new key.
  if (workspace.custody_lock) {
    return std::unexpected(std::string(
        "this repo's custody is locked, and a forge authenticates every request with its "
        "identity key"));
  }
  if (!workspace.keypair) {
    return std::unexpected(std::string("no identity keypair — run `varn keygen` to generate one"));
  }
  // Points at the workspace's own keypair, so it must not be used after the workspace lets go of
  // it.
  return workspace.keypair.get();
}

std::vector<codec::Oid> forge_local_tips(const Workspace& workspace,
                                         const std::optional<codec::Oid>& landed_main,
                                         const std::optional<codec::Oid>& position) {
  // These are sent to the forge as what this side already has. The landed main or the position may
  // also be a graph head, so repeats are removed, and unique needs the sort to bring equals
  // together: heads B and A with main A become A, B.
  std::vector<codec::Oid> tips = workspace.engine.graph_heads();
  if (landed_main) tips.push_back(*landed_main);
  if (position) tips.push_back(*position);
  std::ranges::sort(tips);
  tips.erase(std::unique(tips.begin(), tips.end()), tips.end());
  return tips;
}

// The heads neither the graph holds nor the handle's store can bring in.
std::expected<std::vector<codec::Oid>, std::string> forge_missing_heads(
    Workspace& workspace, const std::vector<codec::Oid>& heads, const AdoptVersion& adopt) {
  std::vector<codec::Oid> missing;
  for (const codec::Oid& head : heads) {
    if (workspace.engine.graph_holds(head)) continue;
    // There are three outcomes: an error ends the whole search, true means the head has been
    // brought in, and false leaves it for the forge to supply.
    auto held = adopt(workspace, head);
    if (!held) return std::unexpected(std::move(held.error().message));
    if (!*held) missing.push_back(head);
  }
  return missing;
}

}  // namespace

ForgeCalls forge_client_calls(const ForgeReadLimits& limits) {
  // A forge that trickles an answer must not hold the ticket verbs: every call has a deadline over
  // its whole exchange, and a /fetch answer is kept only to the ticket read's cap.
  net::ForgeCallBounds records;
  records.timeout = limits.timeout;
  records.deadline = limits.timeout;
  net::ForgeCallBounds bundles;
  // The size of a bundle varies with what is missing, so no fixed deadline is set here as it is
  // for the records; a floor rate and the cap bound it instead.
  bundles.timeout = limits.timeout;
  bundles.floor_bytes_per_second = kForgeFetchFloorBytesPerSecond;
  bundles.cap = limits.fetch_cap;
  ForgeCalls calls;
  // The lambdas outlive this call, so they capture copies; limits itself is only a reference to
  // the caller's object.
  calls.is_forge = [limits](std::string_view url) -> std::expected<bool, std::string> {
    auto info = net::client_info_within(url, limits.timeout);
    if (!info) return std::unexpected(net::net_error_display(info.error()));
    return info->forge;
  };
  calls.heads = [records](std::string_view url, const codec::IdentityKeypair& identity)
      -> std::expected<std::vector<codec::Oid>, std::string> {
    auto tip = net::forge_tip_call(url, identity, records);
    if (!tip) return std::unexpected(net::net_error_display(tip.error()));
    return std::move(tip->heads);
  };
  calls.fetch =
      [bundles](std::string_view url, const codec::IdentityKeypair& identity,
                std::span<const codec::Oid> haves,
                std::span<const codec::Oid> wanted) -> std::expected<codec::Bytes, std::string> {
    auto bundle = net::client_forge_fetch(url, identity, haves, wanted, 0, bundles);
    if (!bundle) return std::unexpected(net::net_error_display(bundle.error()));
    // The view keeps each answer beside it, within this read's own cap.
    return bundle->to_bytes();
  };
  return calls;
}

std::expected<void, CliError> apply_forge_bundle(Workspace& workspace, codec::ByteView bundle,
                                                 std::span<const codec::Oid> asked) {
  // Set before anything is applied, so it stays set when a later step returns an error.
  workspace.forge_view = true;
  core::ApplyOptions options;
  options.now = workspace.now;
  // A failure to load this list ends the call before the bundle is applied, so no bundle goes in
  // without it.
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error(codec::codec_error_display(abandoned.error())));
  options.abandoned = std::move(*abandoned);
  core::FetchAnswer answer;
  // Carries the ids that were requested by name; an empty span means that none were.
  answer.asked.insert(asked.begin(), asked.end());
  auto applied = core::apply_bundle(workspace.engine, bundle, options, answer);
  if (!applied) return std::unexpected(cli_error(codec::codec_error_display(applied.error())));
  // Has to follow the bundle. A failure in this step is returned even though the bundle itself has
  // already been applied.
  if (core::is_lane_position(workspace.layout)) {
    if (auto taken = core::apply_view_entries(workspace.engine, workspace.layout); !taken) {
      return std::unexpected(cli_error(codec::codec_error_display(taken.error())));
    }
  }
  return {};
}

std::vector<ticket::TicketEntry> forge_change_files(const Workspace& workspace,
                                                    const ticket::ForgeChange& change) {
  const std::optional<codec::ManifestMap> own = workspace.engine.graph_manifest(change.version);
  // A version the graph does not hold gives an empty list, so the caller collects no addresses for
  // it instead of failing.
  if (!own) return {};
  return ticket::ticket_paths_changed(*own, change.base);
}

ticket::ForgeRead read_forge_view(Workspace& workspace, bool offline,
                                  const std::optional<codec::Oid>& landed_main,
                                  const std::optional<codec::Oid>& position,
                                  const AdoptVersion& adopt, const ForgeCalls& calls) {
  using Kind = ticket::ForgeStatus::Kind;
  // Tested first, so an offline read looks at neither the remote nor the saved record.
  if (offline) return forge_read_of(Kind::kOffline);
  auto remote = resolve_remote(workspace, RemoteSelector{});
  // A remote that cannot be resolved and an empty one both read as no forge, not as a failure.
  if (!remote || remote->empty()) return forge_read_of(Kind::kNoForge);
  const std::string url = std::move(*remote);
  // Puts the url before errors from dealing with the forge; local ones, such as a missing key, go
  // to forge_failed directly.
  const auto failed_at = [&](std::string_view error) {
    return forge_failed(fmt::format("{}: {}", url, error));
  };

  const codec::Bytes cached_bytes = load_forge_view(workspace);
  std::optional<ticket::ForgeViewRecord> cached = ticket::parse_forge_view(cached_bytes, url);
  const std::uint64_t now = workspace.recorded_now;

  ticket::ForgeViewRecord view;
  view.url = url;
  // asked tells that the heads came from the forge during this read, changed that the bundles
  // differ from the saved ones. Either is a reason to save the record.
  bool asked = false;
  bool changed = false;
  // A fresh record supplies the heads without a network call. Its old time is kept, so using it
  // does not prolong its life.
  if (cached && ticket::forge_view_fresh(cached->at, now)) {
    view.heads = cached->heads;
    view.at = cached->at;
  } else {
    auto is_forge = calls.is_forge(url);
    if (!is_forge) return failed_at(is_forge.error());
    // Settled before the key is looked for, so a remote that is not a forge does not fail over a
    // locked or absent key.
    if (!*is_forge) return forge_read_of(Kind::kNoForge);
    auto signer = forge_signer(workspace);
    if (!signer) return forge_failed(std::move(signer.error()));
    auto heads = calls.heads(url, **signer);
    if (!heads) return failed_at(heads.error());
    view.heads = std::move(*heads);
    view.at = now;
    asked = true;
  }

  // Saved bundles belong to the saved heads and are replayed only when the heads are equal. This
  // also holds after a new call: an outdated record whose heads the forge repeats keeps its
  // bundles. When the heads differ, view.bundles starts out empty.
  if (cached && cached->heads == view.heads) {
    for (const codec::Bytes& bundle : cached->bundles) {
      // The cache was filled from the forge's answers: what those may carry, it may.
      const std::vector<codec::Oid> named = core::missing_objects(workspace.engine);
      if (!apply_forge_bundle(workspace, bundle, named)) {
        // One bundle that does not apply discards them all, and changed marks the record for
        // rewriting. Heads and objects still missing are fetched below.
        view.bundles.clear();
        changed = true;
        break;
      }
      view.bundles.push_back(bundle);
    }
  }

  std::vector<codec::Oid> tips = forge_local_tips(workspace, landed_main, position);
  auto missing = forge_missing_heads(workspace, view.heads, adopt);
  if (!missing) return forge_failed(std::move(missing.error()));
  // The signer is looked up only when something must be fetched, so a fresh record with everything
  // already held can be read while custody is locked.
  if (!missing->empty()) {
    auto signer = forge_signer(workspace);
    if (!signer) return forge_failed(std::move(signer.error()));
    auto bundle = calls.fetch(url, **signer, tips, {});
    if (!bundle) return failed_at(bundle.error());
    if (auto applied = apply_forge_bundle(workspace, *bundle, {}); !applied) {
      return failed_at(applied.error().message);
    }
    view.bundles.push_back(std::move(*bundle));
    changed = true;
    // Checked again because an answer that applied without error need not contain all the heads
    // the forge named. Going on would judge heads whose versions are not here.
    missing = forge_missing_heads(workspace, view.heads, adopt);
    if (!missing) return forge_failed(std::move(missing.error()));
    if (!missing->empty()) {
      std::vector<std::string> ids;
      for (const codec::Oid& id : *missing) ids.push_back(codec::hex_encode(id));
      return forge_failed(fmt::format("{} names {} head(s) it did not serve: {}", url,
                                      missing->size(), fmt::join(ids, " ")));
    }
  }

  const std::set<codec::PublicKey> trusted = identity::own_public_keys(workspace.layout.store_dir);
  ticket::ForgeHeadsRead heads =
      ticket::accept_forge_heads(workspace.engine, trusted, view.heads, landed_main, position);

  std::vector<codec::Oid> addresses;
  for (const ticket::ForgeChange& change : heads.changes) {
    for (const ticket::TicketEntry& file : forge_change_files(workspace, change)) {
      addresses.push_back(file.address);
    }
  }
  // Several changes can lead to the same address, so repeats are removed before asking which
  // objects are missing.
  std::ranges::sort(addresses);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const std::vector<codec::Oid> wanted = core::missing_object_set(workspace.engine, addresses);
  if (!wanted.empty()) {
    auto signer = forge_signer(workspace);
    if (!signer) return forge_failed(std::move(signer.error()));
    // Computed again, since the bundle applied above may have changed the graph heads.
    tips = forge_local_tips(workspace, landed_main, position);
    // If the limit were 100 and 250 objects were wanted, the batches would start at 0, 100 and 200
    // and hold 100, 100 and 50. Each span points into wanted, which must stay unchanged until the
    // loop ends.
    for (std::size_t start = 0; start < wanted.size(); start += kForgeObjectsPerFetch) {
      const std::span<const codec::Oid> batch(
          wanted.data() + start, std::min(kForgeObjectsPerFetch, wanted.size() - start));
      auto bundle = calls.fetch(url, **signer, tips, batch);
      if (!bundle) return failed_at(bundle.error());
      if (auto applied = apply_forge_bundle(workspace, *bundle, batch); !applied) {
        return failed_at(applied.error().message);
      }
      view.bundles.push_back(std::move(*bundle));
      changed = true;
    }
  }

  // Reached only when no earlier step failed, so a failed read leaves the previous record in
  // place. A fresh record that was used as it stood is not written again.
  if (asked || changed) save_forge_view(workspace, view);

  ticket::ForgeRead read;
  read.status.kind = Kind::kRead;
  read.status.from_cache = !asked;
  // This is the age of the heads, even when bundles were fetched during this read: heads recorded
  // at 1000 and used at 1030 give 30.
  read.status.age = asked ? 0 : now - view.at;
  read.changes = std::move(heads.changes);
  read.read_count = heads.read_count;
  read.not_read_count = heads.not_read_count;
  return read;
}

}  // namespace varn::work
