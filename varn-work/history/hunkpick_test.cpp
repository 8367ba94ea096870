/*
 * Tests the picker from difference rows through to rebuilt text, without a terminal or files on
 * disk. Small helpers build rows from old and new strings, and a scripted question function stands
 * in for the person answering. The tests then check how rows become offers, how answers become
 * decisions, how the final line feed is chosen, what the prompt reads and prints, and when the
 * picker refuses to start. Rows are kept in named vectors throughout because the offers point into
 * them.
 */
#include "varn-work/history/hunkpick.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "varn-work/render/test_fixtures.hpp"
#include "varn-work/text/path_compare.hpp"

namespace varn::work {
namespace {

using testing::bytes;

// "l1\n" … "l<n>\n", with the numbered lines in `upper` written "L<k>" instead.
std::string numbered_text(int n, std::vector<int> upper = {}) {
  std::string out;
  for (int k = 1; k <= n; ++k) {
    // Numbers outside 1 to n match no line and have no effect. Each line ends with a line feed, so
    // a text made here always has a final one unless n is 0.
    const bool up = std::find(upper.begin(), upper.end(), k) != upper.end();
    out += (up ? "L" : "l") + std::to_string(k) + "\n";
  }
  return out;
}

// No text and empty text are different cases: nullopt makes an absent side, while "" makes a
// readable side with no bytes. The "empty" row in the first test depends on this.
DeltaSide side_of(std::optional<std::string> text, std::uint8_t id) {
  if (!text) return DeltaSide::absent();
  return DeltaSide::readable(bytes(*text), testing::oid(id));
}

// The class follows from which text is missing, with the old one tested first. The two sides get
// different ids, and the change's address repeats the id of the new side.
DeltaRow entry_of(std::string path, std::optional<std::string> old_text,
                  std::optional<std::string> new_text) {
  PathChange change;
  change.path = std::move(path);
  change.address = testing::oid(0x22);
  change.delta_class = !old_text   ? DeltaClass::kAdded
                       : !new_text ? DeltaClass::kDeleted
                                   : DeltaClass::kModified;
  return file_diff_entry(std::move(change), side_of(old_text, 0x11), side_of(new_text, 0x22),
                         std::nullopt, 0);
}

// A question function that hands out the answers in order and records the positions asked.
struct ScriptedAnswers {
  // There must be at least as many answers as questions asked, since front() on an empty deque is
  // undefined.
  std::deque<HunkAnswer> answers;
  std::vector<std::size_t> asked;
  // The returned function captures this object by pointer, so the script has to stay alive, and
  // where it is, while pick_offers runs.
  HunkQuestion ask() {
    return [this](const HunkOffer&, std::size_t position, std::size_t) {
      asked.push_back(position);
      HunkAnswer a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// One row for each way a path can be offered, except too large: a path that splits into hunks,
// then rows that give a single whole-path offer with its reason.
TEST(HunkPick, EachPathIsOfferedAsHunksOrOnceWhole) {
  // The sealed row is built by hand because entry_of can only make absent or readable sides.
  PathChange sealed_change;
  sealed_change.path = "sealed.txt";
  const std::vector<DeltaRow> entries = {
      entry_of("a.txt", numbered_text(30), numbered_text(30, {2, 15, 28})),
      entry_of("bin", "x\n", std::string("\0\1", 2)),
      entry_of("crlf.txt", "one\r\ntwo\r\n", "one\r\nTWO\r\n"),
      entry_of("empty", std::nullopt, ""),
      entry_of("gone.txt", "bye\n", std::nullopt),
      entry_of("new.txt", std::nullopt, "hello\n"),
      entry_of("same-lines.txt", "a\n", "a"),
      file_diff_entry(sealed_change, DeltaSide::sealed(testing::oid(1)),
                      DeltaSide::sealed(testing::oid(2)), std::nullopt, 0),
  };
  const std::vector<HunkOffer> offers = hunk_offers(entries);
  std::vector<std::string> seen;
  // Each offer is reduced to one string, the path plus either its reason or "number/count", so a
  // single comparison covers order, count and kind together.
  for (const HunkOffer& o : offers) {
    seen.push_back(o.path + " " +
                   (o.whole_path ? std::string(whole_path_reason_text(*o.whole_path))
                                 : std::to_string(o.number) + "/" + std::to_string(o.count)));
  }
  const std::vector<std::string> expected = {
      "a.txt 1/3",
      "a.txt 2/3",
      "a.txt 3/3",
      "bin binary content, which has no hunks",
      "crlf.txt its bytes do not survive a line split (a carriage return, or a byte that is not "
      "text), so rebuilding it from hunks would rewrite lines you did not choose",
      "empty a whole-file add or delete — one decision, not several",
      "gone.txt a whole-file add or delete — one decision, not several",
      "new.txt a whole-file add or delete — one decision, not several",
      "same-lines.txt the bytes moved but the lines did not",
      "sealed.txt this identity cannot open it, so there are no hunks to show — answer for the "
      "path as a whole (its entry moves by address; nothing is decrypted)",
  };
  EXPECT_EQ(seen, expected);

  // An empty set selects nothing; it does not mean "no filter".
  EXPECT_TRUE(hunk_offers_for_paths(entries, {}).empty());
  const std::vector<HunkOffer> only = hunk_offers_for_paths(entries, {"bin", "new.txt"});
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[0].path, "bin");
  EXPECT_EQ(only[1].path, "new.txt");
}

// The offers are three hunks of a.txt at indexes 0 to 2 and one of b.txt at index 3. Each case is
// followed from the answers through to the decisions, then the same offers are used for a discard
// and a quit.
TEST(HunkPick, AnswersRebuildEachPathAndTheirComplementDiscardsTheChosen) {
  const std::vector<DeltaRow> entries = {
      entry_of("a.txt", numbered_text(30), numbered_text(30, {2, 15, 28})),
      entry_of("b.txt", numbered_text(3), numbered_text(3, {2})),
  };
  const std::vector<HunkOffer> offers = hunk_offers(entries);
  ASSERT_EQ(offers.size(), 4u);

  struct Case {
    std::vector<HunkAnswer> answers;
    // Positions as the question function sees them, from 1. A gap shows offers that were settled
    // without asking.
    std::vector<std::size_t> asked;
    std::vector<PathDecision::Kind> kinds;
    std::string a_text;  // a.txt's rebuilt text, when rebuilt
  };
  using A = HunkAnswer;
  using K = PathDecision::Kind;
  const std::vector<Case> cases = {
      {{A::kYes, A::kNo, A::kYes, A::kNo},
       {1, 2, 3, 4},
       {K::kRebuilt, K::kUnchanged},
       numbered_text(30, {2, 28})},
      // "a" takes the rest of the path without asking; the next path is still asked.
      {{A::kAllInPath, A::kYes}, {1, 4}, {K::kTakeNew, K::kTakeNew}, ""},
      {{A::kYes, A::kNoneInPath, A::kNo},
       {1, 2, 4},
       {K::kRebuilt, K::kUnchanged},
       numbered_text(30, {2})},
  };
  for (const Case& c : cases) {
    ScriptedAnswers script{{c.answers.begin(), c.answers.end()}, {}};
    const HunkChoice choice = pick_offers(offers, script.ask());
    EXPECT_FALSE(choice.quit);
    EXPECT_EQ(script.asked, c.asked);
    const std::vector<PathDecision> decisions = rebuild_from_choices(offers, choice);
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0].path, "a.txt");
    EXPECT_EQ(decisions[0].kind, c.kinds[0]);
    EXPECT_EQ(decisions[1].kind, c.kinds[1]);
    // The text is compared only for a rebuilt path; for the other kinds it is left empty and the
    // content comes from one of the entry's sides.
    if (c.kinds[0] == K::kRebuilt) {
      EXPECT_EQ(decisions[0].text, c.a_text);
    }
  }

  // Discarding hunks 1 and 3 of a.txt and b.txt's only hunk leaves hunk 2 applied on disk.
  ScriptedAnswers script{{A::kYes, A::kNo, A::kYes, A::kYes}, {}};
  const HunkChoice discard = pick_offers(offers, script.ask());
  const HunkChoice keep = complement_choice(offers, discard);
  EXPECT_EQ(keep.chosen, (std::set<std::size_t>{1}));
  const std::vector<PathDecision> kept = rebuild_from_choices(offers, keep);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].kind, K::kRebuilt);
  EXPECT_EQ(kept[0].text, numbered_text(30, {15}));
  EXPECT_EQ(kept[1].kind, K::kUnchanged);

  // A quit counts nothing chosen before it, and its complement stays a quit.
  ScriptedAnswers quitting{{A::kYes, A::kQuit}, {}};
  // The yes to the first offer was already recorded when the quit came, so the empty set shows
  // that it was thrown away.
  const HunkChoice quit = pick_offers(offers, quitting.ask());
  EXPECT_TRUE(quit.quit);
  EXPECT_TRUE(quit.chosen.empty());
  EXPECT_TRUE(complement_choice(offers, quit).quit);
  // Rebuilding from a quit still gives a decision for each path, all of them unchanged.
  for (const PathDecision& d : rebuild_from_choices(offers, quit)) {
    EXPECT_EQ(d.kind, K::kUnchanged);
  }
}

TEST(HunkPick, TheFinalLineFeedFollowsTheLastHunkOnlyWhenChosen) {
  // Two hunks; the last one rewrites the last line and gives it a line feed.
  const std::string old_text = "x1\n" + numbered_text(20) + "end";
  // The twenty equal lines in the middle keep the first and last changes in separate hunks. Only
  // the new side ends with a line feed, so the end of a rebuilt text shows which side decided it.
  const std::string new_text = "X1\n" + numbered_text(20) + "END\n";
  const std::vector<DeltaRow> entries = {entry_of("f.txt", old_text, new_text)};
  const std::vector<HunkOffer> offers = hunk_offers(entries);
  ASSERT_EQ(offers.size(), 2u);
  // Index 1 is the last hunk and reaches the end of the old lines, so the new side's line feed
  // comes with it.
  EXPECT_EQ(rebuild_from_choices(offers, HunkChoice{false, {1}})[0].text,
            "x1\n" + numbered_text(20) + "END\n");
  // With only the first hunk chosen, the last line stays as it was, without a line feed, even
  // though the new side has one.
  EXPECT_EQ(rebuild_from_choices(offers, HunkChoice{false, {0}})[0].text,
            "X1\n" + numbered_text(20) + "end");
}

TEST(HunkPick, LineSplitRoundTrip) {
  struct Case {
    std::string bytes;
    bool survives;
  };
  // A carriage return inside a line survives, but one directly before a line feed does not, nor
  // does a byte that is not valid UTF-8. The pairs with and without a final line feed check that
  // the ending is restored exactly as given.
  const std::vector<Case> cases = {
      {"", true},       {"a", true},         {"a\nb\n", true},  {"a\n\n", true},
      {"a\rb\n", true}, {"a\r\nb\n", false}, {"\xff\n", false}, {"a\nb", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(survives_line_split(bytes(c.bytes)), c.survives) << c.bytes;
  }
}

// The help and prompt are written out in full here instead of being taken from the code, so a
// change to the key table or the prompt has to be made in this test too.
TEST(HunkPick, OneQuestionReadsOneKeyAndHelpsOnAnythingElse) {
  const std::vector<DeltaRow> entries = {
      entry_of("b.txt", numbered_text(3), numbered_text(3, {2}))};
  const std::vector<HunkOffer> offers = hunk_offers(entries);
  ASSERT_EQ(offers.size(), 1u);
  const std::string help =
      "y - yes, this one\nn - no, not this one\na - yes to this one and all the rest in this "
      "path\nd - no to this one and all the rest in this path\nq - quit — nothing is selected and "
      "nothing is written\n? - print this help\n";
  const std::string prompt = "(2/5) discard this hunk? [y,n,a,d,q,?] ";

  {
    // Five lines are read before an answer is accepted: "Y" is unknown because case matters, "x"
    // is unknown, the blank line and "?" bring the help with no complaint, and "yes please" counts
    // by its first letter.
    std::istringstream in("  Y\nx\n\n?\nyes please\n");
    std::ostringstream out;
    EXPECT_EQ(read_hunk_key("discard this hunk?", offers[0], 2, 5, in, out), HunkAnswer::kYes);
    // The offer's text appears once at the top while the prompt appears five times, one for each
    // line read.
    EXPECT_EQ(out.str(), "\n" + hunk_offer_text(offers[0]) + "\n" + prompt + "unknown key `Y`\n" +
                             help + "\n" + prompt + "unknown key `x`\n" + help + "\n" + prompt +
                             help + "\n" + prompt + help + "\n" + prompt);
  }
  // Everything before the first line feed is the path's row, whose format belongs to
  // render_path_row, so it is cut off and only the hunk part is compared.
  EXPECT_EQ(hunk_offer_text(offers[0]).substr(hunk_offer_text(offers[0]).find('\n')),
            "\nhunk 1 of 1\n@@ -1,3 +1,3 @@\n l1\n-l2\n+L2\n l3\n");

  struct Case {
    std::string input;
    HunkAnswer answer;
  };
  // Empty input quits at once, and "?" alone prints the help and then quits at the end of the
  // input. In the last case the two-byte "é" is an unknown key, after which "y" is accepted
  // without a line feed after it.
  const std::vector<Case> cases = {
      {"n\n", HunkAnswer::kNo},         {" a \n", HunkAnswer::kAllInPath},
      {"d\n", HunkAnswer::kNoneInPath}, {"q\n", HunkAnswer::kQuit},
      {"", HunkAnswer::kQuit},          {"\xff\n", HunkAnswer::kQuit},
      {"?\n", HunkAnswer::kQuit},       {"\xc3\xa9\ny", HunkAnswer::kYes},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(read_hunk_key("q?", offers[0], 1, 1, in, out), c.answer) << c.input;
  }
}

// Calls the overload that takes the two terminal results, so the outcome does not depend on where
// the tests are run.
TEST(HunkPick, RefusesWithoutATerminalOnBothStreams) {
  const std::string text =
      "varn restore -p asks you about each hunk and reads the answer from stdin, and this run has "
      "no terminal on stdin and stdout — a pipe, a redirect, a captured subprocess, or CI. "
      "Refusing rather than hanging on an answer that is never coming, and rather than taking "
      "everything, which would be a selection nobody made. Run it from a terminal, or use `varn "
      "restore <path>... --dry-run`, which asks nothing.";
  // The three combinations with at least one stream missing; they share one message, which does
  // not say which stream was at fault.
  for (const auto& [in, out] : {std::pair{false, true}, {true, false}, {false, false}}) {
    auto refused = require_interactive_terminal("varn restore -p", "discard this hunk?",
                                                "varn restore <path>... --dry-run", in, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, text);
    EXPECT_EQ(refused.error().code, "error");
  }
  // With both terminals present the question comes back word for word, and the other two arguments
  // are not used.
  EXPECT_EQ(*require_interactive_terminal("varn split -p", "split this hunk into the change below?",
                                          "varn split -m <subject> <path...>", true, true),
            "split this hunk into the change below?");
  EXPECT_EQ(picker_quit_text("varn split -p"),
            "varn split -p abandoned — you quit the picker, so nothing was selected. Nothing was "
            "captured, nothing was recorded, and your working tree is exactly as it was.");
}

}  // namespace
}  // namespace varn::work
