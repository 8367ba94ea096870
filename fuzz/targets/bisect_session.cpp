// A position's `bisect` session file as the working version and the bisect verb read it: the
// loader accepts exactly what the decoder accepts, and a session that reads re-encodes to bytes
// that read back to it (the default verdict words left out, custom ones kept).

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-work/workspace/bisect_state.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kBisect, data, size);
  const auto loaded = work::load_bisect_state(layout);
  const auto decoded = work::decode_bisect_state(fuzz::input(data, size));
  VARN_FUZZ_EXPECT(loaded == decoded);
  if (!decoded) return 0;
  VARN_FUZZ_EXPECT(work::session_terms(layout) == decoded->terms);

  auto encoded = work::encode_bisect_state(*decoded);
  VARN_FUZZ_EXPECT(encoded.has_value());
  const auto again = work::decode_bisect_state(*encoded);
  VARN_FUZZ_EXPECT(again == decoded);
  VARN_FUZZ_EXPECT(work::encode_bisect_state(*again) == encoded);
  return 0;
}
