// A position's id files as the store reads them: `heads` (through the view load a verb runs
// first), `abandoned`, and the one-value files `working`, `tip` and `next-change`, all given the
// same bytes. A list of whole ids reads as exactly those ids in file order (a set for
// `abandoned`, which round-trips), any other length is refused, and a one-value file holds its
// value only at exactly its size.

#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/position_view.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kHeads, data, size);
  for (auto kind : {core::EntryKind::kAbandoned, core::EntryKind::kWorking, core::EntryKind::kTip,
                    core::EntryKind::kNextChange}) {
    fuzz::put_file(core::entry_path(layout, kind), data, size);
  }
  const bool whole_ids = size % 32 == 0;

  auto heads = core::load_heads(layout);
  auto view = core::load_view_heads(layout);
  VARN_FUZZ_EXPECT(heads.has_value() == whole_ids);
  VARN_FUZZ_EXPECT(view.has_value() == whole_ids);
  if (whole_ids) {
    VARN_FUZZ_EXPECT(view->heads == *heads && view->working_versions.empty());
    VARN_FUZZ_EXPECT(heads->has_value() == (size != 0));
    if (size != 0) {
      codec::Bytes joined;
      for (const codec::Oid& id : **heads) joined.insert(joined.end(), id.begin(), id.end());
      VARN_FUZZ_EXPECT(codec::ByteView(joined).size() == size &&
                       std::equal(joined.begin(), joined.end(), bytes.begin()));
    }
  }

  auto abandoned = core::load_abandoned(layout);
  VARN_FUZZ_EXPECT(abandoned.has_value() == whole_ids);
  if (abandoned) {
    auto again = core::decode_id_set(core::encode_id_set(*abandoned), "abandoned");
    VARN_FUZZ_EXPECT(again.has_value() && *again == *abandoned);
    if (heads && *heads) {
      VARN_FUZZ_EXPECT(*abandoned == std::set<codec::Oid>((*heads)->begin(), (*heads)->end()));
    }
  }

  const auto working = core::load_working(layout);
  const auto tip = core::load_tip(layout);
  const auto next = core::load_next_change(layout);
  VARN_FUZZ_EXPECT(working.has_value() == (size == codec::Oid::kSize));
  VARN_FUZZ_EXPECT(tip == working);
  VARN_FUZZ_EXPECT(next.has_value() == (size == codec::ChangeId::kSize));
  if (working) VARN_FUZZ_EXPECT(std::equal(working->begin(), working->end(), bytes.begin()));
  if (next) VARN_FUZZ_EXPECT(std::equal(next->begin(), next->end(), bytes.begin()));
  return 0;
}
