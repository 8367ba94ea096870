#include "varn-core/engine/persist.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/graph_baseline.hpp"
#include "varn-core/engine/view_state.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/object_digests.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/quarantine_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

// A read of a store-wide file that failed, naming it; errors of other kinds (locked custody
// among them) keep their kind, which callers act on.
CodecError named_read(const fs::path& file, const CodecError& error) {
  if (error.kind() != codec::CodecErrorKind::Backend &&
      error.kind() != codec::CodecErrorKind::UnsupportedFormat) {
    return error;
  }
  return named_file_error(file, error);
}

// A save of the file that failed, naming it.
CodecResult<void> io(const fs::path& file, const IoResult& result) {
  if (!result) return std::unexpected(write_file_error(file, result.error()));
  return {};
}

// As io(), for a save that removes the file when there is nothing to hold.
CodecResult<void> io(const fs::path& file, bool removing, const IoResult& result) {
  if (result || !removing) return io(file, result);
  return std::unexpected(remove_file_error(file, result.error()));
}

CodecResult<StoreLock> take_lock(const StoreLayout& layout) {
  auto lock = acquire_store_lock(layout);
  if (!lock) return std::unexpected(store_lock_error(lock.error()));
  return std::move(*lock);
}

// A merge that added nothing to a file that exists leaves it as it is: rewriting it would cost
// two flushes and change nothing a reader sees. A missing file is always written, because its
// absence can mean something (a primary without a keyring, a lane whose hold is not sealed).
template <class T>
bool already_on_disk(const fs::path& path, const T& merged, const T& stored) {
  std::error_code ec;
  return merged == stored && fs::exists(path, ec);
}

CodecResult<void> write_identity(const Engine& engine, const StoreLayout& layout) {
  const auto text = codec::as_bytes(engine.identity_text());
  auto held = read_with_retry(identity_path(layout));
  if (held && std::ranges::equal(*held, text)) return {};
  return io(identity_path(layout), write_entry_atomic(layout, EntryKind::kIdentity, text));
}

CodecResult<void> merge_manifest(const Engine& engine, const StoreLayout& layout) {
  GrantAuditTrail merged = engine.grants;
  auto stored = load_manifest(layout);
  if (!stored) return std::unexpected(named_read(manifest_path(layout), stored.error()));
  for (auto& [address, rows] : *stored) {
    auto& into = merged[address];
    for (const auto& [grantee, row] : rows) into.try_emplace(grantee, row);
  }
  if (already_on_disk(manifest_path(layout), merged, *stored)) return {};
  return io(manifest_path(layout), save_manifest(layout, merged));
}

// The engine's map unioned with the file's (the engine's entry wins), saved back; in a lane the
// result is folded into the store's file too, where the stored entry wins. The union is made in
// the map read from the file, which holds a key per object of the history: a copy of it beside
// the engine's would be a third.
template <class Map, class Load, class Save, class Finish>
CodecResult<void> merge_key_file(const Map& engine_map, const StoreLayout& layout,
                                 const fs::path& position_path, const fs::path& store_path,
                                 Load load, Save save, Finish finish, Map* on_disk = nullptr) {
  auto stored = load(layout, position_path);
  if (!stored) return std::unexpected(named_read(position_path, stored.error()));
  Map merged = std::move(*stored);
  bool changed = false;
  for (const auto& [address, value] : engine_map) {
    auto [at, inserted] = merged.try_emplace(address, value);
    if (inserted) {
      changed = true;
    } else if (!(at->second == value)) {
      at->second = value;
      changed = true;
    }
  }
  // `finish` only drops entries.
  const std::size_t before = merged.size();
  finish(merged);
  changed = changed || merged.size() != before;
  std::error_code ec;
  if (changed || !fs::exists(position_path, ec)) {
    if (auto saved = save(layout, position_path, merged); !saved) return saved;
  }
  if (on_disk) *on_disk = std::move(merged);
  if (!is_lane_position(layout)) return {};
  const StoreLayout store = store_position(layout);
  auto shared = load(store, store_path);
  if (!shared) return std::unexpected(named_read(store_path, shared.error()));
  Map folded = *shared;
  for (const auto& [address, value] : merged) folded.try_emplace(address, value);
  finish(folded);
  if (already_on_disk(store_path, folded, *shared)) return {};
  return save(store, store_path, folded);
}

// What this process last left in a plain key file, so the next save of a store that stays open
// (a relay, saving after every push) appends the keys it added instead of reading and writing
// every key of the history again. It holds only while the file is the one it describes: another
// writer replaces the file whole (a new inode) or changes its size or time, and the next save
// merges with the file as it stands.
struct KeyFileMark {
  fs::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t entries = 0;  // counted in the file's header; an appended key may repeat one
  PlainKeyring keys;          // what a reader of the file gets, the later of two entries winning
};

std::mutex g_key_mark_lock;
std::optional<KeyFileMark> g_key_mark;

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool mark_describes(const KeyFileMark& mark, const fs::path& path, const struct stat& st) {
  return mark.path == path && mark.device == static_cast<std::uint64_t>(st.st_dev) &&
         mark.inode == static_cast<std::uint64_t>(st.st_ino) &&
         mark.size == static_cast<std::uint64_t>(st.st_size) && mark.mtime_ns == mtime_ns_of(st);
}

// Notes the plain key file as a merge left it, holding `keys`; forgets it when the file's header
// does not read.
void note_key_file(const fs::path& path, PlainKeyring keys) {
  const std::lock_guard guard(g_key_mark_lock);
  g_key_mark.reset();
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return;
  struct stat st {};
  std::array<std::uint8_t, kGraphCountOffset + 4> header{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return;
  }
  KeyFileMark mark;
  mark.path = path;
  mark.device = static_cast<std::uint64_t>(st.st_dev);
  mark.inode = static_cast<std::uint64_t>(st.st_ino);
  mark.size = static_cast<std::uint64_t>(st.st_size);
  mark.mtime_ns = mtime_ns_of(st);
  for (std::size_t i = 0; i < 4; ++i) {
    mark.entries |= static_cast<std::uint32_t>(header[kGraphCountOffset + i]) << (8 * i);
  }
  // A file longer than its counted entries was left so by a killed append: merged whole next.
  if (mark.size != kGraphCountOffset + 4 + std::uint64_t{mark.entries} * 64) return;
  mark.keys = std::move(keys);
  g_key_mark = std::move(mark);
}

// The keys the engine holds that the noted key file lacks (or holds with another key), appended
// to it. Answers false, having written nothing, where only a whole merge will do: a sealed or a
// lane's key file, a file this process did not leave as it is, or a key the save must drop.
CodecResult<bool> append_new_keys(const Engine& engine, const StoreLayout& layout,
                                  const std::set<Oid>& burned) {
  if (layout.custody.mode != CustodyMode::kPlain || is_lane_position(layout)) return false;
  // A maroon record cuts this identity's own keys, which only the whole merge drops.
  if (engine.author_key) return false;
  const fs::path path = keyring_path(layout);
  const std::lock_guard guard(g_key_mark_lock);
  if (!g_key_mark || g_key_mark->path != path) return false;
  KeyFileMark& mark = *g_key_mark;
  for (const Oid& address : burned) {
    if (mark.keys.contains(address) || engine.keyring.contains(address)) return false;
  }
  std::vector<const PlainKeyring::value_type*> added;
  auto held = mark.keys.begin();
  for (const auto& entry : engine.keyring) {
    while (held != mark.keys.end() && held->first < entry.first) ++held;
    if (held != mark.keys.end() && held->first == entry.first && held->second == entry.second) {
      continue;
    }
    added.push_back(&entry);
  }
  auto opened = open_growing_file(path);
  if (!opened) return false;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !mark_describes(mark, path, st)) {
    g_key_mark.reset();
    return false;
  }
  if (added.empty()) return true;
  if (std::uint64_t{mark.entries} + added.size() > 0xFFFFFFFFu) return false;
  codec::ByteWriter records(added.size() * 64);
  for (const auto* entry : added) {
    records.write_fixed(entry->first);
    records.write_raw(entry->second.span());
  }
  auto record_bytes = std::move(records).finish();
  codec::ByteWriter count;
  count.write_u32_len(mark.entries + added.size());
  auto count_bytes = std::move(count).finish();
  if (!record_bytes || !count_bytes) return false;
  // Killed before its count is written, the file reads as it did: the keys past the count are
  // never looked at, and this process's next save, finding the file unlike its note, merges it.
  if (auto appended = append_counted(opened->get(), path, mark.size, *record_bytes,
                                     kGraphCountOffset, *count_bytes);
      !appended) {
    g_key_mark.reset();
    return std::unexpected(write_file_error(path, appended.error()));
  }
  if (::fstat(opened->get(), &st) != 0) {
    g_key_mark.reset();
    return true;
  }
  mark.size = static_cast<std::uint64_t>(st.st_size);
  mark.mtime_ns = mtime_ns_of(st);
  mark.entries += static_cast<std::uint32_t>(added.size());
  for (const auto* entry : added) mark.keys.insert_or_assign(entry->first, entry->second);
  return true;
}

// The graph file grows by the nodes it lacks; it is written whole only where it must differ
// (none yet, an older format, a working node or backslash path in it), and then once.
CodecResult<void> write_graph_file(const Engine& engine, const StoreLayout& layout) {
  // The file the graph was read from holds its versions still while it is the file on disk (it
  // only grows in place): only the others are offered. A file replaced since is offered all.
  std::vector<const ChangeNode*> offered;
  struct stat st {};
  const std::optional<FileIdentity> read_from = engine.graph_file_identity();
  if (read_from && ::stat(graph_path(layout).c_str(), &st) == 0 &&
      read_from->device == static_cast<std::uint64_t>(st.st_dev) &&
      read_from->inode == static_cast<std::uint64_t>(st.st_ino)) {
    offered = engine.graph_unstored_topo_order();
  } else {
    offered = engine.graph_topo_order();
  }
  auto appended = append_graph_for_persist(layout, offered);
  if (!appended) return std::unexpected(appended.error());
  if (*appended != GraphAppend::kRewrite) return {};
  auto stored = load_graph_shared(layout);
  if (!stored) return std::unexpected(stored.error());
  auto written = save_graph_for_persist(layout, graph_for_file(engine, std::move(*stored)));
  if (!written) return std::unexpected(write_file_error(graph_path(layout), written.error()));
  if (*written == GraphWrite::kWritten) return {};
  // Some held manifest could not be copied verbatim: decode everything and write it whole.
  auto decoded = load_graph(layout);
  if (!decoded) return std::unexpected(decoded.error());
  return io(graph_path(layout), save_graph(layout, graph_for_file(engine, std::move(*decoded))));
}

CodecResult<void> merge_deposits(const Engine& engine, const StoreLayout& layout) {
  DepositSet merged = engine.deposits;
  auto stored = load_deposits(layout);
  // Named by its loader, damage with its mending hint.
  if (!stored) return std::unexpected(stored.error());
  merged.insert(stored->begin(), stored->end());
  if (already_on_disk(deposits_path(layout), merged, *stored)) return {};
  return io(deposits_path(layout), save_deposits(layout, merged));
}

CodecResult<void> merge_purges(const Engine& engine, const StoreLayout& layout) {
  PurgeSet merged = engine.purges;
  auto stored = load_purges(layout);
  if (!stored) return std::unexpected(named_read(purges_path(layout), stored.error()));
  merged.insert(stored->begin(), stored->end());
  // The union holds every stored record, so equal sizes mean nothing was added.
  std::error_code ec;
  if (merged.size() == PurgeSet(stored->begin(), stored->end()).size() &&
      fs::exists(purges_path(layout), ec)) {
    return {};
  }
  return io(purges_path(layout),
            save_purges(layout, std::vector<codec::PurgeRecord>(merged.begin(), merged.end())));
}

// A held request that cannot be filed must not vanish without a word: the persist goes on and
// the caller is told.
void file_held_purges(const Engine& engine, const StoreLayout& layout,
                      std::vector<std::string>& warnings) {
  for (const codec::Bytes& message : engine.held_purge_requests) {
    auto held = decode_held_purge_message(message);
    if (!held) {
      warnings.emplace_back("a held burn request does not decode and was not filed for review");
      continue;
    }
    if (auto filed = hold_purge_request(layout, held->first, held->second); !filed) {
      warnings.push_back("a held burn request could not be filed for review: " +
                         codec::codec_error_display(filed.error()));
    }
  }
}

CodecResult<void> merge_attestations(const Engine& engine, const StoreLayout& layout) {
  codec::AttestationMap merged = engine.attestations;
  auto stored = load_attestations(layout);
  if (!stored) return std::unexpected(stored.error());
  for (const auto& [key, attestation] : *stored) merged.insert_or_assign(key, attestation);
  if (already_on_disk(attestations_path(layout), merged, *stored)) return {};
  return io(attestations_path(layout), save_attestations(layout, merged));
}

CodecResult<void> merge_burn(const Engine& engine, const StoreLayout& layout) {
  BurnLog merged = engine.burn;
  auto stored = load_burn(layout);
  if (!stored) return std::unexpected(stored.error());
  for (const auto& [address, tombstone] : *stored) {
    auto held = merged.find(address);
    // A signed tombstone is kept over an unsigned one from disk; otherwise the stored one wins.
    if (held != merged.end() && !held->second.signer.is_zero() && tombstone.signer.is_zero()) {
      continue;
    }
    merged.insert_or_assign(address, tombstone);
  }
  if (!already_on_disk(burn_path(layout), merged, *stored)) {
    if (auto saved = io(burn_path(layout), save_burn(layout, merged)); !saved) return saved;
  }
  // With nothing burned there is nothing to destroy: the pack listing below reads every pack.
  if (merged.empty()) return {};
  std::set<Oid> addresses;
  for (const auto& [address, _] : merged) addresses.insert(address);
  return burn_objects(objects_path(layout), addresses);
}

// Every address burned here, by this verb or by another process since it loaded: no keyring or
// escrow this persist writes keeps a key for one, or a saved copy of the bytes would open again.
std::set<Oid> burned_addresses(const Engine& engine, const std::optional<BurnLog>& stored) {
  std::set<Oid> burned;
  for (const auto& [address, _] : engine.burn) burned.insert(address);
  if (stored) {
    for (const auto& [address, _] : *stored) burned.insert(address);
  }
  return burned;
}

template <class Map>
bool drop_burned(Map& keys, const std::set<Oid>& burned) {
  bool dropped = false;
  for (const Oid& address : burned) dropped = keys.erase(address) != 0 || dropped;
  return dropped;
}

// The key files of every other position of the store (the registered lanes' own, the primary's
// being the store's) lose the keys of burned addresses. Only a folder that is still this store's
// lane, with its `.varn` a real folder, is written to. A file that cannot be read or written is
// told, not fatal: the tombstones stand either way.
void drop_burned_keys_in_lanes(const StoreLayout& layout, const std::set<Oid>& burned,
                               std::vector<std::string>& warnings) {
  for (const LaneRecord& lane : load_lane_registry(layout)) {
    const fs::path varn = lane.path / ".varn";
    if (varn == layout.position_dir) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(varn, ec)) || ec ||
        !is_store_lane_dir(layout.store_dir, lane.path, lane.id)) {
      continue;
    }
    StoreLayout lane_layout = layout;
    lane_layout.position_dir = varn;
    const auto failed = [&](const fs::path& file, const CodecError& error) {
      warnings.push_back(fmt::format("the key of a burned address may remain in {}: {}",
                                     file.string(), codec::codec_error_display(error)));
    };
    const fs::path keyring = keyring_path(lane_layout);
    if (fs::exists(fs::symlink_status(keyring, ec))) {
      auto keys = load_keyring(lane_layout, keyring);
      if (!keys) {
        failed(keyring, keys.error());
      } else if (drop_burned(*keys, burned)) {
        if (auto saved = save_keyring(lane_layout, keyring, *keys); !saved) {
          failed(keyring, saved.error());
        }
      }
    }
    const fs::path escrow = escrow_path(lane_layout);
    if (fs::exists(fs::symlink_status(escrow, ec))) {
      auto keys = load_escrow(lane_layout, escrow);
      if (!keys) {
        failed(escrow, keys.error());
      } else if (drop_burned(*keys, burned)) {
        if (auto saved = save_escrow(lane_layout, escrow, *keys); !saved) {
          failed(escrow, saved.error());
        }
      }
    }
  }
}

// Which entries a run of write_records saves: all of them, only the key files, or all but those.
enum class RecordSet { kAll, kKeysOnly, kAllButKeys };

bool is_key_file(EntryKind kind) {
  return kind == EntryKind::kKeyring || kind == EntryKind::kEscrow;
}

CodecResult<void> write_records(Engine& engine, const StoreLayout& layout, StoreLock& lock,
                                std::vector<std::string>& warnings, RecordSet set) {
  std::optional<BurnLog> stored_burns;
  if (auto stored = load_burn(layout)) stored_burns = std::move(*stored);
  const std::set<Oid> burned = burned_addresses(engine, stored_burns);
  for (const EntrySpec& row : store_entry_table()) {
    if ((set == RecordSet::kKeysOnly && !is_key_file(row.kind)) ||
        (set == RecordSet::kAllButKeys && is_key_file(row.kind))) {
      continue;
    }
    // Each merge read its file under the lock; once the lock is no longer ours, another writer
    // may have merged since, and writing on would drop what it added.
    if (auto own = lock.confirm(); !own) return own;
    CodecResult<void> step;
    switch (row.kind) {
      case EntryKind::kIdentity:
        step = write_identity(engine, layout);
        break;
      case EntryKind::kManifest:
        step = merge_manifest(engine, layout);
        break;
      case EntryKind::kKeyring: {
        auto appended = append_new_keys(engine, layout, burned);
        if (!appended) {
          step = std::unexpected(appended.error());
          break;
        }
        if (*appended) break;
        const bool noted = layout.custody.mode == CustodyMode::kPlain &&
                           !is_lane_position(layout) && !engine.author_key;
        PlainKeyring on_disk;
        step = merge_key_file(
            engine.keyring, layout, keyring_path(layout), keyring_path(store_position(layout)),
            load_keyring, save_keyring,
            [&](PlainKeyring& ring) {
              engine.marooned_keys_drop(ring);
              drop_burned(ring, burned);
            },
            noted ? &on_disk : nullptr);
        if (step && noted) note_key_file(keyring_path(layout), std::move(on_disk));
        break;
      }
      case EntryKind::kEscrow:
        step = merge_key_file(engine.escrow, layout, escrow_path(layout),
                              escrow_path(store_position(layout)), load_escrow, save_escrow,
                              [&](PlainEscrow& escrow) { drop_burned(escrow, burned); });
        break;
      case EntryKind::kGraph:
        step = write_graph_file(engine, layout);
        break;
      case EntryKind::kDeposits:
        step = merge_deposits(engine, layout);
        break;
      case EntryKind::kPurges:
        step = merge_purges(engine, layout);
        break;
      case EntryKind::kQuarantinePurges:
        file_held_purges(engine, layout, warnings);
        break;
      case EntryKind::kAttestations:
        step = merge_attestations(engine, layout);
        break;
      case EntryKind::kBurn:
        step = merge_burn(engine, layout);
        break;
      case EntryKind::kObjectDigests:
        // Advisory: a failed write only costs a later comparison some openings.
        save_object_digests(engine.object_digests);
        break;
      default:
        // Other operations write these entries, or they are the position's view.
        break;
    }
    if (!step) return step;
  }
  // A burn reaches the keys of every position: the lanes' key files are read only when this
  // persist adds a tombstone.
  const bool new_burn = std::ranges::any_of(engine.burn, [&](const auto& entry) {
    return !stored_burns || !stored_burns->contains(entry.first);
  });
  if (new_burn && !burned.empty()) drop_burned_keys_in_lanes(layout, burned, warnings);
  return {};
}

}  // namespace

CodecResult<PersistReport> persist_engine_state(Engine& engine, const StoreLayout& layout) {
  std::error_code error = create_directories_step(layout.store_dir, "store: mkdir");
  if (error) return std::unexpected(create_dir_error(layout.store_dir, error));

  PersistReport report;
  // The keys filed with new objects are saved before those objects: a key for an object not yet
  // written opens nothing and harms nothing, but an object held without its key is never asked
  // for again, and a crash between the two would leave it unreadable for good.
  engine.check_objects();
  const ObjectStore& objects = engine.objects();
  const bool objects_pending = !objects.pending().empty() || !objects.home_dir() ||
                               !same_path(*objects.home_dir(), objects_path(layout));
  if (objects_pending) {
    auto lock = take_lock(layout);
    if (!lock) return std::unexpected(lock.error());
    if (auto written = write_records(engine, layout, *lock, report.warnings, RecordSet::kKeysOnly);
        !written) {
      return std::unexpected(written.error());
    }
  }

  // Objects are content-addressed and immutable: they go in before anything that names them and
  // need no lock.
  if (auto written = write_loose_objects(objects_path(layout), engine.objects()); !written) {
    return std::unexpected(written.error());
  }

  auto lock = take_lock(layout);
  if (!lock) return std::unexpected(lock.error());
  // Keys saved above stay: only a burn drops one, and a burn's own persist does that.
  if (auto written = write_records(engine, layout, *lock, report.warnings,
                                   objects_pending ? RecordSet::kAllButKeys : RecordSet::kAll);
      !written) {
    return std::unexpected(written.error());
  }
  return report;
}

namespace {

// The working nodes the view is to hold, in topological order, with their ids.
std::optional<Bytes> working_file_bytes(Engine& engine, std::vector<Oid>* ids) {
  std::vector<const ChangeNode*> working;
  for (const ChangeNode* node : engine.graph_unstored_topo_order()) {
    if (!is_authored_unsigned(*node)) continue;
    working.push_back(node);
    if (ids) ids->push_back(node->version_id);
  }
  if (working.empty()) return std::nullopt;
  return encode_graph_file(working);
}

// The working nodes the file holds now that the view is about to let go of. While the heads or
// the slot still name one, the file must keep it: a crash between the writes would otherwise
// leave a name for a version stored nowhere.
std::vector<ChangeNode> dropped_working_nodes(const Engine& engine, const StoreLayout& layout,
                                              const std::vector<Oid>& kept) {
  // The position was checked unmoved, so the file holds what the baseline recorded: when the view
  // keeps all of that, nothing is dropped and the file need not be read.
  if (const std::optional<GraphBaseline> baseline = engine.baseline()) {
    if (std::ranges::all_of(baseline->working_ids, [&](const Oid& id) {
          return std::ranges::find(kept, id) != kept.end();
        })) {
      return {};
    }
  }
  const std::optional<Bytes> bytes = load_working_change(layout);
  if (!bytes) return {};
  auto nodes = decode_graph_file(*bytes);
  // A file that does not decode names nothing a crash could strand.
  if (!nodes) return {};
  std::vector<ChangeNode> dropped;
  for (ChangeNode& node : *nodes) {
    if (std::ranges::find(kept, node.version_id) == kept.end()) dropped.push_back(std::move(node));
  }
  return dropped;
}

}  // namespace

CodecResult<bool> persist_graph_view(Engine& engine, const StoreLayout& layout,
                                     WorkingSettle settle) {
  std::vector<Oid> working_ids;
  const std::optional<Bytes> working_bytes = working_file_bytes(engine, &working_ids);
  // Versions the view drops stay in the file, beside the ones it gains, until every name for
  // them is gone: first the heads here, then (for a caller that writes it) the working slot.
  const std::vector<ChangeNode> dropped = dropped_working_nodes(engine, layout, working_ids);
  if (dropped.empty()) {
    if (auto saved = io(working_change_path(layout), !working_bytes,
                        save_working_change(layout, working_bytes));
        !saved) {
      return std::unexpected(saved.error());
    }
  } else {
    std::vector<const ChangeNode*> both;
    for (const ChangeNode& node : dropped) both.push_back(&node);
    for (const ChangeNode* node : engine.graph_unstored_topo_order()) {
      if (is_authored_unsigned(*node)) both.push_back(node);
    }
    if (auto saved =
            io(working_change_path(layout), save_working_change(layout, encode_graph_file(both)));
        !saved) {
      return std::unexpected(saved.error());
    }
  }
  if (auto saved = io(heads_path(layout), save_heads(layout, engine.graph_heads())); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto saved = io(conflicts_path(layout), save_conflicts(layout, engine.conflicts)); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto saved = io(resolved_path(layout), save_resolved(layout, engine.resolved)); !saved) {
    return std::unexpected(saved.error());
  }
  // The snapshot is built once: its heads are the baseline's heads as written.
  ViewSnapshot snapshot = engine.graph_view_snapshot();
  const std::optional<std::vector<Oid>> heads = snapshot.heads;
  record_graph_baseline(engine, layout, heads, std::move(working_ids), std::move(snapshot));
  if (dropped.empty()) return false;
  if (settle == WorkingSettle::kLater) return true;
  if (auto settled = settle_working_change(engine, layout); !settled) {
    return std::unexpected(settled.error());
  }
  return false;
}

CodecResult<void> settle_working_change(Engine& engine, const StoreLayout& layout) {
  const std::optional<Bytes> bytes = working_file_bytes(engine, nullptr);
  return io(working_change_path(layout), !bytes, save_working_change(layout, bytes));
}

CodecResult<PersistReport> persist_engine_checked(Engine& engine, const StoreLayout& layout) {
  auto report = persist_engine_state(engine, layout);
  if (!report) return report;
  if (!position_view_changed(engine, layout)) return report;
  auto lock = take_lock(layout);
  if (!lock) return std::unexpected(lock.error());
  auto unmoved = check_position_unmoved(engine, layout);
  if (!unmoved) return std::unexpected(unmoved.error());
  if (*unmoved) return std::unexpected(CodecError::backend(std::move(**unmoved)));
  if (auto own = lock->confirm(); !own) return std::unexpected(own.error());
  if (auto written = persist_graph_view(engine, layout, WorkingSettle::kNow); !written) {
    return std::unexpected(written.error());
  }
  return report;
}

CodecResult<PersistReport> persist_engine_at(Engine& engine, const fs::path& store_dir) {
  return persist_engine_checked(engine, StoreLayout::primary(store_dir));
}

}  // namespace varn::core
