/*
 * Exercises line attribution and the calendar bound on hand-built items, with no engine or
 * repository behind them. Small tables cover the ways a line can be settled, two large inputs
 * cover the matcher's capacity, and a last table covers where the bound cuts. Item lists are
 * newest first, and the higher version number is the newer one.
 */
#include "varn-work/blame/blame_engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

// An item of version n; a text of none is unreadable.
BlameItem be_item(std::uint8_t n, std::optional<std::string> text, bool ignored = false,
                  bool boundary = false) {
  BlameItem item;
  item.version = testing::vid(n);
  // An empty string still gives content, which is how an absent path looks to the attribution.
  // Only a text of none leaves the content unset.
  if (text) item.content = codec::Bytes(text->begin(), text->end());
  item.ignored = ignored;
  item.boundary = boundary;
  return item;
}

constexpr BlameOrigin kBeOrig = BlameOrigin::kOrigin;
constexpr BlameOrigin kBeSealed = BlameOrigin::kSealed;
constexpr BlameOrigin kBeBound = BlameOrigin::kBoundary;
constexpr BlameOrigin kBeDisp = BlameOrigin::kDisplaced;

struct BeCase {
  std::string name;
  std::vector<BlameItem> items;  // newest first
  bool ignore_whitespace = false;
  std::vector<LineAttribution> expected;
};

TEST(BlameAttribute, ChargesEachLineToTheVersionThatIntroducedIt) {
  // In the case of the line that reappears, b has no match in version 2 and is settled on version
  // 3 at once; version 1 also holds b but is not consulted for it. In the first ignored case, X
  // goes to version 2 as displaced, while c matches in version 2, is missing from version 1, and
  // so is charged to version 2 as a normal origin. In the sealed case even B, which may be new in
  // version 2, is sealed, because there is no older text to compare it with.
  const std::vector<BeCase> cases = {
      {"added once, absent before",
       {be_item(2, "a\nb\n"), be_item(1, "")},
       false,
       {{kBeOrig, testing::vid(2)}, {kBeOrig, testing::vid(2)}}},
      {"present at the root",
       {be_item(1, "a\nb")},
       false,
       {{kBeOrig, testing::vid(1)}, {kBeOrig, testing::vid(1)}}},
      {"one line edited",
       {be_item(2, "a\nB\n"), be_item(1, "a\nb\n")},
       false,
       {{kBeOrig, testing::vid(1)}, {kBeOrig, testing::vid(2)}}},
      {"a line that reappears is charged where it reappeared",
       {be_item(3, "a\nb\n"), be_item(2, "a\n"), be_item(1, "a\nb\n")},
       false,
       {{kBeOrig, testing::vid(1)}, {kBeOrig, testing::vid(3)}}},
      {"an ignored version's new lines go to the next older version",
       {be_item(3, "a\nX\nc\n", true), be_item(2, "a\nc\n"), be_item(1, "a\n")},
       false,
       {{kBeOrig, testing::vid(1)}, {kBeDisp, testing::vid(2)}, {kBeOrig, testing::vid(2)}}},
      {"ignored versions are skipped until one is not",
       {be_item(3, "a\nX\n", true), be_item(2, "a\n", true), be_item(1, "a\n")},
       false,
       {{kBeOrig, testing::vid(1)}, {kBeDisp, testing::vid(1)}}},
      {"every older version ignored: the line stays with its own",
       {be_item(2, "a\nX\n", true), be_item(1, "a\n", true)},
       false,
       {{kBeDisp, testing::vid(1)}, {kBeDisp, testing::vid(2)}}},
      {"the only change point ignored",
       {be_item(1, "a\nb\n", true)},
       false,
       {{kBeDisp, testing::vid(1)}, {kBeDisp, testing::vid(1)}}},
      {"a boundary item takes every line still pending",
       {be_item(3, "a\nB\nc\n"), be_item(2, "a\nb\nc\n", false, true)},
       false,
       {{kBeBound, testing::vid(2)}, {kBeOrig, testing::vid(3)}, {kBeBound, testing::vid(2)}}},
      {"an unreadable older version seals every pending line, new ones too",
       {be_item(2, "a\nB\n"), be_item(1, std::nullopt)},
       false,
       {{kBeSealed, {}}, {kBeSealed, {}}}},
      {"lines settled before the unreadable version keep their origin",
       {be_item(3, "a\nB\n"), be_item(2, "a\n"), be_item(1, std::nullopt)},
       false,
       {{kBeSealed, {}}, {kBeOrig, testing::vid(3)}}},
      {"indentation alone differs, white space counted",
       {be_item(2, "  a\nb\n"), be_item(1, "a\nb\n")},
       false,
       {{kBeOrig, testing::vid(2)}, {kBeOrig, testing::vid(1)}}},
      {"indentation alone differs, white space ignored",
       {be_item(2, "  a\nb\n"), be_item(1, "a\nb\n")},
       true,
       {{kBeOrig, testing::vid(1)}, {kBeOrig, testing::vid(1)}}},
      {"carriage returns before line feeds are not part of a line",
       {be_item(2, "a\r\nb\r\n"), be_item(1, "a\nb\n")},
       false,
       {{kBeOrig, testing::vid(1)}, {kBeOrig, testing::vid(1)}}},
      {"no items", {}, false, {}},
      {"the blamed version unreadable", {be_item(2, std::nullopt), be_item(1, "a\n")}, false, {}},
      {"an empty blamed text", {be_item(2, ""), be_item(1, "a\n")}, false, {}},
  };
  for (const BeCase& c : cases) {
    const BlameAttribution got = blame_attribute(c.items, c.ignore_whitespace);
    EXPECT_EQ(got.lines, c.expected) << c.name;
    // None of these texts is large enough to stop the matcher, so a set pair would mean a walk
    // that was cut short.
    EXPECT_FALSE(got.over_bound) << c.name;
  }
}

// A one-line edit near the top of a long file charges that line alone to the newer version.
TEST(BlameAttribute, ALongFileEditedNearItsTopKeepsEveryOtherLineWithTheOlderVersion) {
  std::string older;
  for (int i = 0; i < 20'000; ++i) older += "line " + std::to_string(i) + "\n";
  std::string newer = older;
  newer.replace(0, newer.find('\n'), "edited");
  const std::vector<BlameItem> items = {be_item(2, newer), be_item(1, older)};
  const BlameAttribution got = blame_attribute(items, false);
  ASSERT_EQ(got.lines.size(), 20'000u);
  EXPECT_FALSE(got.over_bound);
  EXPECT_EQ(got.lines[0], (LineAttribution{kBeOrig, testing::vid(2)}));
  for (std::size_t i = 1; i < got.lines.size(); ++i) {
    // An ASSERT, so a broken match stops at the first wrong line instead of reporting up to 19,999
    // of them.
    ASSERT_EQ(got.lines[i], (LineAttribution{kBeOrig, testing::vid(1)})) << i;
  }
}

// Shows that lines settled before the walk stops keep their answer. Comparing versions 3 and 2
// settles `end` on version 3 and leaves 100,001 lines pending. Comparing versions 2 and 1 is
// refused, so those lines are charged to version 2 as a boundary.
TEST(BlameAttribute, APairTooLargeToMatchEndsTheWalkAtTheNewerVersion) {
  // 100,001 lines each side with nothing in common: a table of ten billion cells.
  std::string newer, older;
  for (int i = 0; i < 100'001; ++i) {
    newer += "new " + std::to_string(i) + "\n";
    older += "old " + std::to_string(i) + "\n";
  }
  // The newest version only appends, so its pair with the next is matched in full.
  const std::vector<BlameItem> items = {be_item(3, newer + "end\n"), be_item(2, newer),
                                        be_item(1, older)};
  const BlameAttribution got = blame_attribute(items, false);
  ASSERT_EQ(got.lines.size(), 100'002u);
  EXPECT_EQ(got.lines[0], (LineAttribution{kBeBound, testing::vid(2)}));
  EXPECT_EQ(got.lines[100'000], (LineAttribution{kBeBound, testing::vid(2)}));
  // The appended `end` is the last of 100,002 lines, hence index 100,001.
  EXPECT_EQ(got.lines[100'001], (LineAttribution{kBeOrig, testing::vid(3)}));
  ASSERT_TRUE(got.over_bound);
  EXPECT_EQ(got.over_bound->newer, testing::vid(2));
  EXPECT_EQ(got.over_bound->older, testing::vid(1));
  // Counts the lines of version 2, the newer side of the refused pair, not the 100,002 lines of
  // the blamed text.
  EXPECT_EQ(got.over_bound->newer_lines, 100'001u);
  EXPECT_EQ(got.over_bound->older_lines, 100'001u);
}

struct BeSinceCase {
  std::string name;
  std::vector<std::optional<std::int64_t>> times;  // per item, newest first
  std::int64_t bound;
  std::size_t kept;
  // None when no item should be flagged, which includes a cut that drops nothing.
  std::optional<std::size_t> boundary_at;
};

TEST(ApplySinceBound, CutsAtTheFirstVersionAuthoredBeforeTheBound) {
  // Traced for the third case with bound 500: the item without a time is passed over, 500 is not
  // before the bound, and 400 is. That cuts at index 2, drops the item at 100, keeps three and
  // flags index 2. In the fourth case the cut falls on 100, the last item, so all three stay and
  // none is flagged.
  const std::vector<BeSinceCase> cases = {
      {"bound after every time", {300, 200, 100}, 1000, 1, 0},
      {"bound after every time, one item", {300}, 1000, 1, std::nullopt},
      {"no time and a time at the bound never cut", {std::nullopt, 500, 400, 100}, 500, 3, 2},
      {"the last item cuts with nothing to drop", {300, 200, 100}, 150, 3, std::nullopt},
      {"nothing before the bound", {300, 200, 100}, 100, 3, std::nullopt},
      {"negative times compare signed", {5, -5, -10}, 0, 2, 1},
  };
  for (const BeSinceCase& c : cases) {
    std::vector<BlameItem> items;
    std::map<codec::Oid, std::int64_t> times;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      // Counts down, so three items get versions 3, 2 and 1 and the newest has the highest number.
      const auto n = static_cast<std::uint8_t>(c.times.size() - i);
      items.push_back(be_item(n, "x\n"));
      // An item without a time is left out of the map, which is how the bound recognises it; a
      // stored zero would count as a real time.
      if (c.times[i]) times[testing::vid(n)] = *c.times[i];
    }
    apply_since_bound(items, times, c.bound);
    EXPECT_EQ(items.size(), c.kept) << c.name;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // An empty optional equals no index, so a case with none expects every flag to be false.
      EXPECT_EQ(items[i].boundary, c.boundary_at == i) << c.name << " item " << i;
    }
  }
}

}  // namespace
}  // namespace varn::work
