// The store's grant record files as the store reads them, each given the same bytes: the grant
// audit trail (`manifest`), the key deposits (`deposits`) and the accepted purge records
// (`purges`). Each record that reads re-encodes to bytes that read back to it, and encoding is a
// fixed point after one pass (deposit remotes read in canonical form stay so).

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/store/grant_files.hpp"

using namespace varn;

namespace {

codec::Bytes grants_purge_file(const std::vector<codec::PurgeRecord>& records) {
  codec::ByteWriter w;
  w.write_format_header();
  codec::write_purge_records(w, records);
  auto bytes = std::move(w).finish();
  VARN_FUZZ_EXPECT(bytes.has_value());
  return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kManifest, data, size);
  fuzz::put_file(core::deposits_path(layout), data, size);
  fuzz::put_file(core::purges_path(layout), data, size);

  if (auto trail = core::load_manifest(layout)) {
    const codec::Bytes encoded = core::encode_custody_manifest(*trail);
    auto again = core::decode_custody_manifest(encoded);
    VARN_FUZZ_EXPECT(again.has_value() && *again == *trail);
    VARN_FUZZ_EXPECT(core::encode_custody_manifest(*again) == encoded);
  }

  if (auto deposits = core::load_deposits(layout)) {
    const codec::Bytes encoded = core::encode_deposits(*deposits);
    auto again = core::decode_deposits(encoded);
    VARN_FUZZ_EXPECT(again.has_value() && *again == *deposits);
    VARN_FUZZ_EXPECT(core::encode_deposits(*again) == encoded);
  }

  if (auto purges = core::load_purges(layout)) {
    const codec::Bytes encoded = grants_purge_file(*purges);
    codec::ByteCursor in(encoded);
    auto header = in.read_format_header();
    VARN_FUZZ_EXPECT(header.has_value());
    auto again = codec::read_purge_records(in, header->version);
    VARN_FUZZ_EXPECT(again.has_value() && *again == *purges);
    VARN_FUZZ_EXPECT(grants_purge_file(*again) == encoded);
  }
  return 0;
}
