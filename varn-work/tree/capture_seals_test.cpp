/*
 * Checks the spelling warning word for word over a table: each case parses its rules, seals its
 * paths in order and compares what spelling_warning() answers. It asks that method rather than
 * finish(), whose print-once flag lasts for the whole process and would carry over between cases.
 */
#include "varn-work/tree/capture_seals.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

// Only the name is set, so seal() does not treat the file as a link.
WalkedFile seals_walked_file(std::string relative) {
  WalkedFile file;
  file.relative = std::move(relative);
  return file;
}

// Only a rule that would have decided the path, and would have sealed it otherwise, is told.
TEST(CaptureSeals, ARuleThatMissesAPathOnlyByItsSpellingIsToldWhenItWouldHaveSealedIt) {
  struct Case {
    const char* name;
    const char* attributes;
    std::vector<std::string> paths;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"case, before a catch-all",
       "Secret/** restricted=alice\n** internal\n",
       {"secret/a.txt", "secret/b.txt", "other.txt"},
       "warning: .varnattributes line 1 (`Secret/** restricted=alice`) does not match "
       "`secret/a.txt`: the two differ only by letter case or Unicode normalisation (NFC/NFD), "
       "and a rule matches a path byte for byte, so `secret/a.txt` is sealed internal rather than "
       "restricted=alice (1 more path(s) miss a rule the same way). Spell the pattern as the name "
       "is written on disk."},
      {"NFD rule, NFC name",
       "# notes\ncafe\xcc\x81.txt embargoed=7\n",
       {"caf\xc3\xa9.txt"},
       "warning: .varnattributes line 2 (`cafe\xcc\x81.txt embargoed=7`) does not match "
       "`caf\xc3\xa9.txt`: the two differ only by letter case or Unicode normalisation (NFC/NFD), "
       "and a rule matches a path byte for byte, so `caf\xc3\xa9.txt` is sealed internal rather "
       "than embargoed=7. Spell the pattern as the name is written on disk."},
      {"spelled as on disk", "secret/** restricted=alice\n", {"secret/a.txt"}, ""},
      {"after the rule that decides",
       "secret/** restricted=alice\nSECRET/** internal\n",
       {"secret/a.txt"},
       ""},
      {"the same seal either way", "Docs/** internal\n", {"docs/a.md"}, ""},
      {"another name", "secrets/** restricted=alice\n", {"secret/a.txt"}, ""},
  };
  for (const Case& c : cases) {
    const codec::AttributeRules rules = codec::parse_attributes(c.attributes);
    // A new object per case, because misses add up over its life.
    CaptureSeals seals(rules);
    for (const std::string& path : c.paths)
      ASSERT_TRUE(seals.seal(seals_walked_file(path)).has_value());
    EXPECT_EQ(seals.spelling_warning().value_or(""), c.warning) << c.name;
  }
}

}  // namespace
}  // namespace varn::work
