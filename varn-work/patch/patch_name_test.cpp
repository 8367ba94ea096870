/*
 * Checks the slug rules and the file names built from them, each with a table of inputs and
 * expected results. The slug cases go through patch_slug alone, and the file name cases go through
 * patch_file_name, so they also cover the search for the subject row.
 */
#include "varn-work/patch/patch_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varn::work {
namespace {

TEST(PatchName, Slugs) {
  // The first 52 letters fill the limit, and the last eight must disappear. The upper-case half
  // shows that lower-casing does not change the count.
  const std::string letters60 =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh";  // 60 letters
  const std::string lower52 = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";
  const struct {
    std::optional<std::string> subject;
    std::string slug;
  } cases[] = {
      {"Fix: the parser (again)!", "fix-the-parser-again"},
      {std::nullopt, "patch"},
      {"", "patch"},
      {"!!! ??", "patch"},
      {"--x--", "x"},
      // Non-ASCII letters: dropped at the start, one hyphen each run inside.
      {"Élan vital", "lan-vital"},
      {"Ünïcode über", "n-code-ber"},
      {"日本 v2", "v2"},
      {letters60, lower52},
      {lower52 + " more", lower52},
      // The hyphen counts toward the limit, so the word after it does not start.
      {lower52.substr(0, 51) + " more", lower52.substr(0, 51)},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> subject =
        c.subject ? std::optional<std::string_view>(*c.subject) : std::nullopt;
    const std::string slug = patch_slug(subject);
    EXPECT_EQ(slug, c.slug) << c.subject.value_or("<none>");
    EXPECT_LE(slug.size(), kPatchSlugLimit);
  }
}

// The first case hides "subject: x" inside the author row, which must not be taken. Position 10000
// shows that four digits are a minimum width, not a cut.
TEST(PatchName, FileNamesReadTheSubjectRow) {
  const struct {
    std::size_t position;
    std::string text;
    std::string name;
  } cases[] = {
      {1, "varn-patch 1 ab\nauthor: subject: x\nsubject: Add it\nmessage: Add it\n",
       "0001-add-it.patch"},
      {1, "varn-patch 1 ab\nsubject: none\nmessage: none\n", "0001-patch.patch"},
      {1, "varn-patch 1 ab\nmessage: none\n", "0001-patch.patch"},
      {42, "subject: x\n", "0042-x.patch"},
      {10000, "subject: x\n", "10000-x.patch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patch_file_name(c.position, c.text), c.name) << c.text;
  }
}

}  // namespace
}  // namespace varn::work
