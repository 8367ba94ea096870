/*
 * Checks how arguments are routed and narrowed, and the exact wording of refusals and notes, over
 * small history graphs. Most tests pass a CannedRevsets reader in place of the revset library,
 * which fixes each answer and shows which texts were asked; one test goes through answer_revset
 * itself to check parsing and evaluation. Full messages are compared, so a change of wording in
 * the code needs the same change here. The once-per-process flag is shared by all tests in the
 * binary, so the last test makes no assumption about whether a note was already written.
 */
#include "varn-work/position/change_args.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "varn-work/position/selectors.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::cid;
using testing::vid;

// Spelled out in full and not taken from the code under test, so an accidental edit to the help
// text fails here.
const std::string kRevsetHelp =
    "  a selector is @, HEAD, HEAD~<n>, a version-id prefix (hex) or a change-id prefix (letters "
    "k-z)\n"
    "  a revset also spells sets: x..y, x.. (== x..HEAD), ancestors(x), descendants(x), "
    "author(k), description(p), visible(), all(), combined with & | ~";

// A revset library stand-in: fixed answers by text, and every text it was asked.
struct CannedRevsets {
  // The transparent comparator lets a string_view be looked up without building a string first.
  std::map<std::string, std::expected<RevsetAnswer, RevsetFault>, std::less<>> answers;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, which must therefore outlive it and stay
  // in place. In return, answers added after the call are still seen, and the questions are
  // collected in `asked`.
  RevsetReader reader() {
    return [this](std::string_view text) -> std::expected<RevsetAnswer, RevsetFault> {
      // Recorded before the lookup, so texts with no prepared answer show up too.
      asked.emplace_back(text);
      const auto found = answers.find(text);
      // A text without an entry is answered with an empty set and not with a fault.
      if (found == answers.end()) return RevsetAnswer{};
      return found->second;
    };
  }
};

// With the default counts the answer claims no mention of HEAD, so resolving it builds no note.
RevsetAnswer answer_of(std::vector<Oid> versions, std::set<std::uint32_t> counts = {}) {
  return RevsetAnswer{std::move(versions), std::move(counts)};
}

TEST(ChangeArgs, BadRevsetMessagePutsTheCaretUnderTheCharacter) {
  struct Case {
    std::string_view argument;
    RevsetFault fault;
    std::string expected;
  };
  // In the `HEAD~+2` case the position is 5, so the caret line holds the two-space indent plus 5
  // spaces before the caret. The blank argument has no position, and its message goes straight
  // from the first line to the help.
  for (const Case& c : std::vector<Case>{
           {"main",
            {"`main` at position 0 is not a valid revset", 0},
            "bad revset 'main': `main` at position 0 is not a valid revset\n  main\n  ^\n"},
           {"HEAD~+2",
            {"unexpected character '+' at position 5", 5},
            "bad revset 'HEAD~+2': unexpected character '+' at position 5\n  HEAD~+2\n       ^\n"},
           // Characters, not bytes: é is one column.
           {"é!",
            {"unexpected character '!' at position 1", 1},
            "bad revset 'é!': unexpected character '!' at position 1\n  é!\n   ^\n"},
           // The end of the text is as far as the caret goes.
           {"ab(",
            {"unbalanced parentheses at position 3", 3},
            "bad revset 'ab(': unbalanced parentheses at position 3\n  ab(\n     ^\n"},
           {"   ",
            {"empty revset expression", std::nullopt},
            "bad revset '   ': empty revset expression\n"},
       }) {
    EXPECT_EQ(bad_revset_message(c.argument, c.fault), c.expected + kRevsetHelp) << c.argument;
  }
}

TEST(ChangeArgs, SelectorShapedArgumentsNeverReachTheRevsetReader) {
  testing::HistoryGraph g;
  // Both ids begin with the byte ab, which makes the prefix `ab` ambiguous while a full id still
  // picks one version.
  g.node(vid(0xab, 1), {.change = cid(1)});
  g.node(vid(0xab, 2), {.change = cid(2)});
  CannedRevsets revsets;
  // An ambiguous hex prefix is the selector's refusal, although a revset would answer both.
  auto ambiguous = resolve_one_change(g.handle, "ab", revsets.reader());
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().message, "ambiguous version prefix 'ab' — matches 2 versions");
  // Twenty nines exceed the largest 64-bit unsigned value, 18446744073709551615. The argument
  // still has the shape of a selector, so the refusal is about the number and the text is not
  // retried as a revset.
  auto nines = resolve_one_change(g.handle, "HEAD~" + std::string(20, '9'), revsets.reader());
  EXPECT_EQ(nines.error().message, "HEAD~<n>: '" + std::string(20, '9') + "' is not a number");
  // Checked after both refusals: neither one fell back to the reader.
  EXPECT_TRUE(revsets.asked.empty());

  auto point = resolve_one_change(g.handle, codec::hex_encode(vid(0xab, 1)), revsets.reader());
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->point, vid(0xab, 1));
  // Through the refusals, a point is never refused as empty.
  EXPECT_EQ(nonempty_changes(*point, "x", "y").value(), std::vector{vid(0xab, 1)});

  // `HEAD~+2` only resembles a selector. The sign after the tilde takes it out of that shape, so
  // it reaches the reader, and the fault comes back worded by bad_revset_message.
  revsets.answers.emplace("HEAD~+2", std::unexpected(RevsetFault{"unexpected character", 5}));
  revsets.answers.emplace("all()", answer_of({vid(0xab, 1), vid(0xab, 2)}));
  auto bad = resolve_one_change(g.handle, "HEAD~+2", revsets.reader());
  EXPECT_EQ(bad.error().message, bad_revset_message("HEAD~+2", {"unexpected character", 5}));
  auto set = resolve_one_change(g.handle, "all()", revsets.reader());
  ASSERT_TRUE(set.has_value());
  // An unset point is what marks the answer as a set, which later decides whether the count is
  // checked.
  EXPECT_FALSE(set->point.has_value());
  EXPECT_EQ(set->set, (std::vector{vid(0xab, 1), vid(0xab, 2)}));
}

TEST(ChangeArgs, OneChangeAndNonEmptyRefusalsCountAndListTheAnswer) {
  const std::string why = "`varn cat` reads one path's recorded bytes at ONE change";
  std::vector<Oid> seven;
  // Seven is above the listing limit of 5, and the first five of them serve as the case exactly at
  // the limit.
  for (std::uint8_t i = 1; i <= 7; ++i) seven.push_back(vid(i));
  const std::string tail =
      " — " + why +
      ", so it takes ONE. Picking one of the {} would answer about a change you did not single "
      "out, so it is refused instead. Narrow the expression until it denotes a single change, or "
      "type a point selector: @, HEAD, HEAD~<n>, a version-id prefix (hex) or a change-id prefix "
      "(letters k-z)";
  // Builds the expected refusal for several versions. The count appears twice, once after `named`
  // and once in place of the braces, so the tail is copied before it is altered.
  const auto takes_one = [&tail](std::string_view count, std::string_view listing) {
    std::string text = tail;
    text.replace(text.find("{}"), 2, count);
    return "revset 'x' named " + std::string(count) + " changes (" + std::string(listing) + ")" +
           text;
  };

  EXPECT_EQ(single_change(ChangeAnswer::of_set({vid(3)}), "x", why).value(), vid(3));
  EXPECT_EQ(single_change(ChangeAnswer::of_set({}), "x", why).error().message,
            "revset 'x' named no change — " + why +
                ", and this expression names none. The usual cause is a typo in an id prefix, so "
                "it is refused rather than answered about nothing");
  // Exactly at the limit the list is complete, so the wording is `they are` and not `the first 5
  // are`.
  EXPECT_EQ(single_change(ChangeAnswer::of_set({seven.begin(), seven.begin() + 5}), "x", why)
                .error()
                .message,
            takes_one("5", "they are 01000000, 02000000, 03000000, 04000000, 05000000"));
  // Above the limit the count still gives all 7, although only 5 ids follow.
  EXPECT_EQ(single_change(ChangeAnswer::of_set(seven), "x", why).error().message,
            takes_one("7", "the first 5 are 01000000, 02000000, 03000000, 04000000, 05000000"));

  // The limit applies to the refusal's listing only; an accepted set comes back whole and in
  // order.
  EXPECT_EQ(nonempty_changes(ChangeAnswer::of_set(seven), "x", "e").value(), seven);
  EXPECT_EQ(nonempty_changes(ChangeAnswer::of_set({}), "x", "leave you with no files and no reason")
                .error()
                .message,
            "revset 'x' named no change — an empty answer here would leave you with no files and "
            "no reason, so it is refused rather than printed");
}

// root 10 <- 20, 21 <- merge 30 (20 first) <- 40: the selector HEAD is 40, HEAD~1 is 30, and
// HEAD~2 refuses the merge.
struct NoteGraph : testing::HistoryGraph {
  NoteGraph() {
    node(vid(0x10), {});
    node(vid(0x20), {.parents = {vid(0x10)}});
    node(vid(0x21), {.parents = {vid(0x10)}});
    // The order of the parents matters to the expected text below: the merge refusal names
    // 20000000 before 21000000.
    node(vid(0x30), {.parents = {vid(0x20), vid(0x21)}});
    node(vid(0x40), {.parents = {vid(0x30)}});
  }
};

TEST(ChangeArgs, HeadNoteSaysHowTheRevsetReadingDiffers) {
  NoteGraph g;
  // The reader's owner is passed by reference so that its record of questions can be inspected
  // after the call.
  const auto note = [&g](std::set<std::uint32_t> counts, CannedRevsets& revsets) {
    return head_reading_note(g.handle, counts, revsets.reader());
  };
  // HEAD and HEAD~1 match what the selectors reach in this graph. HEAD~2 has an answer although
  // the selector stops at the merge, and HEAD~3 has none.
  CannedRevsets agree;
  agree.answers.emplace("HEAD", answer_of({vid(0x40)}));
  agree.answers.emplace("HEAD~1", answer_of({vid(0x30)}));
  agree.answers.emplace("HEAD~2", answer_of({vid(0x20)}));
  agree.answers.emplace("HEAD~3", answer_of({}));

  // No HEAD in the expression, or readings that agree: no note.
  EXPECT_FALSE(note({}, agree).has_value());
  EXPECT_FALSE(note({0, 1}, agree).has_value());
  // The call with no counts asked nothing. The second asked HEAD once for the starting point and
  // then HEAD~1; the count 0 caused no extra `HEAD~0` question.
  EXPECT_TRUE(agree.asked == (std::vector<std::string>{"HEAD", "HEAD~1"}));
  // The selector refuses HEAD~3 too, and the revset walk reaches nothing either.
  EXPECT_FALSE(note({3}, agree).has_value());

  // HEAD agrees, so the difference at 2 gets the wording for a refused selector, with the
  // selector's own message quoted inside it.
  EXPECT_EQ(note({0, 2}, agree).value(),
            "varn: note: `HEAD~2` here is the REVSET HEAD~2, which walks FIRST PARENTS and reached "
            "20000000. `HEAD~2` typed bare is the selector HEAD~2, which refuses this walk: "
            "HEAD~2: 30000000 is a merge with 2 parents — no single ~ ancestor; name one: "
            "20000000, 21000000. The two `HEAD`s agree here — it is the walk that differs — so "
            "this expression answers where the bare spelling does not. Both readings are kept on "
            "purpose: ADR 0085.");

  CannedRevsets walked_elsewhere = agree;
  // The copied map already has an entry for this key, and emplace would leave that one in place.
  walked_elsewhere.answers.insert_or_assign("HEAD~1", answer_of({vid(0x20), vid(0x21)}));
  // Counts 1 and 2 both differ now, and only the lower one is reported.
  EXPECT_EQ(note({1, 2}, walked_elsewhere).value(),
            "varn: note: `HEAD~1` here is the REVSET HEAD~1 — walked back from the graph's live "
            "heads to 20000000, 21000000 — not the selector HEAD~1 that `varn diff`, `varn show` "
            "and a bare `varn log HEAD~1` read, which reaches 30000000. Both readings are kept on "
            "purpose: ADR 0085.");

  // Starts with the parenthesis that closes the list of live heads, so the cases with two heads
  // and with none can share it.
  const std::string head_note_tail =
      ") — not the selector HEAD that `varn diff`, `varn show` and a bare `varn log HEAD` read, "
      "which is the dock's finalized tip (40000000). They name different changes right now, so "
      "`HEAD~<n>` in this expression is not `HEAD~<n>` typed bare. Both readings are kept on "
      "purpose: ADR 0085.";
  CannedRevsets two_heads;
  two_heads.answers.emplace("HEAD", answer_of({vid(0x21), vid(0x40)}));
  // The selector's version 40 is among the live heads, but being one of two is not agreement, so a
  // note is due even for a plain HEAD.
  EXPECT_EQ(note({0}, two_heads).value(),
            "varn: note: HEAD here is the REVSET HEAD — the graph's live heads (21000000, "
            "40000000" +
                head_note_tail);
  CannedRevsets no_heads;
  no_heads.answers.emplace("HEAD", answer_of({}));
  // The note is about HEAD although the count is 4, because the starting points already differ and
  // no step is compared.
  EXPECT_EQ(note({4}, no_heads).value(),
            "varn: note: HEAD here is the REVSET HEAD — the graph's live heads (nothing in this "
            "view" +
                head_note_tail);

  // When the selector HEAD refuses there is nothing to compare with.
  testing::HistoryGraph forked;
  // Two roots with no children leave no single tip for the selector HEAD. The canned answer has
  // two heads and would draw a note if a comparison took place, so the missing note comes from the
  // selector's refusal.
  forked.node(vid(0x10), {});
  forked.node(vid(0x11), {});
  EXPECT_FALSE(head_reading_note(forked.handle, {0}, two_heads.reader()).has_value());
}

TEST(ChangeArgs, RevsetsAreParsedAndAnsweredByTheRevsetLibrary) {
  NoteGraph g;
  // The tilde has two roles here: a step back inside `HEAD~1` and a set difference between terms.
  // All five versions less 30 leaves 10, 20, 21 and 40, and the union with 40 adds no duplicate.
  // Had the union been taken first, the difference would have removed 40 as well.
  auto all = answer_revset(g.handle, "all() ~ HEAD~1 | HEAD");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->versions, (std::vector{vid(0x10), vid(0x20), vid(0x21), vid(0x40)}));
  // A plain HEAD is counted as 0 and HEAD~1 as 1; these are the counts head_reading_note works
  // from.
  EXPECT_EQ(all->head_counts, (std::set<std::uint32_t>{0, 1}));

  struct Case {
    std::string_view text;
    std::string display;
    std::optional<std::size_t> position;
  };
  for (const Case& c : std::vector<Case>{
           {"HEAD~+2", "unexpected character '+' at position 5", 5},
           {"   ", "empty revset expression", std::nullopt},
           {"main",
            "`main` at position 0 is not a valid revset: expected `@`, `HEAD`, a hex id-prefix, or "
            "a function like `ancestors(...)`",
            0},
       }) {
    auto fault = answer_revset(g.handle, c.text);
    ASSERT_FALSE(fault.has_value()) << c.text;
    EXPECT_EQ(fault.error().display, c.display);
    // The position is checked apart from the text because the caret is placed from this field, not
    // from the number in the message.
    EXPECT_EQ(fault.error().position, c.position) << c.text;
  }

  // Through the change argument: a revset of one version is that version.
  EXPECT_EQ(require_one_change(g.handle, "HEAD~1..HEAD", "why").value(), vid(0x40));
  // The set includes the named version itself, so 20 and its root 10 make two. The reason passed
  // in appears word for word after the dash.
  EXPECT_EQ(require_one_change(g.handle, "ancestors(20)", "why").error().message,
            "revset 'ancestors(20)' named 2 changes (they are 10000000, 20000000) — why, so it "
            "takes ONE. Picking one of the 2 would answer about a change you did not single out, "
            "so it is refused instead. Narrow the expression until it denotes a single change, or "
            "type a point selector: @, HEAD, HEAD~<n>, a version-id prefix (hex) or a change-id "
            "prefix (letters k-z)");
}

TEST(ChangeArgs, TheNoteIsWrittenOncePerProcess) {
  ::testing::internal::CaptureStderr();
  // The result is not checked, since an earlier note in the same process would make this call
  // write nothing. Either way the flag is set afterwards, which is all the second call depends on.
  emit_note_once("first");
  const bool second = emit_note_once("second");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second);
  // Only the absence of the second note is certain; whether the first one appears depends on what
  // ran before.
  EXPECT_EQ(err.find("second"), std::string::npos);
}

}  // namespace
}  // namespace varn::work
