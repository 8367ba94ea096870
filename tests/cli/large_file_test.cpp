// Large files in the working tree: sealed piece by piece, compressed where the tier allows it, read
// back whole, and refused by name past the `max-file-size` cap. The files here are a few MiB: the
// pieces are 1 MiB and files from 4 MiB on take the piece-by-piece road, so that is enough to
// cross every boundary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct LargeRepo {
  Session s;
  LargeRepo() {
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
    s.write_file(".varnattributes", "secret/** restricted=alice\n");
    s.write_file("a.txt", "small\n");
  }
  // The sizes of the loose objects and whatever else lies in the objects directory.
  std::vector<std::uintmax_t> object_sizes() const {
    std::vector<std::uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator(s.work() / ".varn/objects")) {
      if (entry.is_regular_file()) sizes.push_back(entry.file_size());
    }
    return sizes;
  }
  std::vector<std::string> staging_leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.work() / ".varn/objects")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
  }
};

std::string pseudo_random(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// A file past the cap is refused by its repository path and nothing is recorded; raising the cap
// lets the same file in. The cap holds on either road: a file read whole and one that would be
// sealed piece by piece.
TEST(LargeFiles, AFileOverTheConfiguredCapIsRefusedNamingIt) {
  struct Case {
    const char* cap;
    std::size_t size;
    const char* cap_text;
    const char* raised;
  };
  const Case cases[] = {
      {"3M", 5 * kMiB, "3 MiB", "6M"},
      {"1K", 2048, "1 KiB", "4096"},
  };
  for (const Case& c : cases) {
    LargeRepo repo;
    const Result set = repo.s.run({"config", "set", "--local", "max-file-size", c.cap});
    ASSERT_EQ(set.status, 0) << set.err;
    repo.s.write_file("data/big.bin", std::string(c.size, 'z'));
    const Result refused = repo.s.run({"new", "-m", "big"});
    expect_refused(refused, refusal("data/big.bin is " + std::to_string(c.size) +
                                    " bytes, larger than the " + c.cap_text +
                                    " a recorded file may be — nothing was recorded. List it in "
                                    "`.varnignore`, or raise the cap with `varn config set "
                                    "max-file-size <bytes>` (K, M and G suffixes are read as "
                                    "powers of 1024)"));
    EXPECT_EQ(repo.s.run({"log", "--porcelain"}).out.find("big"), std::string::npos) << c.cap;
    EXPECT_TRUE(repo.staging_leftovers().empty()) << c.cap;

    ASSERT_EQ(repo.s.run({"config", "set", "--local", "max-file-size", c.raised}).status, 0);
    const Result recorded = repo.s.run({"new", "-m", "big"});
    EXPECT_EQ(recorded.status, 0) << c.cap << ": " << recorded.err;
    EXPECT_EQ(repo.s.run({"cat", "data/big.bin"}).out, std::string(c.size, 'z')) << c.cap;
  }
}

// A value that is no size is refused naming the key and the file it sits in, not read as no cap.
// `config set` refuses it too; this is one written into the file by other means.
TEST(LargeFiles, ACapThatIsNoSizeIsRefused) {
  for (const char* value : {"lots", "2T", "1.5G", "5000000000"}) {
    LargeRepo repo;
    repo.s.write_file(".varn/config.local", std::string("max-file-size = ") + value + "\n");
    const Result refused = repo.s.run({"new", "-m", "first"});
    EXPECT_EQ(refused.status, 1) << value;
    EXPECT_NE(
        refused.err.find(std::string("max-file-size = \"") + value + "\" in the local config "),
        std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("is not a file size"), std::string::npos) << refused.err;
  }
}

// A file of several pieces is stored compressed where its tier allows it and as it is where it
// does not, and reads back byte for byte through `cat` and through `restore` after it was
// deleted; no staging file is left in the store.
TEST(LargeFiles, AMultiPieceFileRecordsAndReadsBackWhole) {
  std::string zeros(6 * kMiB + 3, '\0');
  zeros.replace(3 * kMiB, 6, "middle");
  struct Case {
    const char* path;
    std::string content;
    bool compressed;
  };
  const Case cases[] = {
      {"zeros.bin", zeros, true},
      {"secret/zeros.bin", zeros, false},
      {"noise.bin", pseudo_random(5 * kMiB + 1), false},
  };
  for (const Case& c : cases) {
    LargeRepo repo;
    repo.s.write_file(c.path, c.content);
    const Result recorded = repo.s.run({"new", "-m", "large"});
    ASSERT_EQ(recorded.status, 0) << c.path << ": " << recorded.err;
    EXPECT_TRUE(repo.staging_leftovers().empty()) << c.path;
    std::uintmax_t largest = 0;
    for (std::uintmax_t size : repo.object_sizes()) largest = std::max(largest, size);
    if (c.compressed) {
      EXPECT_LT(largest, c.content.size() / 100) << c.path;
    } else {
      EXPECT_GT(largest, c.content.size()) << c.path;
    }

    const Result cat = repo.s.run({"cat", c.path});
    EXPECT_EQ(cat.status, 0) << c.path << ": " << cat.err;
    EXPECT_TRUE(cat.out == c.content) << c.path << ": " << cat.out.size() << " bytes";

    fs::remove(repo.s.work() / c.path);
    const Result restored = repo.s.run({"restore", c.path});
    EXPECT_EQ(restored.status, 0) << c.path << ": " << restored.err;
    EXPECT_TRUE(repo.s.read_file(c.path) == c.content) << c.path;
  }
}

}  // namespace
}  // namespace varn::test
