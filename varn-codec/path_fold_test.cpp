#include "varn-codec/path_fold.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varn::codec
