// A position's small record files as the store reads them, each given the same bytes:
// `conflicts`, `resolved`, `stale-disk`, `stale-disk-unverified`, `never-materialized` and the
// `working-change` record the view load reads beside `heads`. Each that reads re-encodes to bytes
// that read back to it, and encoding is a fixed point after one pass; `resolved`, advisory, reads
// as empty exactly where its decoder fails.

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/position_view.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kConflicts, data, size);
  for (auto kind : {core::EntryKind::kResolved, core::EntryKind::kStaleDisk,
                    core::EntryKind::kStaleDiskUnverified, core::EntryKind::kNeverMaterialized,
                    core::EntryKind::kWorkingChange}) {
    fuzz::put_file(core::entry_path(layout, kind), data, size);
  }

  fuzz::expect_loaded_round_trip(core::load_conflicts(layout), core::encode_conflicts,
                                 core::decode_conflicts);

  const auto resolved = core::decode_resolution_map(bytes);
  VARN_FUZZ_EXPECT(core::load_resolved(layout) == resolved.value_or(core::ConflictMap{}));
  fuzz::expect_loaded_round_trip(resolved, core::encode_resolution_map,
                                 core::decode_resolution_map);

  auto stale = core::load_stale_disk(layout);
  auto unverified = core::load_stale_disk_unverified(layout);
  VARN_FUZZ_EXPECT(stale.has_value() == unverified.has_value());
  if (stale) VARN_FUZZ_EXPECT(*stale == *unverified);
  fuzz::expect_loaded_round_trip(stale, core::encode_stale_disk, core::decode_stale_disk);

  fuzz::expect_loaded_round_trip(core::load_never_materialized(layout),
                                 core::encode_never_materialized, core::decode_never_materialized);

  // No `heads` here: the view load reads the working versions alone.
  auto view = core::load_view_heads(layout);
  auto working = core::decode_graph_file(bytes);
  VARN_FUZZ_EXPECT(view.has_value() == working.has_value());
  if (view) VARN_FUZZ_EXPECT(view->working_versions == *working && !view->heads);
  return 0;
}
