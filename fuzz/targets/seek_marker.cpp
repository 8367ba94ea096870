// A seek cache position's refreshing marker, as any invocation sharing the cache home may have
// left it. The first eight bytes are the present time (little-endian); the rest is the marker's
// text. A marker whose text holds a time is live exactly when that time lies within the hour
// either way; taking the marker is busy exactly when it was live, and a taken marker holds the
// present time and is live.

#include <cstring>
#include <filesystem>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-work/seek/seek_cache.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t now = 0;
  for (int i = 7; i >= 0; --i) now = (now << 8) | data[i];
  const std::string_view text = fuzz::text_input(data + 8, size - 8);
  const auto file = fuzz::scratch_file("varn-seek-refreshing", text);
  const auto time = work::parse_marker_time(text);
  // The file reader refuses what the small-file bound keeps out; below it, both agree.
  const bool readable = text.size() < core::kShortTextBound;
  if (readable) VARN_FUZZ_EXPECT(work::read_marker_time(file) == time);
  const bool live = work::marker_is_live(file, now);
  if (time && readable) VARN_FUZZ_EXPECT(live == work::marker_time_is_live(*time, now));
  const auto taken = work::take_refreshing_marker(file, now);
  VARN_FUZZ_EXPECT(taken.has_value());
  VARN_FUZZ_EXPECT((*taken == work::MarkerTake::kBusy) == live);
  if (*taken == work::MarkerTake::kTaken) {
    VARN_FUZZ_EXPECT(work::read_marker_time(file) == now);
    VARN_FUZZ_EXPECT(work::marker_is_live(file, now));
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return 0;
}
