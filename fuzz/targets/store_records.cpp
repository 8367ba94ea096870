// The store's remaining binary record files as the store reads them, each given the same bytes:
// `attestations` (signatures verified, a bad one dropped), `attestation-ledger` (whose short form
// ends after the entry ids), `lost` (raw ids) and the advisory `object-digests` (whole or
// nothing, behind its checksum). Each that reads re-encodes to bytes that read back to it, and
// encoding is a fixed point after one pass; the digest record answers lookups with what it parsed.

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/object_digests.hpp"
#include "varn-core/store/state_files.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kAttestations, data, size);
  for (auto kind : {core::EntryKind::kAttestationLedger, core::EntryKind::kLost,
                    core::EntryKind::kObjectDigests}) {
    fuzz::put_file(core::entry_path(layout, kind), data, size);
  }

  fuzz::expect_loaded_round_trip(core::load_attestations(layout), core::encode_attestations,
                                 core::decode_attestations);
  fuzz::expect_loaded_round_trip(core::load_attestation_ledger(layout),
                                 core::encode_attestation_ledger, core::decode_attestation_ledger);
  fuzz::expect_loaded_round_trip(core::load_lost(layout), core::encode_id_set,
                                 [](codec::ByteView b) { return core::decode_id_set(b, "lost"); });

  const auto records = core::parse_object_digests(bytes);
  const codec::Bytes encoded = core::encode_object_digests(records);
  VARN_FUZZ_EXPECT(core::parse_object_digests(encoded) == records);
  if (!records.empty()) VARN_FUZZ_EXPECT(encoded == codec::Bytes(bytes.begin(), bytes.end()));
  const core::ObjectDigests digests = core::object_digests_at(layout);
  for (const core::ObjectDigest& record : records) {
    VARN_FUZZ_EXPECT(digests.find(record.address) == record.digest);
  }
  return 0;
}
