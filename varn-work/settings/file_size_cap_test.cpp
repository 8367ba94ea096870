/*
 * Checks parse_file_size against a table of accepted and refused texts, including both sides of
 * the upper limit.
 */
#include "varn-work/settings/file_size_cap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace varn::work {
namespace {

TEST(FileSizeCap, ReadsBytesAndBinarySuffixesUpToWhatOneObjectHolds) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> size;
  };
  // 18014398509481984K equals 2^64 bytes, which wraps to 0 in 64 bits, so it fails if the limit is
  // tested only after the shift. Lower-case and spelled-out units are refused, as is white space.
  const Case cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"3K", 3072},
      {"5M", std::uint64_t{5} << 20},
      {"2G", std::uint64_t{2} << 30},
      {"3G", std::uint64_t{3} << 30},
      {"4294967279", 4294967279u},
      // Past what the 32-bit length of a stored ciphertext leaves for content.
      {"4294967280", std::nullopt},
      {"4G", std::nullopt},
      {"18014398509481984K", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1", std::nullopt},
      {"1.5G", std::nullopt},
      {"2GiB", std::nullopt},
      {"2g", std::nullopt},
      {" 2G", std::nullopt},
      {"2 G", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_file_size(c.text), c.size) << c.text;
}

}  // namespace
}  // namespace varn::work
