#include "varn-net/relay_store.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <sys/stat.h>

#include "varn-codec/invariant.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/engine/stow.hpp"
#include "varn-core/engine/sweep.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/position_view.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-net/relay_dir_lock.hpp"

namespace varn::net {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRelayIdentity = "@relay";
constexpr std::string_view kRoleText = "relay";
// How many stowed versions the engine holds decoded before it reads them from the graph file
// again: reading the file back costs a pass over its index, so a run of small pushes pays it once
// per this many versions, while a long push's memory stays bounded by them.
constexpr std::size_t kDecodedVersionsHeld = 64;
constexpr std::string_view kGrantBundleRefusal =
    "a relay can only stow sync bundles (tag 0), not grant bundles";

NetError engine_error(const codec::CodecError& error) {
  // The engine says a grant bundle is no sync bundle as a backend error; the relay's own
  // refusal is that sentence alone.
  if (error.kind() == codec::CodecErrorKind::Backend &&
      error.backend_message() == kGrantBundleRefusal) {
    return NetError::engine(std::string(kGrantBundleRefusal));
  }
  return NetError::engine(codec::codec_error_display(error));
}

fs::path grants_dir(const fs::path& dir) {
  return dir / "grants";
}

// Any entry named `identity` whose metadata reads marks a store that already exists.
bool has_identity(const fs::path& dir) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(dir / "identity", error);
  return !error && status.type() != fs::file_type::not_found;
}

bool absent(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

// Whether the directory holds no store state yet: no graph, no head list and no object. A first
// save writes the objects, then `identity` and the engine's other records, the graph and last the
// head list, so a creation killed inside it leaves this too, and saving a fresh store over it loses
// nothing. A store that has held anything keeps its graph and head list; one that lost its
// `identity` is left to the load to name, rather than saved over with an empty head list.
bool holds_no_store_state(const fs::path& dir) {
  if (!absent(dir / "graph") || !absent(dir / "heads")) return false;
  std::error_code error;
  const fs::directory_iterator objects(dir / "objects", error);
  if (error) return error == std::errc::no_such_file_or_directory;
  return objects == fs::directory_iterator();
}

NetError working_repo_refusal(const fs::path& dir) {
  return NetError::io(dir.string() + " is a working repo, not a relay; refusing to serve it");
}

}  // namespace

struct RelayStore::State {
  State(fs::path dir_in, core::Engine engine_in, std::optional<RelayDirLock> lock_in)
      : dir(std::move(dir_in)), engine(std::move(engine_in)), dir_lock(std::move(lock_in)) {
    note_graph();
  }

  void install_policy() {
    if (push_allowlist) core::install_relay_purge_policy(engine, *push_allowlist);
  }

  std::optional<NetError> refusal() {
    if (broken) return NetError::io(*broken);
    return graph_cut_short();
  }

  // The graph is read through a mapping of its file, which the store only ever appends to or
  // replaces whole, and versions read from it keep reading it. A file cut short in place under the
  // running relay would leave the mapping reaching past its end, and a read there kills the
  // process: the store is read from disk again before anything uses it, and while that read fails
  // every request is refused naming the file. The size is the one noted when the store was last
  // read or written, never less than what is mapped.
  std::optional<NetError> graph_cut_short() {
    if (!graph_seen) return std::nullopt;
    const fs::path path = dir / "graph";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || graph_seen->st_dev != st.st_dev ||
        graph_seen->st_ino != st.st_ino || st.st_size >= graph_seen->st_size) {
      return std::nullopt;
    }
    auto loaded = core::load_engine_at(dir);
    if (!loaded) {
      return NetError::io(
          path.string() + " was cut short while the relay served it (" +
          std::to_string(st.st_size) + " of " + std::to_string(graph_seen->st_size) +
          " bytes) and no longer reads: " + codec::codec_error_display(loaded.error()) +
          "; put the whole file back or restart the relay");
    }
    {
      const std::unique_lock quiet(streams);
      engine = std::move(*loaded);
    }
    named = {};
    install_policy();
    note_graph();
    return std::nullopt;
  }

  // A stow decodes its versions whole, manifests and all, to check them. Once the graph file
  // holds them the engine reads them from there, as it reads the rest of the history: a long push
  // never gathers its records in memory, and the next save offers the file only the versions it
  // lacks instead of ordering every version the relay holds. A file that cannot be read back, or
  // that lacks a head, leaves the engine holding what it holds.
  // An answer still being written reads the held versions in place: the swap waits for the next
  // stow that finds none in flight, rather than taking the versions from under it or holding
  // every request up behind a slow reader.
  void read_graph_from_file() {
    const std::unique_lock quiet(streams, std::try_to_lock);
    if (!quiet.owns_lock()) return;
    decoded_versions = 0;
    const std::vector<codec::Oid> heads = engine.graph_heads();
    auto file = core::load_graph_indexed(core::StoreLayout::primary(dir), heads);
    if (!file) return;
    for (const codec::Oid& head : heads) {
      if (!(*file)->number_of(head)) return;
    }
    core::ViewParts parts;
    parts.heads = heads;
    engine.replace_graph_indexed(std::move(*file), std::move(parts));
  }

  // Whether the graph file is another than the one the engine reads its versions from: a save
  // that had to write it whole (the first, into a new relay) leaves the engine reading the old.
  bool graph_file_replaced() const {
    const std::optional<core::FileIdentity> read_from = engine.graph_file_identity();
    struct stat st {};
    if (!read_from || ::stat((dir / "graph").c_str(), &st) != 0) return true;
    return read_from->device != static_cast<std::uint64_t>(st.st_dev) ||
           read_from->inode != static_cast<std::uint64_t>(st.st_ino);
  }

  void note_graph() {
    struct stat st {};
    if (::stat((dir / "graph").c_str(), &st) == 0) {
      graph_seen = st;
    } else {
      graph_seen.reset();
    }
  }

  // After a failed save the engine in memory is ahead of the directory: it is replaced by what
  // the directory holds, so nothing is declared that a restart would not find. When even that
  // load fails the store refuses everything until the relay is restarted.
  NetError reload_after_failed_save(const codec::CodecError& error, NetError::Kind kind,
                                    std::string_view consequence) {
    const std::string what = codec::codec_error_display(error);
    auto loaded = core::load_engine_at(dir);
    if (!loaded) {
      broken = "the relay's store in " + dir.string() +
               " could not be read back after a failed save (" +
               codec::codec_error_display(loaded.error()) +
               "); restart the relay once the disk is sound";
      return NetError::io(what + " — " + *broken);
    }
    {
      const std::unique_lock quiet(streams);
      engine = std::move(*loaded);
    }
    named = {};
    install_policy();
    note_graph();
    return NetError{kind, what + std::string(consequence)};
  }

  fs::path dir;
  core::Engine engine;
  std::optional<RelayDirLock> dir_lock;
  std::optional<std::vector<codec::PublicKey>> push_allowlist;
  std::optional<std::string> broken;
  std::optional<struct stat> graph_seen;
  // What the fetch answers look up between requests; forgotten whenever the engine may change.
  core::NamedAddresses named;
  // Versions stowed since the engine last read its graph from the file, held decoded.
  std::size_t decoded_versions = 0;
  mutable std::mutex mutex;
  // Held shared by each answer being written from the engine's nodes, and whole while the engine
  // is replaced, so no answer reads a node that is gone.
  mutable std::shared_mutex streams;
};

RelayStore::RelayStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
RelayStore::RelayStore(RelayStore&&) noexcept = default;
RelayStore& RelayStore::operator=(RelayStore&&) noexcept = default;
RelayStore::~RelayStore() = default;

const fs::path& RelayStore::dir() const {
  return state_->dir;
}

void RelayStore::install_push_allowlist(std::vector<codec::PublicKey> keys) {
  const std::lock_guard guard(state_->mutex);
  state_->push_allowlist = std::move(keys);
  state_->install_policy();
}

NetResult<std::vector<codec::Oid>> RelayStore::relay_heads() const {
  const std::lock_guard guard(state_->mutex);
  if (auto refused = state_->refusal()) return std::unexpected(std::move(*refused));
  return state_->engine.graph_heads();
}

namespace {

// The answer a caller takes whole is the streamed one collected, so both are one path.
NetResult<codec::Bytes> collected(NetResult<std::shared_ptr<const BundleStream>> stream) {
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto bytes = (*stream)->whole();
  if (!bytes) return std::unexpected(NetError::engine("the bundle could not be written whole"));
  return std::move(*bytes);
}

}  // namespace

NetResult<codec::Bytes> RelayStore::relay_negotiate(std::vector<codec::Oid> have) const {
  return collected(relay_negotiate_stream(std::move(have)));
}

NetResult<codec::Bytes> RelayStore::relay_fetch(std::vector<codec::Oid> have,
                                                std::span<const codec::Oid> wanted,
                                                std::uint32_t depth) const {
  return collected(relay_fetch_stream(std::move(have), wanted, depth));
}

bool BundleStream::write(const std::function<bool(codec::ByteView)>& sink) const {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  return core::write_sync_bundle_parts(parts_, kPiece, sink);
}

std::optional<codec::Bytes> BundleStream::whole() const {
  codec::Bytes bytes;
  const bool written = write([&](codec::ByteView piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  });
  if (!written) return std::nullopt;
  return bytes;
}

std::uint64_t BundleStream::size_hint() const {
  // A record is its manifest's entries and a few hundred bytes besides (ids, keys, signature,
  // message); a decoded manifest's entries are counted at a path and an address each.
  constexpr std::uint64_t kRecordBeside = 256;
  constexpr std::uint64_t kEntryGuess = 80;
  std::uint64_t total = parts_.head.size() + parts_.tail.size();
  for (const core::ChangeNode* node : parts_.records) {
    total += kRecordBeside + node->message.size() + 32 * node->parents.size();
    const auto raw = node->manifest.raw_bytes();
    if (const auto* bytes = std::get_if<codec::RawManifestBytes>(&raw)) {
      total += bytes->bytes.size();
    } else {
      total += kEntryGuess * node->manifest.counts().entries;
    }
  }
  return total;
}

NetResult<std::shared_ptr<const BundleStream>> RelayStore::relay_negotiate_stream(
    std::vector<codec::Oid> have) const {
  core::sort_unique_ids(have);
  const std::lock_guard guard(state_->mutex);
  if (auto refused = state_->refusal()) return std::unexpected(std::move(*refused));
  auto parts = core::sync_bundle_wrapper_parts(state_->engine, have);
  if (!parts) return std::unexpected(engine_error(parts.error()));
  auto hold = std::make_shared<std::shared_lock<std::shared_mutex>>(state_->streams);
  return std::make_shared<const BundleStream>(std::move(*parts), std::move(hold));
}

NetResult<std::shared_ptr<const BundleStream>> RelayStore::relay_fetch_stream(
    std::vector<codec::Oid> have, std::span<const codec::Oid> wanted, std::uint32_t depth) const {
  core::sort_unique_ids(have);
  const std::lock_guard guard(state_->mutex);
  if (auto refused = state_->refusal()) return std::unexpected(std::move(*refused));
  auto parts = core::relay_fetch_bundle_parts(state_->engine, have, wanted, depth, &state_->named);
  if (!parts) return std::unexpected(engine_error(parts.error()));
  auto hold = std::make_shared<std::shared_lock<std::shared_mutex>>(state_->streams);
  return std::make_shared<const BundleStream>(std::move(*parts), std::move(hold));
}

NetResult<std::vector<codec::Oid>> RelayStore::relay_offer(std::vector<codec::Oid> have) const {
  core::sort_unique_ids(have);
  const std::lock_guard guard(state_->mutex);
  if (auto refused = state_->refusal()) return std::unexpected(std::move(*refused));
  return core::held_objects_beyond_heads(state_->engine, have);
}

NetResult<std::vector<codec::Oid>> RelayStore::relay_wants(std::vector<codec::Oid> offered) const {
  core::sort_unique_ids(offered);
  const core::AscendingIds asked(offered);
  core::OfferReading reading;
  {
    const std::lock_guard guard(state_->mutex);
    if (auto refused = state_->refusal()) return std::unexpected(std::move(*refused));
    reading = core::read_offer(state_->engine, asked);
  }
  // The answer may repeat most of the offer: it is built once the store is let go.
  return core::offer_wants(asked, reading);
}

NetResult<void> RelayStore::relay_stow(codec::ByteView bundle, const codec::PublicKey& pusher) {
  const std::lock_guard guard(state_->mutex);
  State& s = *state_;
  s.named = {};
  if (auto refused = s.refusal()) return std::unexpected(std::move(*refused));
  // A bundle refused here has changed nothing: every check comes before the first store.
  auto stowed = core::stow_sync_bundle_recorded(s.engine, bundle, pusher);
  if (!stowed) return std::unexpected(engine_error(stowed.error()));
  if (auto saved = core::persist_engine_at(s.engine, s.dir); !saved) {
    return std::unexpected(s.reload_after_failed_save(
        saved.error(), NetError::Kind::kIo,
        " — the relay did not save this push and declares none of it; push again"));
  }
  s.note_graph();
  s.engine.objects().release_written(stowed->objects);
  s.decoded_versions += stowed->versions;
  if (s.decoded_versions >= kDecodedVersionsHeld || s.graph_file_replaced()) {
    s.read_graph_from_file();
  }
  return {};
}

NetResult<AbandonReport> RelayStore::abandon_relay_head(const codec::Oid& head, bool apply) {
  const std::lock_guard guard(state_->mutex);
  State& s = *state_;
  s.named = {};
  if (auto refused = s.refusal()) return std::unexpected(std::move(*refused));
  const std::vector<codec::Oid> heads = s.engine.graph_heads();
  if (std::ranges::find(heads, head) == heads.end()) {
    return std::unexpected(
        NetError::engine(short_head_id(head) +
                         " is not a live head of this relay — a line is retired by naming "
                         "its tip"));
  }
  if (heads.size() == 1) {
    return std::unexpected(NetError::engine(
        short_head_id(head) +
        " is this relay's only live head — retiring it would leave a relay that declares "
        "nothing, indistinguishable from a fresh one"));
  }
  auto reap = core::relay_reap_candidates(s.engine.change_graph(), head);
  if (!reap) invariant_broken("head membership checked above");
  AbandonReport report;
  report.candidates = std::move(reap->first);
  report.shared = reap->second;
  std::ranges::copy_if(heads, std::back_inserter(report.remaining),
                       [&](const codec::Oid& id) { return id != head; });
  report.head = head;
  if (!apply) return report;

  // Dropping the head takes its node away, which an answer still being written may read.
  std::unique_lock quiet(s.streams);
  s.engine.relay_drop_head(head);
  if (auto saved = core::persist_engine_at(s.engine, s.dir); !saved) {
    quiet.unlock();
    return std::unexpected(s.reload_after_failed_save(saved.error(), NetError::Kind::kEngine, ""));
  }
  auto loaded = core::load_engine_at(s.dir);
  if (!loaded) return std::unexpected(engine_error(loaded.error()));
  s.engine = std::move(*loaded);
  quiet.unlock();
  s.install_policy();
  s.note_graph();
  return report;
}

NetResult<RelayGcReport> RelayStore::relay_gc(bool dry_run, bool pack) {
  const std::lock_guard guard(state_->mutex);
  State& s = *state_;
  s.named = {};
  if (auto refused = s.refusal()) return std::unexpected(std::move(*refused));
  // The mailbox must list before the store is collected, so an unreadable one stops the whole
  // collection before anything is deleted.
  if (auto listed = core::list_store_dir(grants_dir(s.dir)); !listed) {
    return std::unexpected(engine_error(listed.error()));
  }
  auto report = core::gc_collect(s.engine, s.dir, dry_run, pack, /*relay=*/true);
  s.note_graph();
  if (!report) return std::unexpected(engine_error(report.error()));
  auto mailbox = core::sweep_interrupted_writes(grants_dir(s.dir), core::now_secs(),
                                                core::kInterruptedWriteAge, dry_run);
  if (!mailbox) return std::unexpected(engine_error(mailbox.error()));
  report->mailbox_swept = *mailbox;
  return *report;
}

NetResult<core::StoreCensus> RelayStore::relay_store_summary() const {
  const std::lock_guard guard(state_->mutex);
  State& s = *state_;
  if (auto refused = s.refusal()) return std::unexpected(std::move(*refused));
  auto census = core::open_store_summary(s.engine, s.dir);
  if (!census) return std::unexpected(engine_error(census.error()));
  auto mailbox = core::sweep_interrupted_writes(grants_dir(s.dir), core::now_secs(),
                                                core::kInterruptedWriteAge, true);
  if (!mailbox) return std::unexpected(engine_error(mailbox.error()));
  census->stages += mailbox->count;
  census->stage_bytes += mailbox->bytes;
  return *census;
}

NetResult<void> RelayStore::with_engine(
    const std::function<void(const core::Engine&)>& read) const {
  const std::lock_guard guard(state_->mutex);
  if (auto refused = state_->refusal()) return std::unexpected(std::move(*refused));
  read(state_->engine);
  return {};
}

bool is_relay_dir(const fs::path& dir) {
  auto bytes = core::read_file_once(dir / "role");
  if (!bytes) return false;
  const std::string text(bytes->begin(), bytes->end());
  if (!core::is_valid_utf8(text)) return false;
  return core::trim_unicode_space(text) == kRoleText;
}

NetResult<RelayStore> open_relay_store(const fs::path& dir) {
  // A working repository's store is refused before anything is written, the lock file included.
  if (has_identity(dir) && !is_relay_dir(dir)) return std::unexpected(working_repo_refusal(dir));
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(NetError::io(error.message()));
  auto lock = RelayDirLock::try_take(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::unexpected(NetError::io(served_elsewhere_text(dir)));

  // Decided again under the lock: only its holder creates the store.
  if (has_identity(dir) && !is_relay_dir(dir)) return std::unexpected(working_repo_refusal(dir));
  if (holds_no_store_state(dir)) {
    // The marker goes first: a creation stopped after it is finished by the next open, where
    // one stopped before it would leave a store every later open refused as a working repo.
    if (!is_relay_dir(dir)) {
      if (auto written = core::write_atomic(dir / "role", kRoleText); !written) {
        return std::unexpected(NetError::io(written.error().message()));
      }
    }
    core::Engine fresh = core::engine_for_new_store(dir, kRelayIdentity);
    if (auto saved = core::persist_engine_at(fresh, dir); !saved) {
      return std::unexpected(engine_error(saved.error()));
    }
  }
  auto engine = core::load_engine_at(dir);
  if (!engine) return std::unexpected(engine_error(engine.error()));
  return RelayStore(std::make_unique<RelayStore::State>(dir, std::move(*engine), std::move(*lock)));
}

NetResult<RelayStore> load_relay_store(const fs::path& dir) {
  auto engine = core::load_engine_at(dir);
  if (!engine) return std::unexpected(engine_error(engine.error()));
  return RelayStore(std::make_unique<RelayStore::State>(dir, std::move(*engine), std::nullopt));
}

std::string short_head_id(const codec::Oid& id) {
  return codec::hex_encode(id).substr(0, 12);
}

std::string served_elsewhere_text(const fs::path& dir) {
  return dir.string() +
         " is already served by another running relay — one relay per directory; stop that one "
         "first";
}

}  // namespace varn::net
