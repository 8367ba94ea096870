// A position's `in-progress` record of a stopped operation, read as the stop flags read it: the
// store's loader checks the header, the stopped-operation layer decodes the fields. The loader
// accepts exactly what the decoder accepts, and a record that reads re-encodes (in the current
// form, which carries the target and both conflict maps) to bytes that read back to it.

#include "varn-core/merge/in_progress.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kInProgress, data, size);
  auto loaded = core::load_in_progress_op(layout);
  auto decoded = core::decode_in_progress(fuzz::input(data, size));
  VARN_FUZZ_EXPECT(loaded.has_value() == decoded.has_value());
  if (!decoded) return 0;
  VARN_FUZZ_EXPECT(loaded->has_value() && **loaded == *decoded);

  const codec::Bytes encoded = core::encode_in_progress(*decoded);
  auto again = core::decode_in_progress(encoded);
  VARN_FUZZ_EXPECT(again.has_value() && *again == *decoded);
  VARN_FUZZ_EXPECT(core::encode_in_progress(*again) == encoded);
  return 0;
}
