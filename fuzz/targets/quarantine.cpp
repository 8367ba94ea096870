// The store's two holding trees as the store reads them, each holding the input as one file: a
// quarantined grant (quarantine/SENDER/NAME) and a held burn request
// (quarantine-purges/BURNER/TARGET). A held grant is the file's 8-byte received time and the rest
// as received, so the two put back together are the file; a held request is kept exactly when
// the purge verbs' reader accepts it (it decodes, is a burn request whose signature verifies, and
// is filed under its signer and target), and what is kept re-encodes to the same request and time.

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/store/quarantine_files.hpp"

using namespace varn;

namespace {

constexpr std::string_view kQuarantineSender =
    "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kQuarantineName =
    "2222222222222222222222222222222222222222222222222222222222222222";

void quarantine_check_grant(const core::StoreLayout& layout, codec::ByteView bytes) {
  fuzz::put_file(core::quarantine_path(layout) / kQuarantineSender / kQuarantineName, bytes.data(),
                 bytes.size());
  const auto held = core::load_all_quarantine(layout);
  VARN_FUZZ_EXPECT(held.size() == (bytes.size() >= 8 ? 1u : 0u));
  if (held.empty()) return;
  VARN_FUZZ_EXPECT(held[0].sender == kQuarantineSender && held[0].name == kQuarantineName);
  codec::ByteWriter w;
  w.write_u64(held[0].received_at);
  w.write_raw(held[0].grant);
  VARN_FUZZ_EXPECT(w.buffer() == codec::Bytes(bytes.begin(), bytes.end()));
}

void quarantine_check_purge(const core::StoreLayout& layout, codec::ByteView bytes) {
  // Filed under the names a request carries when it has them, so the name checks can pass.
  std::string burner(kQuarantineSender);
  std::string target(kQuarantineName);
  if (auto message = core::decode_held_purge_message(bytes)) {
    if (const auto* burn = std::get_if<codec::BurnRecord>(&message->first)) {
      burner = codec::hex_encode(burn->burner);
      target = codec::hex_encode(burn->target);
    }
  }
  fuzz::put_file(core::quarantine_purges_path(layout) / burner / target, bytes.data(),
                 bytes.size());
  const auto files = core::load_quarantine_purges(layout);
  VARN_FUZZ_EXPECT(files.size() == 1);
  VARN_FUZZ_EXPECT(files[0].bytes == codec::Bytes(bytes.begin(), bytes.end()));

  const auto kept = core::held_purge_requests(layout);
  const auto direct = core::read_held_purge(burner, target, bytes);
  VARN_FUZZ_EXPECT(kept.size() == (direct ? 1u : 0u));
  if (!direct) return;
  VARN_FUZZ_EXPECT(kept[0] == *direct);
  auto message = core::held_purge_message(codec::PurgeRecord{direct->record}, direct->received_at);
  VARN_FUZZ_EXPECT(message.has_value());
  auto again = core::decode_held_purge_message(*message);
  VARN_FUZZ_EXPECT(again.has_value());
  VARN_FUZZ_EXPECT(again->second == direct->received_at);
  VARN_FUZZ_EXPECT(again->first == codec::PurgeRecord{direct->record});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  const core::StoreLayout layout = fuzz::fresh_store();
  quarantine_check_grant(layout, bytes);
  quarantine_check_purge(layout, bytes);
  return 0;
}
