// The store's `burn` tombstones as the store reads them: a log that reads re-encodes to bytes
// that read back to it, encoding is a fixed point after one pass, and every tombstone is filed
// under its own target.

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/store/burn_file.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kBurn, data, size);
  auto log = core::load_burn(layout);
  if (!log) return 0;
  for (const auto& [target, tombstone] : *log) {
    VARN_FUZZ_EXPECT(tombstone.target == target);
    VARN_FUZZ_EXPECT(tombstone.tier <= 1);
  }
  const codec::Bytes encoded = core::encode_burn_file(*log);
  auto again = core::decode_burn_file(encoded);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *log);
  VARN_FUZZ_EXPECT(core::encode_burn_file(*again) == encoded);
  return 0;
}
