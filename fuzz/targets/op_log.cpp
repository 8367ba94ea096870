// A position's operation log (`ops`) as `undo`, `op log` and `op restore` read it. A log that
// reads re-encodes to bytes that read back to it (a log whose later view slots were cut short
// reads them as absent, and is written whole), encoding is a fixed point after one pass, and an
// undo planned over it names records the log holds.

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/oplog.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kOps, data, size);
  auto records = core::load_op_log(layout);
  VARN_FUZZ_EXPECT(core::check_undo(layout).has_value() ==
                   (records && core::plan_undo(*records).has_value()));
  if (!records) return 0;

  const codec::Bytes encoded = core::encode_op_log(*records);
  auto again = core::decode_op_log(encoded);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *records);
  VARN_FUZZ_EXPECT(core::encode_op_log(*again) == encoded);

  if (auto plan = core::plan_undo(*records)) {
    VARN_FUZZ_EXPECT(plan->target >= 1 && plan->undone == plan->target + 1);
    VARN_FUZZ_EXPECT(plan->undone <= records->size());
  }
  for (std::uint32_t n = 1; n <= records->size() && n <= 4; ++n) {
    (void)core::plan_restore(*records, n);
  }
  for (const core::OpRecord& record : *records) {
    const auto heads = core::op_heads(record);
    VARN_FUZZ_EXPECT(heads.size() == (record.view[0] ? record.view[0]->size() / 32 : 0));
  }
  return 0;
}
