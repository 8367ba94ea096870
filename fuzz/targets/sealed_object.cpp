// Stored sealed objects: the stored form round-trips, and opening one under a fixed content key
// fails cleanly or yields the plaintext.

#include "varn-codec/sealed_object.hpp"
#include "fuzz/fuzz.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_stored_object(varn::fuzz::input(data, size));
  if (!first) return 0;
  auto encoded = encode_stored_object(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_stored_object(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);

  Oid address = sealed_object_address(*first);
  crypto::ContentKey key;
  key.span()[0] = 7;
  Keyring keyring;
  keyring.emplace(address, key);
  (void)read_sealed_object_bounded(*first, address, keyring, 0, 1 << 20);
  return 0;
}
