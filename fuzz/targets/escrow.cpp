// A position's `escrow`, plain or sealed, read by the store's loader under each custody mode
// (see custody_fuzz.hpp for the properties).

#include <utility>

#include "fuzz/custody_fuzz.hpp"

using namespace varn;

namespace {

// Passed to fuzz_custody_file as a template argument, never instantiated here, so its members are
// all static or types.
struct EscrowFile {
  using Sealed = core::SealedEscrow;
  static constexpr core::EntryKind kEntry = core::EntryKind::kEscrow;
  static codec::CodecResult<core::PlainEscrow> load(const core::StoreLayout& layout,
                                                    const std::filesystem::path& path) {
    return core::load_escrow(layout, path);
  }
  static codec::CodecResult<core::PlainEscrow> decode_plain(codec::ByteView bytes) {
    return core::decode_escrow(bytes);
  }
  static codec::Bytes encode_plain(const core::PlainEscrow& keys) {
    return core::encode_escrow(keys);
  }
  static auto decode_sealed(codec::ByteView bytes) { return core::decode_sealed_escrow(bytes); }
  // The recipient comes as its own argument because an entry built by seal holds just the envelope
  // and the second value.
  static codec::Bytes encode_sealed(const codec::X25519PublicKey& recipient, const Sealed& keys) {
    return core::encode_sealed_escrow(recipient, keys);
  }
  // Seals one map value, without its map key. Only entry.first is encrypted to the recipient;
  // entry.second is copied across in the clear.
  static codec::CodecResult<Sealed::mapped_type> seal(const core::PlainEscrow::mapped_type& entry,
                                                      const codec::X25519PublicKey& recipient) {
    auto envelope = codec::seal_key(entry.first.span(), recipient);
    // A failed seal passes its error on, so no entry is built without an envelope.
    if (!envelope) return std::unexpected(envelope.error());
    return Sealed::mapped_type{*envelope, entry.second};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::fuzz_custody_file<EscrowFile>(data, size);
}
