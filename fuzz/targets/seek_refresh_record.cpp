// A seek cache position's refresh record, as read from the file any invocation sharing the cache
// home may have written (or anything else put in its place): read through the file reader, it
// agrees with the text parser; a record it reads, written back, reads as itself, and its text is
// one of the four shapes the writer gives.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-work/seek/seek_cache.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_input(data, size);
  const auto parsed = work::parse_refresh_record(text);
  const auto file = fuzz::scratch_file("varn-seek-refreshed", text);
  const auto read = work::read_refresh_record(file);
  // The file reader refuses what the small-file bound keeps out; below it, both agree.
  if (size < core::kShortTextBound) VARN_FUZZ_EXPECT(read == parsed);
  if (!parsed) return 0;
  const std::string written = work::refresh_record_text(*parsed);
  VARN_FUZZ_EXPECT(work::parse_refresh_record(written) == parsed);
  VARN_FUZZ_EXPECT(work::write_refresh_record(file, *parsed).has_value());
  VARN_FUZZ_EXPECT(work::read_refresh_record(file) == parsed);
  return 0;
}
