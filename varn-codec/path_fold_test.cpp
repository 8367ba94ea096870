#include "varn-codec/path_fold.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace varn::codec {
namespace {

TEST(PathFold, SpellingsAPersonReadsAsOneNameFoldAlike) {
  struct Case {
    const char* a;
    const char* b;
    bool alike;
  };
  const Case cases[] = {
      {"Secret/**", "secret/**", true},
      {"caf\xc3\xa9/a.txt", "cafe\xcc\x81/a.txt", true},  // NFC against NFD
      {"CAF\xc3\x89/A.TXT", "cafe\xcc\x81/a.txt", true},  // and case on top
      {"stra\xc3\x9f"
       "e",
       "STRASSE", true},                           // a full case fold
      {"cafe/a.txt", "caf\xc3\xa9/a.txt", false},  // another letter
      {"docs/*.md", "docs/*.MD", true},            // globs keep their stars
      {"a/b", "a-b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_name_spelling(c.a) == fold_name_spelling(c.b), c.alike) << c.a << " " << c.b;
  }
  // Not UTF-8: only ASCII letters are lowered.
  EXPECT_EQ(fold_name_spelling("Bad\xff.TXT"), "bad\xff.txt");
}

TEST(PathFold, TheFoldedFormOfEachSpelling) {
  struct Case {
    const char* text;
    const char* folded;
  };
  const Case cases[] = {
      {"Docs/README.md", "docs/readme.md"},
      {"\xc3\x85ngstr\xc3\xb6m", "a\xcc\x8angstro\xcc\x88m"},    // Å ö split into base and mark
      {"A\xcc\x8aNGSTRO\xcc\x88M", "a\xcc\x8angstro\xcc\x88m"},  // already split, upper case
      {"\xc5\xb8", "y\xcc\x88"},                                 // Ÿ, whose pair is in Latin-1
      {"\xc4\xb0", "i\xcc\x87"},                                 // İ keeps its dot as a mark
      {"\xc5\x81\xc3\x93"
       "D\xc5\xb9",
       "\xc5\x82o\xcc\x81"
       "dz\xcc\x81"},                    // Ł has no decomposition
      {"\xc5\x92uvre", "\xc5\x93uvre"},  // Œ
      {"\xc3\x86sir", "\xc3\xa6sir"},    // Æ
      {"\xc5\xbftar", "star"},           // long s
      {"a\xc3\x97"
       "b",
       "a\xc3\x97"
       "b"},                                                     // × is no letter
      {"\xce\xa3\xce\xbf\xcf\x86", "\xce\xa3\xce\xbf\xcf\x86"},  // Greek is left as it is
      {"\xf0\x9f\x94\x92*.txt", "\xf0\x9f\x94\x92*.txt"},        // four bytes pass through
  };
  for (const Case& c : cases) EXPECT_EQ(fold_name_spelling(c.text), c.folded) << c.text;
}

// Every upper-case letter of the covered blocks folds as its lower-case partner, so a table row
// keyed or based wrongly on one side shows here.
TEST(PathFold, EachCoveredLetterFoldsAsItsPartner) {
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  struct Pairs {
    char32_t first_upper;
    char32_t last_upper;
    char32_t step;  // from one upper case to the next
    int to_lower;   // from an upper case to its partner
  };
  const Pairs blocks[] = {
      {'A', 'Z', 1, 0x20},  {0xC0, 0xD6, 1, 0x20}, {0xD8, 0xDE, 1, 0x20},
      {0x100, 0x12E, 2, 1}, {0x132, 0x136, 2, 1},  {0x139, 0x147, 2, 1},
      {0x14A, 0x176, 2, 1}, {0x179, 0x17D, 2, 1},  {0x178, 0x178, 1, 0xFF - 0x178},
  };
  for (const Pairs& b : blocks) {
    for (char32_t upper = b.first_upper; upper <= b.last_upper; upper += b.step) {
      const auto lower = static_cast<char32_t>(static_cast<int>(upper) + b.to_lower);
      EXPECT_EQ(fold_name_spelling(utf8(upper)), fold_name_spelling(utf8(lower)))
          << std::hex << static_cast<std::uint32_t>(upper);
      EXPECT_NE(fold_name_spelling(utf8(upper)), utf8(upper))
          << std::hex << static_cast<std::uint32_t>(upper);
    }
  }
}

}  // namespace
}  // namespace varn::codec
