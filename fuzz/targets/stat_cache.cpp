// A position's `stat-cache`, read as a capture reads it (the file's own time and the wall clock
// decide what it vouches for), and parsed again with a file time no walk can be later than, so
// every well-formed entry counts. Whatever a cache loads, recorded and written as the next
// capture writes it, parses back to exactly what was recorded, and the text is a fixed point.

#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-work/tree/stat_cache.hpp"

using namespace varn;
using work::FileNanos;
using work::StatCache;

namespace {

// The latest time there is; spelled out, since numeric_limits knows no 128-bit type in strict mode.
constexpr FileNanos kStatLatest =
    (static_cast<FileNanos>(1) << 126) - 1 + (static_cast<FileNanos>(1) << 126);

void stat_cache_check(const StatCache& cache) {
  if (!cache.previous_cutoff) {
    VARN_FUZZ_EXPECT(cache.loaded.empty());
    return;
  }
  StatCache next;
  next.cutoff = *cache.previous_cutoff;
  for (const auto& [path, entry] : cache.loaded) work::record_stat_hit(next, path, entry);
  const std::string text = work::stat_cache_text(next);

  const StatCache again = work::parse_stat_cache(text, next.cutoff, 0);
  VARN_FUZZ_EXPECT(again.previous_cutoff == next.cutoff);
  VARN_FUZZ_EXPECT(again.loaded.size() == next.recorded.size());
  for (const auto& [path, entry] : next.recorded) {
    const work::StatEntry* found = again.loaded.find(path);
    VARN_FUZZ_EXPECT(found != nullptr && *found == entry);
  }
  StatCache rewritten;
  rewritten.cutoff = next.cutoff;
  for (const auto& [path, entry] : again.loaded) work::record_stat_hit(rewritten, path, entry);
  VARN_FUZZ_EXPECT(work::stat_cache_text(rewritten) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kStatCache, data, size);
  stat_cache_check(work::load_stat_cache_entries(layout));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  stat_cache_check(work::parse_stat_cache(text, kStatLatest, 0));
  return 0;
}
