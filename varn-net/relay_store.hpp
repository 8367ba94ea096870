#pragma once
// The relay's store: one directory with a repository store's layout, a `role` marker that tells
// it apart from a working repository's store, and the grant mailbox's `grants/` beside it. A
// `RelayStore` holds the engine loaded from the directory once and is the only way in to it:
// every operation takes the store's own lock, so no caller locks for it and store operations
// never overlap. A running relay's store also holds the directory's serve lock for its life (one
// relay per directory); the maintenance verbs load one without it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-net/net_error.hpp"

namespace varn::net {

// What retiring a head finds: the versions only it reaches (ancestors first), how many of its
// versions another live head still reaches, the other live heads in list order, and the head.
struct AbandonReport {
  std::vector<codec::Oid> candidates;
  std::uint64_t shared = 0;
  std::vector<codec::Oid> remaining;
  codec::Oid head;
};

// The store's collection, with the grant mailbox's interrupted writes in `mailbox_swept`.
using RelayGcReport = core::GcReport;

// A sync bundle answer taken from the store under its lock and written after the lock is let go:
// its objects and keys as bytes, its records as the engine's own nodes. While one lives the store
// does not replace its engine (a reload waits for it), and nothing else takes a held node away, so
// writing it needs no lock and a slow reader holds up no other request.
class BundleStream {
 public:
  BundleStream(core::SyncBundleParts parts, std::shared_ptr<void> hold)
      : parts_(std::move(parts)), hold_(std::move(hold)) {}
  // The bundle's bytes, exactly those relay_fetch or relay_negotiate answer, in pieces of about a
  // mebibyte; false when the sink stopped or a record could not be written.
  bool write(const std::function<bool(codec::ByteView)>& sink) const;
  // The same bytes in one buffer, for a caller that sends or keeps the answer whole; none when a
  // record could not be written.
  std::optional<codec::Bytes> whole() const;
  // About how many bytes write gives, from the records' sizes as held; enough to size a
  // compression window by.
  std::uint64_t size_hint() const;

 private:
  core::SyncBundleParts parts_;
  std::shared_ptr<void> hold_;
};

class RelayStore {
 public:
  struct State;

  explicit RelayStore(std::unique_ptr<State> state);
  RelayStore(RelayStore&&) noexcept;
  RelayStore& operator=(RelayStore&&) noexcept;
  ~RelayStore();

  // The directory as the caller named it.
  const std::filesystem::path& dir() const;

  // The push allowlist, whose keys the engine honours (an empty list is an open relay, which
  // honours a burn only from the author of a version recording its target). Kept across the
  // reloads the store makes.
  void install_push_allowlist(std::vector<codec::PublicKey> keys);

  // The head list: 32-byte version ids, no two equal.
  NetResult<std::vector<codec::Oid>> relay_heads() const;

  // The readers' questions. Each takes the reader's list by value and sorts it before it waits for
  // the lock: a request may name millions of ids, and under the lock the list is matched against
  // what the store holds in one pass.
  //
  // The bytes of a sync bundle of every sendable version beyond the reader's have ids, with every
  // object those versions name and the keys the key rule lets travel.
  NetResult<codec::Bytes> relay_negotiate(std::vector<codec::Oid> have) const;
  // The bytes of a sync bundle of the versions beyond the have ids (cut to `depth` generations
  // when not 0) carrying only the wanted objects.
  NetResult<codec::Bytes> relay_fetch(std::vector<codec::Oid> have,
                                      std::span<const codec::Oid> wanted,
                                      std::uint32_t depth) const;
  // The same two answers, to be written once the lock is let go.
  NetResult<std::shared_ptr<const BundleStream>> relay_negotiate_stream(
      std::vector<codec::Oid> have) const;
  NetResult<std::shared_ptr<const BundleStream>> relay_fetch_stream(
      std::vector<codec::Oid> have, std::span<const codec::Oid> wanted, std::uint32_t depth) const;
  // The addresses of the objects held here that the sendable versions beyond the have ids name,
  // ascending.
  NetResult<std::vector<codec::Oid>> relay_offer(std::vector<codec::Oid> have) const;
  // The offered addresses this store neither holds nor burned, with those its own versions name
  // and it lacks, ascending.
  NetResult<std::vector<codec::Oid>> relay_wants(std::vector<codec::Oid> offered) const;

  // Takes a pushed sync bundle in and writes the whole engine back. A bundle that does not
  // decode, is not a sync bundle or carries a change whose signature does not hold stores
  // nothing (Engine). A save that fails leaves nothing of the push declared: the engine is loaded
  // again from the directory and the failure is a fault (Io), so the relay never declares heads
  // its disk lacks.
  NetResult<void> relay_stow(codec::ByteView bundle, const codec::PublicKey& pusher);

  // Retires a live head that is not the only one (Engine refusals, 12 hex digits of the id);
  // with apply, the head list loses it on disk and the store reloads what it wrote.
  NetResult<AbandonReport> abandon_relay_head(const codec::Oid& head, bool apply);

  // The store's collection, then the grant mailbox's interrupted writes (removed unless dry run).
  NetResult<RelayGcReport> relay_gc(bool dry_run, bool pack);

  // The store's census with the grant mailbox's interrupted writes counted among its stages.
  NetResult<core::StoreCensus> relay_store_summary() const;

  // Runs a reader over the engine under the store's lock: the door for what is built from the
  // engine (negotiation answers, bundles for readers), finished before the lock is let go.
  NetResult<void> with_engine(const std::function<void(const core::Engine&)>& read) const;

 private:
  std::unique_ptr<State> state_;
};

// True when the directory's `role` file, trimmed of white space, reads exactly "relay".
bool is_relay_dir(const std::filesystem::path& dir);

// Opens the relay directory for serving, creating it (with its parents) when it holds no store
// yet: `role` is written first, then the empty engine of "@relay". Refuses a working
// repository's store (Io), writing nothing, and a directory another running relay holds (Io).
// The store keeps the directory's serve lock until it is destroyed.
NetResult<RelayStore> open_relay_store(const std::filesystem::path& dir);

// Loads an existing relay store for a maintenance verb: no creation and no serve lock.
NetResult<RelayStore> load_relay_store(const std::filesystem::path& dir);

// The first 12 hex digits of a head id, as the refusals name it.
std::string short_head_id(const codec::Oid& id);

// The refusals' own texts.
std::string served_elsewhere_text(const std::filesystem::path& dir);

}  // namespace varn::net
