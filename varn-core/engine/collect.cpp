#include "varn-core/engine/collect.hpp"

#include <optional>

#include "varn-codec/manifest.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/store/burn_file.hpp"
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

CodecResult<GcReport> gc_collect(Engine& engine, const fs::path& store_dir, bool dry_run,
                                 bool pack) {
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
  GcReport report;
  auto pruned = sweep_loose_objects(objects, *keep, dry_run, fresh_loose_cutoff());
  if (!pruned) return std::unexpected(pruned.error());
  report.pruned = *pruned;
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
  report.swept = *swept + *swept_packs;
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
  auto totals = count_store_objects(layout);
  if (!totals) return std::unexpected(totals.error());
  const fs::path objects = objects_path(layout);
  auto unreachable = sweep_loose_objects(objects, *keep, true, fresh_loose_cutoff());
  if (!unreachable) return std::unexpected(unreachable.error());
  auto stages = sweep_interrupted_writes(objects, now_secs(), kInterruptedWriteAge, true);
  if (!stages) return std::unexpected(stages.error());
  return StoreCensus{totals->objects,    totals->bytes, unreachable->count,
                     unreachable->bytes, stages->count, stages->bytes};
}

CodecResult<VerifyReport> verify_unreachable(const Engine& engine, const fs::path& store_dir) {
  const StoreLayout layout = StoreLayout::primary(store_dir);
  auto keep = gc_keep_set(engine, layout);
  if (!keep) return std::unexpected(keep.error());
  auto fresh = fresh_loose_addresses(objects_path(layout), fresh_loose_cutoff());
  if (!fresh) return std::unexpected(fresh.error());
  keep->insert(fresh->begin(), fresh->end());
  return verify_repository(store_dir, *keep);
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
