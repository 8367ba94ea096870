#pragma once
// What a store keeps and what it can give back: the live object set (the one keep set the
// collection, its census and `verify --unreachable` all measure against), the collection of a
// store's objects directory, and the census of a store.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/sweep.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/verify.hpp"

namespace varn::core {

// The content addresses a store must keep: every manifest address of the engine's graph, of the
// store's graph file, of every lane's working change and of the position's own working change,
// and every side of an open conflict; less every burned address.
codec::CodecResult<std::set<codec::Oid>> live_object_set(const Engine& engine,
                                                         const StoreLayout& layout);
inline codec::CodecResult<std::set<codec::Oid>> gc_keep_set(const Engine& engine,
                                                            const StoreLayout& layout) {
  return live_object_set(engine, layout);
}

struct GcReport {
  SweepResult pruned;
  // Interrupted writes of objects/ and objects/pack/ together.
  SweepResult swept;
  SweepResult packed_garbage;
  std::uint64_t buckets = 0;
  std::uint64_t loose_packed = 0;
  std::int64_t share = 0;
  // A relay's grant mailbox.
  SweepResult mailbox_swept;
  // Unreferenced loose objects left alone because they are younger than the age rule's hour.
  std::uint64_t kept_by_hour_rule = 0;
};

// Collects the store's objects against its live set. Outside a dry run it holds `store.lock`
// from the keep set to the last sweep, so no persist lands between them; loose objects younger
// than an hour are never pruned. Before anything is deleted the whole objects directory is read,
// and the collection refuses while the live set names an address the store does not hold (and
// no accepted loss explains): a damaged graph would otherwise keep a wrong address and prune the
// object it really names. The staging files of state-file writes that a kill left in the store
// directory are swept with the other interrupted writes.
// A relay's collection (`relay`) is refused with the advice that applies to a relay.
codec::CodecResult<GcReport> gc_collect(Engine& engine, const std::filesystem::path& store_dir,
                                        bool dry_run, bool pack, bool relay = false);
inline codec::CodecResult<GcReport> collect_store(Engine& engine,
                                                  const std::filesystem::path& store_dir,
                                                  bool dry_run, bool pack) {
  return gc_collect(engine, store_dir, dry_run, pack);
}
inline codec::CodecResult<GcReport> gc_store_packed(Engine& engine,
                                                    const std::filesystem::path& store_dir,
                                                    bool dry_run) {
  return gc_collect(engine, store_dir, dry_run, true);
}
inline codec::CodecResult<GcReport> gc_store_plain(Engine& engine,
                                                   const std::filesystem::path& store_dir,
                                                   bool dry_run) {
  return gc_collect(engine, store_dir, dry_run, false);
}

// The addresses of the keep set the objects directory holds neither loose nor packed, less those
// recorded as accepted losses; an error when the directory cannot be read.
codec::CodecResult<std::vector<codec::Oid>> kept_but_absent(const StoreLayout& layout,
                                                            const std::set<codec::Oid>& keep);

struct StoreCensus {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t unreachable_bytes = 0;
  std::uint64_t stages = 0;
  std::uint64_t stage_bytes = 0;
  // Unreferenced loose objects the age rule spares (not among the unreachable).
  std::uint64_t kept_by_hour_rule = 0;
  // Addresses of the keep set the store holds neither loose nor packed (and no accepted loss
  // explains), the first of them: while there is one, gc refuses to collect.
  std::uint64_t kept_absent = 0;
  codec::Oid first_kept_absent{};
  bool operator==(const StoreCensus&) const = default;
};

// Totals of the store, and what a plain collection would free there (its prune and its
// objects/ sweep, run dry).
codec::CodecResult<StoreCensus> open_store_summary(const Engine& engine,
                                                   const std::filesystem::path& store_dir);

// `verify` with the keep set, so its report lists the held objects nothing references. A fresh
// loose object counts as kept, as the collection keeps it; the report says how many of those
// nothing references.
codec::CodecResult<VerifyReport> verify_unreachable(const Engine& engine,
                                                    const std::filesystem::path& store_dir);

// Refuses to file a content key directly into a lane position whose hold is narrowed.
codec::CodecResult<void> refuse_if_narrowed(const Engine& engine, std::string_view operation);

// Remembers that a sealed content key was deposited on a relay for a recipient.
void deposit_record_new(Engine& engine, std::string_view remote_url, const codec::Oid& address,
                        const codec::PublicKey& recipient);

}  // namespace varn::core
