// The store's `view` file, read as every verb that materializes reads it: one glob per line, no
// subtree rewrite, each byte that is not UTF-8 as U+FFFD. The patterns, written back as `view`
// writes them, read to the same patterns; the filter keeps exactly the paths some pattern
// matches by the plain reference glob.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/text/view_patterns.hpp"

using namespace varn;

namespace {

void view_check_path(const std::vector<work::ViewPattern>& patterns,
                     const std::optional<work::ViewFilter>& filter, std::string_view path) {
  const std::string slash = codec::slash_path_cow(path);
  bool any = false;
  for (const auto& pattern : patterns) {
    const bool matched = pattern.glob.matches(slash);
    if (pattern.pattern.size() <= varn::fuzz::kReferenceGlobLimit &&
        slash.size() <= varn::fuzz::kReferenceGlobLimit) {
      VARN_FUZZ_EXPECT(matched == varn::fuzz::reference_glob(pattern.pattern, slash));
    }
    any = any || matched;
  }
  VARN_FUZZ_EXPECT(filter ? filter->in_view(path) == any : patterns.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  varn::fuzz::scratch_file("view", text);
  auto patterns = work::load_view_patterns(varn::fuzz::scratch_dir());
  VARN_FUZZ_EXPECT(patterns.has_value());
  std::string written;
  for (const auto& pattern : *patterns) {
    VARN_FUZZ_EXPECT(pattern.pattern == codec::slash_path_cow(pattern.text));
    VARN_FUZZ_EXPECT(codec::is_valid_utf8(pattern.text));
    written += pattern.text + "\n";
  }
  VARN_FUZZ_EXPECT(work::parse_view_patterns(written) == *patterns);

  const auto filter = work::view_filter(*patterns);
  for (const auto& path : varn::fuzz::fixed_paths()) view_check_path(*patterns, filter, path);
  const std::size_t asked = std::min<std::size_t>(patterns->size(), 16);
  for (std::size_t i = 0; i < asked; ++i) {
    const auto& pattern = (*patterns)[i];
    for (const std::string& path :
         {varn::fuzz::without_stars(pattern.pattern), varn::fuzz::stars_filled(pattern.pattern)}) {
      VARN_FUZZ_EXPECT(filter && filter->in_view(path));
      view_check_path(*patterns, filter, path);
    }
  }
  return 0;
}
