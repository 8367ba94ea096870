// The directory a seek cache position is given for a URL, which is outside input: whatever the
// URL holds, the position lies strictly under its base, ends with the leaf, and no component
// between them is empty, "." or ".."; and the position is the same whether the base is given with
// or without a trailing separator.

#include <filesystem>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-work/seek/seek_cache.hpp"

using namespace varn;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::text_input(data, size);
  const fs::path base = "/home/u/.cache/varn/seek/git";
  const auto position = work::cache_position_path(base, url, "git");
  // The naming never needs the refusal; it stays only as the last guard.
  VARN_FUZZ_EXPECT(position.has_value());
  VARN_FUZZ_EXPECT(work::lies_under(base, *position));
  VARN_FUZZ_EXPECT(position->filename() == "git");
  const fs::path below = position->lexically_relative(base);
  VARN_FUZZ_EXPECT(!below.empty());
  for (const fs::path& piece : below) {
    VARN_FUZZ_EXPECT(!piece.empty() && piece != "." && piece != "..");
  }
  const auto slashed = work::cache_position_path("/home/u/.cache/varn/seek/git/", url, "git");
  VARN_FUZZ_EXPECT(slashed.has_value() &&
                   slashed->lexically_normal() == position->lexically_normal());
  return 0;
}
