// Bundles of any format version: what decodes re-encodes in the current format and decodes to the
// same bundle.

#include "varn-codec/bundle.hpp"
#include "fuzz/fuzz.hpp"

using namespace varn::codec;

namespace {

// A node read from a format without signed changes carries that fact only in memory; the current
// format has no place for it, and such a node has no author key either way. Restricted holders
// and an object's recipients travel as their reserved names only.
void forget_unsigned_format(Bundle& bundle) {
  for (auto& node : bundle.body.changes) {
    node.from_unsigned_format = false;
    varn::fuzz::to_carried_form(node);
  }
  for (auto& [address, object] : bundle.body.objects) varn::fuzz::to_carried_form(object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_bundle(varn::fuzz::input(data, size));
  if (!first) return 0;
  (void)first->kind();
  auto encoded = encode_bundle(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_bundle(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  forget_unsigned_format(*first);
  VARN_FUZZ_EXPECT(*second == *first);
  return 0;
}
