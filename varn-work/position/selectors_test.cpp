/*
 * Checks how the text a user types to name a version becomes one version or a refusal. Apart from
 * the shape test, each test builds a small history with chosen ids and compares the answers,
 * mostly as text; vid(0x40) is answered as 40000000. Changes to the tip, the working version or
 * the head list carry over to the later checks of the same test, so the order of statements
 * matters.
 */
#include "varn-work/position/selectors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/history_graph.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::cid;
using testing::vid;

// The selector's answer as its 8 hex digits, or its refusal's message.
std::string selected(const Workspace& ws, std::string_view text) {
  // Folding both outcomes into one string lets a table list ids and refusals side by side. The id
  // is shortened, so two versions that share their first four bytes look the same here.
  auto answer = resolve_selector(ws, text);
  return answer ? short_version(*answer) : answer.error().message;
}

const std::string kInvalidTail =
    "' is not a valid selector — use @ (working change), HEAD, HEAD~<n>, a version-id prefix (hex "
    "digits), or a change-id prefix (letters k–z)";

TEST(SelectorShape, NarrowerThanWhatResolves) {
  struct Case {
    std::string_view text;
    bool shape;
  };
  // HEAD~+3 lacks the shape although a later test resolves HEAD~+1, so false here does not mean
  // that the text is refused there. The text ak fails because it mixes a hex digit with a
  // change-id letter, and ABC because its hex digits are upper case.
  for (const Case& c : std::vector<Case>{{"@", true},
                                         {"HEAD", true},
                                         {"HEAD~0", true},
                                         {"HEAD~12", true},
                                         {"0a9f", true},
                                         {"kz", true},
                                         {"", false},
                                         {"HEAD~", false},
                                         {"HEAD~+3", false},
                                         {"HEAD~-1", false},
                                         {"head", false},
                                         {"ABC", false},
                                         {"ak", false},
                                         {"(@)", false},
                                         {"main", false},
                                         {"@|HEAD", false}}) {
    EXPECT_EQ(is_selector_shape(c.text), c.shape) << c.text;
  }
}

TEST(Selectors, MalformedTextsAreRefusedWithTheFormTheyFailed) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.change = cid(1)});
  for (std::string_view text : {"head", "Head", "ABC", "k0", "@~1", "", "HEAD ", "ab-c"}) {
    EXPECT_EQ(selected(g.handle, text), "'" + std::string(text) + kInvalidTail) << text;
  }
  // Once the text starts with HEAD~, the refusal speaks of the count alone, even an empty one. The
  // long run of nines exceeds the largest 64-bit value and is refused instead of wrapping round.
  for (std::string_view count : {"-1", "", "x", "+", "-", "++2", "99999999999999999999", "1 "}) {
    EXPECT_EQ(selected(g.handle, "HEAD~" + std::string(count)),
              "HEAD~<n>: '" + std::string(count) + "' is not a number")
        << count;
  }
  // What the terminal receives of a typed selector never carries its control characters.
  EXPECT_EQ(selected(g.handle, "\x1b[31mx\r"), "'\u241b[31mx\u240d" + kInvalidTail);
  EXPECT_EQ(selected(g.handle, "HEAD~\x1b]0;t\x07"),
            "HEAD~<n>: '\u241b]0;t\u2407' is not a number");
}

// root 10 <- 20, 21 <- merge 30 (20 first) <- 40, each its own change.
struct MergeGraph : testing::HistoryGraph {
  MergeGraph() {
    node(vid(0x10), {.change = cid(0x01)});
    node(vid(0x20), {.parents = {vid(0x10)}, .change = cid(0x02)});
    node(vid(0x21), {.parents = {vid(0x10)}, .change = cid(0x03)});
    node(vid(0x30), {.parents = {vid(0x20), vid(0x21)}, .change = cid(0x04)});
    node(vid(0x40), {.parents = {vid(0x30)}, .change = cid(0x05)});
  }
};

TEST(Selectors, HeadStepsWalkSingleParentsAndStopAtRootsAndMerges) {
  MergeGraph g;
  struct Case {
    std::string_view text;
    std::string answer;
  };
  // From 40, one step reaches 30; a second would have to choose between 20 and 21, so it is
  // refused with both named. The largest 64-bit count ends the same way, since the walk stops at
  // the merge however many steps were asked for.
  for (const Case& c : std::vector<Case>{
           {"HEAD", "40000000"},
           {"HEAD~0", "40000000"},
           {"HEAD~1", "30000000"},
           {"HEAD~+1", "30000000"},
           {"HEAD~01", "30000000"},
           {"HEAD~2",
            "HEAD~2: 30000000 is a merge with 2 parents — no single ~ ancestor; name one: "
            "20000000, 21000000"},
           {"HEAD~18446744073709551615",
            "HEAD~18446744073709551615: 30000000 is a merge with 2 parents — no single ~ "
            "ancestor; name one: 20000000, 21000000"},
       }) {
    EXPECT_EQ(selected(g.handle, c.text), c.answer) << c.text;
  }

  testing::HistoryGraph line;
  line.node(vid(0x10), {});
  line.node(vid(0x11), {.parents = {vid(0x10)}});
  EXPECT_EQ(selected(line.handle, "HEAD~1"), "10000000");
  // The message counts the steps taken, one from 11 to 10, not the five asked for.
  EXPECT_EQ(selected(line.handle, "HEAD~5"),
            "HEAD~5: reached the root after 1 step(s) — 10000000 has no parent");
}

TEST(Selectors, HeadIsTheTipElseTheWorkingParentElseTheOneLiveHead) {
  const std::string none = "HEAD: this dock has no finalized change yet";
  {
    testing::HistoryGraph empty;
    EXPECT_EQ(selected(empty.handle, "HEAD"), none);
    EXPECT_EQ(selected(empty.handle, "HEAD~3"), none);
  }
  MergeGraph g;
  g.node(vid(0x50), {.parents = {vid(0x10)}, .change = cid(0x06)});  // a second head
  EXPECT_EQ(selected(g.handle, "HEAD"),
            "HEAD is ambiguous — the dock has diverged onto 2 heads; name one: 40000000, 50000000");

  // A working version decides by its first parent, whatever the heads say.
  g.node(vid(0x60), {.parents = {vid(0x21), vid(0x20)}, .change = cid(0x07)});
  g.working(vid(0x60));
  // 60 lists 21 before 20, so this answer shows that the order of the parents decides, not the
  // order of the ids.
  EXPECT_EQ(selected(g.handle, "HEAD"), "21000000");
  EXPECT_EQ(selected(g.handle, "HEAD~1"), "10000000");
  // A root working version has no finalized change to name, heads or not.
  g.node(vid(0x61), {.change = cid(0x08)});
  g.working(vid(0x61));
  EXPECT_EQ(selected(g.handle, "HEAD"), none);
  // The pinned tip wins over both.
  g.handle.tip = vid(0x20);
  EXPECT_EQ(selected(g.handle, "HEAD"), "20000000");

  // A change minted but not recorded has no working version: `@` refuses and HEAD follows the
  // heads.
  g.handle.tip.reset();
  g.handle.working_slot = WorkingSlot::next(cid(0x09));
  EXPECT_EQ(selected(g.handle, "@"),
            "@ names the working change, but there is none (run `varn describe -m "
            "\"<subject>\"` to start one)");
  EXPECT_EQ(selected(g.handle, "HEAD").substr(0, 17), "HEAD is ambiguous");
}

TEST(Selectors, HeadSkipsSupersededHeadsButNotAbandonedOnes) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.change = cid(0x01)});
  g.node(vid(0x20), {.change = cid(0x02)});
  g.abandon({vid(0x20)});
  // Two heads, one abandoned: both count.
  EXPECT_EQ(selected(g.handle, "HEAD").substr(0, 17), "HEAD is ambiguous");
  // 11 rewrites 10; with 11 taken off the head list, the only recorded head is superseded.
  g.node(vid(0x11), {.change = cid(0x01), .predecessors = {vid(0x10)}});
  // Recording 11 leaves the 10 it rewrites on the head list, so resolving HEAD has to skip
  // superseded entries itself.
  EXPECT_EQ(g.handle.engine.graph_heads(), (std::vector{vid(0x10), vid(0x20), vid(0x11)}));
  EXPECT_EQ(selected(g.handle, "HEAD").substr(0, 17), "HEAD is ambiguous");
  // Taking 11 off the list does not undo its rewrite of 10, so 10 stays superseded and 20 is the
  // one head left to choose.
  g.handle.engine.drop_head_entry(vid(0x11));
  EXPECT_EQ(selected(g.handle, "HEAD"), "20000000");  // the abandoned one, not superseded
  g.handle.engine.drop_head_entry(vid(0x20));
  EXPECT_EQ(selected(g.handle, "HEAD"), "10000000");  // every head superseded: the first
}

TEST(Selectors, VersionPrefixesMatchLiveVersionsOtherThanTheWorkingOne) {
  testing::HistoryGraph g;
  g.node(vid(0xab, 1), {.change = cid(0x01)});                                  // superseded
  g.node(vid(0xab, 2), {.change = cid(0x01), .predecessors = {vid(0xab, 1)}});  // live
  g.node(vid(0xab, 3), {.change = cid(0x02)});                                  // abandoned
  g.node(vid(0xac, 4), {.change = cid(0x03)});                                  // live
  g.node(vid(0xab, 5), {.change = cid(0x04)});                                  // working
  g.abandon({vid(0xab, 3)});
  g.working(vid(0xab, 5));
  const std::string full1 = codec::hex_encode(vid(0xab, 1));
  const std::string full5 = codec::hex_encode(vid(0xab, 5));
  struct Case {
    std::string text;
    std::string answer;
  };
  // The digits ab fit four versions, but 1 is superseded, 3 abandoned and 5 working, which leaves
  // 2; the single digit a also fits the live version under ac, hence two matches. Typing a full id
  // does not lift these rules, while @ still reaches the working version.
  for (const Case& c : std::vector<Case>{
           {"ab", "ab000000"},
           {codec::hex_encode(vid(0xab, 2)), "ab000000"},
           {"a", "ambiguous version prefix 'a' — matches 2 versions"},
           {"ff", "no live version matching 'ff'"},
           {full1, "no live version matching '" + full1 + "'"},
           {full5, "no live version matching '" + full5 + "'"},
           {"@", "ab000000"},
       }) {
    EXPECT_EQ(selected(g.handle, c.text), c.answer) << c.text;
  }
  // Versions 2 and 5 both shorten to ab000000, so only the full ids prove which one was chosen.
  EXPECT_EQ(resolve_selector(g.handle, "ab").value(), vid(0xab, 2));
  EXPECT_EQ(resolve_selector(g.handle, "@").value(), vid(0xab, 5));
}

TEST(Selectors, ChangePrefixesNameOneChangeAndItsOneLiveVersion) {
  // The letters k to z stand for the hex digits 0 to f, so change 0x01 starts with kl, 0x02 with
  // km and 0x10 with lk.
  testing::HistoryGraph g;
  // Change "kl…": rewritten once (two versions, one live).
  g.node(vid(0x10), {.change = cid(0x01)});
  g.node(vid(0x11), {.change = cid(0x01), .predecessors = {vid(0x10)}});
  // Change "km…": divergent.
  g.node(vid(0x20), {.change = cid(0x02)});
  // 22 and 21 both rewrite 20 and neither rewrites the other, so both stay live. 22 is added
  // first, yet the answer names 21 first.
  g.node(vid(0x22), {.change = cid(0x02), .predecessors = {vid(0x20)}});
  g.node(vid(0x21), {.change = cid(0x02), .predecessors = {vid(0x20)}});
  // Change "lk…": abandoned whole.
  g.node(vid(0x30), {.change = cid(0x10)});
  g.abandon({vid(0x30)});
  const std::string l33(33, 'l');
  struct Case {
    std::string text;
    std::string answer;
  };
  // An abandoned change is still found by its prefix and gets a refusal of its own. A whole change
  // id with one letter more matches nothing; it is not cut to fit.
  for (const Case& c : std::vector<Case>{
           {"kl", "11000000"},
           {codec::change_id_text(cid(0x01)), "11000000"},
           {"k", "ambiguous change prefix 'k' — matches 2 changes"},
           {"km", "change kmkkkkkk is divergent (!) — name a version: 21000000, 22000000"},
           {"lk", "change lkkkkkkk has no live version (abandoned or superseded)"},
           {"zz", "no change matching 'zz'"},
           {codec::change_id_text(cid(0x01)) + "k",
            "no change matching '" + codec::change_id_text(cid(0x01)) + "k'"},
           {l33, "no change matching '" + l33 + "'"},
       }) {
    EXPECT_EQ(selected(g.handle, c.text), c.answer) << c.text;
  }
}

}  // namespace
}  // namespace varn::work
