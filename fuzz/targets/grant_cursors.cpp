// The store's `grant-cursors` as the store reads it: entries that read re-encode to bytes that
// read back to them, and encoding is a fixed point after one pass.

#include "varn-core/store/grant_cursors.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kGrantCursors, data, size);
  auto cursors = core::load_grant_cursors(layout);
  if (!cursors) return 0;
  const codec::Bytes encoded = core::encode_grant_cursors(*cursors);
  auto again = core::decode_grant_cursors(encoded);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *cursors);
  VARN_FUZZ_EXPECT(core::encode_grant_cursors(*again) == encoded);
  return 0;
}
