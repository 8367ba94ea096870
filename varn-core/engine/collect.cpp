#include "varn-core/engine/collect.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <optional>

#include "varn-codec/manifest.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/remote_url.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-core/store/store_nodes.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

void add_manifest(std::set<Oid>& live, const codec::Manifest& manifest) {
  codec::ManifestAddressWalk walk(manifest);
  while (auto address = walk.next()) live.insert(*address);
}

SweepResult operator+(SweepResult a, const SweepResult& b) {
  return SweepResult{a.count + b.count, a.bytes + b.bytes};
}

}  // namespace

CodecResult<std::set<Oid>> live_object_set(const Engine& engine, const StoreLayout& layout) {
  std::set<Oid> live;
  for (const ChangeNode* node : engine.graph_topo_order()) add_manifest(live, node->manifest);
  for (const auto& [_, conflict] : engine.conflicts) {
    if (conflict.base) live.insert(*conflict.base);
    live.insert(conflict.ours);
    live.insert(conflict.theirs);
  }
  auto stored = store_nodes_with_lanes(layout);
  if (!stored) return std::unexpected(stored.error());
  for (const Oid& address : manifest_addresses(*stored)) live.insert(address);
  if (auto working = load_working_change(layout)) {
    auto nodes = decode_graph_file(*working);
    if (!nodes) return std::unexpected(nodes.error());
    for (const Oid& address : manifest_addresses(*nodes)) live.insert(address);
  }
  auto burned = load_burn(layout);
  if (!burned) return std::unexpected(burned.error());
  for (const auto& [address, _] : *burned) live.erase(address);
  return live;
}

CodecResult<std::vector<Oid>> kept_but_absent(const StoreLayout& layout,
                                              const std::set<Oid>& keep) {
  auto scan = scan_objects_dir(objects_path(layout));
  if (!scan) return std::unexpected(scan.error());
  std::set<Oid> held(scan->loose.begin(), scan->loose.end());
  for (const PackFile& pack : scan->packs) {
    for (const auto& [address, _] : pack.entries) held.insert(address);
  }
  auto lost = load_lost(layout);
  if (!lost) return std::unexpected(lost.error());
  std::vector<Oid> absent;
  for (const Oid& address : keep) {
    if (!held.contains(address) && !lost->contains(address)) absent.push_back(address);
  }
  return absent;
}

namespace {

CodecError damaged_store_refusal(const std::vector<Oid>& absent, bool pack, bool relay) {
  // Accepting the absent addresses as lost would not mend a damaged graph: the collection would
  // then run against it and prune the objects it no longer names. So the advice is to restore.
  const std::string advice =
      relay ? "Restore the relay's graph (from a backup or another copy of it) or the missing "
              "objects, then run gc again"
            : "Run `varn verify` to see what is missing and which changes name it, then restore "
              "the graph (from a backup or another copy of this repository) or the missing "
              "objects, and run gc again. Accepting the loss with `varn verify --accept-loss` "
              "lets gc prune every object the damaged graph no longer names";
  return CodecError::backend(fmt::format(
      "refusing to {}: {} object(s) this store's changes name are not in it (the first is {}), "
      "so its graph or a working change may be damaged, and a collection now could delete "
      "objects they really name. Nothing was deleted. {}",
      pack ? "repack" : "collect garbage", absent.size(), codec::hex_encode(absent.front()),
      advice));
}

}  // namespace

CodecResult<GcReport> gc_collect(Engine& engine, const fs::path& store_dir, bool dry_run, bool pack,
                                 bool relay) {
  // The collection is the object store's own work: a verb that withheld it stops here, before
  // anything is deleted.
  engine.check_objects();
  const StoreLayout layout = StoreLayout::primary(store_dir);
  const fs::path objects = objects_path(layout);

  // A persist that lands between the keep set and the sweep could name an object the sweep then
  // deletes; under the lock no persist records anything until the sweep is done.
  std::optional<StoreLock> lock;
  if (!dry_run) {
    auto taken = acquire_store_lock(layout);
    if (!taken) return std::unexpected(store_lock_error(taken.error()));
    lock = std::move(*taken);
  }

  auto keep = gc_keep_set(engine, layout);
  if (!keep) return std::unexpected(keep.error());
  // A position whose bodies are fetched on demand lacks objects its changes name by design, so
  // absence there says nothing about damage.
  if (!load_deferred_bodies(layout)) {
    auto absent = kept_but_absent(layout, *keep);
    if (!absent) return std::unexpected(absent.error());
    if (!absent->empty()) return std::unexpected(damaged_store_refusal(*absent, pack, relay));
  }
  // Every directory the sweeps below delete from is listed first, so one that cannot be read
  // stops the collection before anything is gone.
  for (const fs::path& dir : {objects, pack_dir(objects), layout.store_dir, lanes_path(layout)}) {
    if (auto listed = list_store_dir(dir); !listed) return std::unexpected(listed.error());
  }

  GcReport report;
  const fs::file_time_type fresh_after = fresh_loose_cutoff();
  auto pruned = sweep_loose_objects(objects, *keep, dry_run, fresh_after);
  if (!pruned) return std::unexpected(pruned.error());
  report.pruned = *pruned;
  auto spared = count_fresh_unreferenced(objects, *keep, fresh_after);
  if (!spared) return std::unexpected(spared.error());
  report.kept_by_hour_rule = *spared;
  auto garbage = count_droppable_packed(objects, *keep);
  if (!garbage) return std::unexpected(garbage.error());
  report.packed_garbage = *garbage;
  if (pack) {
    auto packed = pack_loose_objects(objects, *keep, dry_run);
    if (!packed) return std::unexpected(packed.error());
    report.buckets = packed->buckets;
    report.loose_packed = packed->loose_packed;
    report.share = packed->share;
  }
  const std::uint64_t now = now_secs();
  auto swept = sweep_interrupted_writes(objects, now, kInterruptedWriteAge, dry_run);
  if (!swept) return std::unexpected(swept.error());
  auto swept_packs =
      sweep_interrupted_writes(pack_dir(objects), now, kInterruptedWriteAge, dry_run);
  if (!swept_packs) return std::unexpected(swept_packs.error());
  auto swept_states = sweep_state_file_stages(layout.store_dir, now, kInterruptedWriteAge, dry_run);
  if (!swept_states) return std::unexpected(swept_states.error());
  report.swept = *swept + *swept_packs + *swept_states;
  // A lane's registry entry is a directory of state files of its own, written the same way.
  auto lane_entries = list_store_dir(lanes_path(layout));
  if (!lane_entries) return std::unexpected(lane_entries.error());
  for (const fs::path& entry : *lane_entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto swept_entry = sweep_state_file_stages(entry, now, kInterruptedWriteAge, dry_run);
    if (!swept_entry) return std::unexpected(swept_entry.error());
    report.swept = report.swept + *swept_entry;
  }
  if (lock) lock->release();

  if (!dry_run) {
    engine.objects().retain_objects(*keep);
    if (pack) {
      auto packs = list_packs(objects);
      if (!packs) return std::unexpected(packs.error());
      engine.objects().object_index_merge(*packs);
    }
  }
  return report;
}

CodecResult<StoreCensus> open_store_summary(const Engine& engine, const fs::path& store_dir) {
  engine.check_objects();
  const StoreLayout layout = StoreLayout::primary(store_dir);
  auto keep = gc_keep_set(engine, layout);
  if (!keep) return std::unexpected(keep.error());
  const fs::path objects = objects_path(layout);
  // Listed first so a directory that cannot be read is named, never counted as empty.
  if (auto listed = list_store_dir(objects); !listed) return std::unexpected(listed.error());
  auto totals = count_store_objects(layout);
  if (!totals) return std::unexpected(totals.error());
  const fs::file_time_type fresh_after = fresh_loose_cutoff();
  auto unreachable = sweep_loose_objects(objects, *keep, true, fresh_after);
  if (!unreachable) return std::unexpected(unreachable.error());
  auto spared = count_fresh_unreferenced(objects, *keep, fresh_after);
  if (!spared) return std::unexpected(spared.error());
  auto stages = sweep_interrupted_writes(objects, now_secs(), kInterruptedWriteAge, true);
  if (!stages) return std::unexpected(stages.error());
  StoreCensus census{
      totals->objects, totals->bytes, unreachable->count, unreachable->bytes, stages->count,
      stages->bytes,   *spared};
  // The census predicts gc, so it sees what would make gc refuse. Its scan lists the loose
  // objects before the packs, and a repack writes its pack before it deletes the loose files,
  // so an object a repack moves meanwhile is seen in one place or the other.
  if (!load_deferred_bodies(layout)) {
    auto absent = kept_but_absent(layout, *keep);
    if (!absent) return std::unexpected(absent.error());
    if (!absent->empty()) {
      census.kept_absent = absent->size();
      census.first_kept_absent = absent->front();
    }
  }
  return census;
}

CodecResult<VerifyReport> verify_unreachable(const Engine& engine, const fs::path& store_dir) {
  const StoreLayout layout = StoreLayout::primary(store_dir);
  auto keep = gc_keep_set(engine, layout);
  if (!keep) return std::unexpected(keep.error());
  auto fresh = fresh_loose_addresses(objects_path(layout), fresh_loose_cutoff());
  if (!fresh) return std::unexpected(fresh.error());
  std::uint64_t spared = 0;
  for (const Oid& address : *fresh) {
    if (keep->insert(address).second) ++spared;
  }
  auto report = verify_repository(store_dir, *keep);
  if (report) report->kept_by_hour_rule = spared;
  return report;
}

CodecResult<void> refuse_if_narrowed(const Engine& engine, std::string_view operation) {
  if (!engine.hold_narrowed) return {};
  return std::unexpected(CodecError::backend(
      std::string(operation) +
      " files a content key directly into this position's custody, and restricted-key custody "
      "belongs to the primary (ADR 0047 decision 7) — this position's hold is narrowed. Apply "
      "it from the primary directory; the lane picks the key up at its next catch-up if it is "
      "entitled to it."));
}

void deposit_record_new(Engine& engine, std::string_view remote_url, const Oid& address,
                        const codec::PublicKey& recipient) {
  engine.deposits.insert(DepositRecord{canonical_remote_url(remote_url), address, recipient});
}

}  // namespace varn::core
