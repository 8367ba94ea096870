/*
 * Checks the text form of the mirror's state and the file routines next to it. The state tests
 * work on strings alone: one table covers accepted and refused input, and a second test fixes the
 * exact text written and reads it back. The file tests run in a temporary directory and cover
 * failed reads, failed writes and entries that are refused before the file is touched.
 */
#include "varn-core/git_mirror/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

// Fills each byte alike, so 0xab prints as `ab` 32 times, the 64 digits of a head.
codec::Oid state_id(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

TEST(MirrorState, ReadsLinesAndNamesTheFirstBadOneByItsPhysicalNumber) {
  const std::string aa(64, 'a');
  const std::string upper(64, 'B');
  struct Case {
    const char* name;
    std::string text;
    std::expected<MirrorState, std::string> expected;
  };
  // Each case compares the whole result, so a refused text must give the exact message and an
  // accepted one the exact heads and commit. The bad heads sit on both sides of the required 64
  // digits: `aa.substr(2)` leaves 62, and the appended `a` makes 65.
  const std::vector<Case> cases = {
      {"empty", "", MirrorState{}},
      {"main and heads, CRLF, blank and indented lines, upper-case hex",
       "git-main  abc123 \r\n\n  varn-head " + upper + "\r\nvarn-head " + aa + "\n",
       MirrorState{{state_id(0xbb), state_id(0xaa)}, "abc123"}},
      {"a second git-main wins, repeated heads are kept in order",
       "git-main one\nvarn-head " + aa + "\ngit-main two\nvarn-head " + aa + "\n",
       MirrorState{{state_id(0xaa), state_id(0xaa)}, "two"}},
      {"a blank line counts: the bad head is on line 3",
       "git-main c\n\nvarn-head " + aa.substr(2) + "\n",
       std::unexpected(std::string("state line 3: bad change id"))},
      {"git-main without a value", "varn-head " + aa + "\ngit-main   \n",
       std::unexpected(std::string("state line 2: unknown entry"))},
      {"an unknown word", "git-head x\n",
       std::unexpected(std::string("state line 1: unknown entry"))},
      {"a tab is not the separator", "git-main\tx\n",
       std::unexpected(std::string("state line 1: unknown entry"))},
      {"a head of 65 digits", "varn-head " + aa + "a\n",
       std::unexpected(std::string("state line 1: bad change id"))},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mirror_state(c.text), c.expected) << c.name;
}

TEST(MirrorState, WritesLowerCaseAndReadsBackTheSame) {
  // The head 0xab appears twice with another between, so the round trip would fail if heads were
  // sorted or repeats dropped.
  const MirrorState state{{state_id(0xab), state_id(0x01), state_id(0xab)}, "0123abcd"};
  const std::string text = format_mirror_state(state);
  const std::string ab = codec::hex_encode(state_id(0xab));
  EXPECT_EQ(text, "git-main 0123abcd\nvarn-head " + ab + "\nvarn-head " +
                      codec::hex_encode(state_id(0x01)) + "\nvarn-head " + ab + "\n");
  EXPECT_EQ(parse_mirror_state(text), state);
  EXPECT_EQ(format_mirror_state(MirrorState{}), "");
}

TEST(MirrorFiles, ReadsAnythingAsTextAndWritesWholeFiles) {
  testing::TempDir dir;
  EXPECT_EQ(read_text_or_empty(dir.path() / "missing"), "");
  EXPECT_EQ(read_text_or_empty(dir.path()), "");  // a directory reads as empty too
  // The byte 0xff cannot occur in UTF-8. It is written as given, and reading replaces it with
  // U+FFFD, the three bytes EF BF BD.
  ASSERT_TRUE(write_mirror_file(dir.path() / "state", "git-main \xff\n").has_value());
  EXPECT_EQ(read_text_or_empty(dir.path() / "state"), "git-main \xEF\xBF\xBD\n");
  // The parent directory does not exist and the write does not create it, which gives a failure
  // whose message must start with the path.
  const std::filesystem::path nowhere = dir.path() / "no-such-dir" / "marks";
  const auto failed = write_mirror_file(nowhere, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("write " + nowhere.string() + ": ")) << failed.error();
}

TEST(MirrorFiles, KeyValueFilesKeepEveryKeyAndRefuseWhatWouldNotReadBack) {
  testing::TempDir dir;
  const std::filesystem::path identity = dir.path() / "identity";
  EXPECT_TRUE(read_mirror_key_values(identity).empty());
  const codec::KeyValues entries{{std::string(64, 'a'), "alice <alice@varn.invalid>"},
                                 {"unknown-key", "kept"}};
  ASSERT_TRUE(write_mirror_key_values(identity, entries).has_value());
  EXPECT_EQ(read_text_or_empty(identity),
            std::string(64, 'a') + " = alice <alice@varn.invalid>\nunknown-key = kept\n");
  EXPECT_EQ(read_mirror_key_values(identity), entries);
  // The bad entries are, in order, a line break in the value, an equals sign inside the key, an
  // empty key, a key that starts with `#`, and a value with a leading space.
  for (const codec::KeyValues& bad : std::vector<codec::KeyValues>{
           {{"k", "two\nlines"}}, {{"a=b", "v"}}, {{"", "v"}}, {{"#k", "v"}}, {{"k", " v"}}}) {
    EXPECT_FALSE(write_mirror_key_values(identity, bad).has_value()) << bad.begin()->first;
  }
  // The earlier entries are still there because each refusal comes before the file is replaced.
  EXPECT_EQ(read_mirror_key_values(identity), entries);
}

}  // namespace
}  // namespace varn::core
