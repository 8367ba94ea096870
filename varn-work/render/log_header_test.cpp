/*
 * Checks the header lines character by character, since alignment is what they are for. The
 * expected texts spell out each gap with sp(n), where n is the padding left over plus the one
 * blank between columns. Cases cover missing values, texts longer than their column and control
 * characters in received text.
 */
#include "varn-work/render/log_header.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using namespace testing;

// Key byte a1 is alice, any other key is bob, and a change without an author gets an empty text.
AuthorFormatter names() {
  return [](const std::optional<codec::PublicKey>& k) -> std::string {
    if (!k) return "";
    return k->bytes[0] == 0xa1 ? "alice" : "bob";
  };
}

TEST(ChangeHandle, LettersMarkAndDash) {
  // The mark depends on this set alone: the same id is checked with and without it, and a
  // different id is checked against it. A missing id gives the dash even though the set is not
  // empty.
  const MarkedIds marked{change_id(0x1f)};
  EXPECT_EQ(change_handle(change_id(0x1f), marked), "lzkkkkkk!");
  EXPECT_EQ(change_handle(change_id(0x1f), {}), "lzkkkkkk");
  EXPECT_EQ(change_handle(change_id(0xff, 0xff), marked), "zzzzzzzz");
  EXPECT_EQ(change_handle(std::nullopt, marked), "—");
}

TEST(ChangeHeader, Columns) {
  LogEntry full;
  full.change_id = change_id(0x1f);
  full.version = oid(0xde, 0xad);
  full.authored_at = 1700000000;
  full.subject = "fix parser";
  full.sealed_count = 2;
  full.embargoed_count = 1;
  full.author = key(0xa1);
  // The second role is a structured one: the line shows its name and the first line of its note,
  // with an ellipsis for the rest.
  full.attestations = {{key(0xb0), "reviewed"},
                       {key(0xa1), "\x01landmark\x01note\x01v1.0\x01ship it\nsecond line"}};

  // Each later entry copies the one before and changes a few fields, so a new value set here also
  // reaches embargoed_only and lone_cr.
  LogEntry bare;
  bare.version = oid(0);
  bare.authored_at = -5;
  bare.subject = "a subject that is longer than thirty characters";

  LogEntry embargoed_only = bare;
  embargoed_only.authored_at.reset();
  embargoed_only.subject = "multi\nline";
  // Only one count is set, so the long word is expected: "1 embargoed", not "1 emb".
  embargoed_only.embargoed_count = 1;

  LogEntry lone_cr = embargoed_only;
  lone_cr.subject = "wip\r";

  const MarkedIds marked{change_id(0x1f)};
  const struct {
    LogEntry entry;
    bool oneline;
    std::vector<std::string> lines;
  } cases[] = {
      {full,
       false,
       {"lzkkkkkk!  deadadad  2023-11-14 22:13:20 UTC fix parser" + sp(21) +
            "2 sealed, 1 emb alice",
        "    + attested by bob (reviewed)",
        "    + attested by alice (landmark \"v1.0\" — note: ship it …)"}},
      {full, true, {"lzkkkkkk!  2023-11-14 22:13:20 UTC fix parser"}},
      // No time (or a negative one) shows a dash; an empty author leaves no trailing blanks.
      {bare,
       false,
       {"—" + sp(10) + "00000000  —" + sp(23) + "a subject that is longer than thirty characters"}},
      {embargoed_only,
       false,
       {"—" + sp(10) + "00000000  —" + sp(23) + "multi\nline" + sp(21) + "1 embargoed"}},
      {embargoed_only, true, {"—" + sp(10) + "—" + sp(23) + "multi"}},
      // The one-line form drops a trailing carriage return even with no line feed after it.
      {lone_cr, true, {"—" + sp(10) + "—" + sp(23) + "wip"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(change_header_lines(c.entry, marked, c.oneline, names()), c.lines);
  }
  std::string sink;
  // With no marks the handle loses its "!" and the gap grows from two blanks to three, so the time
  // stays in its column. The result ends in a newline, which the lines themselves do not have.
  write_change_header(full, {}, true, names(), sink);
  EXPECT_EQ(sink, "lzkkkkkk   2023-11-14 22:13:20 UTC fix parser\n");
}

// In the full form a carriage return at the end stays visible as ␍, while the one-line form drops
// it. The symbols count as one character each: "␛[2Jwiped␍" has 10, which leaves 20 of padding and
// the separating blank, 21 in all.
TEST(ChangeHeader, HostileSubjectAndAuthorAreCaged) {
  LogEntry e;
  e.version = oid(0);
  e.subject = "\x1b[2Jwiped\r";
  e.author = key(1);
  const auto hostile = [](const std::optional<codec::PublicKey>&) {
    return std::string("mal\x07lory");
  };
  EXPECT_EQ(change_header_lines(e, {}, false, hostile),
            std::vector<std::string>{"—" + sp(10) + "00000000  —" + sp(23) + "␛[2Jwiped␍" + sp(21) +
                                     sp(13) + "mal␇lory"});
}

// The placeholder is 23 characters long, so 7 of padding and one blank follow it, the sp(8) below.
// The version is set from the start, which proves that an empty change hides it.
TEST(WorkingHeader, EmptyAndDescribed) {
  WorkingEntry w;
  w.change_id = change_id(0xff, 0xff);
  w.version = oid(0x12, 0x34);
  w.empty = true;
  EXPECT_EQ(working_change_header(w, {}, false, "me"), "zzzzzzzz" + sp(3) + "—" + sp(9) + "—" +
                                                           sp(23) + "(working change, empty)" +
                                                           sp(8) + sp(13) + "me");
  EXPECT_EQ(working_change_header(w, {}, true, "me"),
            "zzzzzzzz" + sp(3) + "—" + sp(23) + "(working change, empty)");
  // With the flag cleared, the same entry shows its version and description, and the empty author
  // leaves nothing behind the text.
  w.empty = false;
  w.description = "wip";
  EXPECT_EQ(working_change_header(w, {}, false, ""),
            "zzzzzzzz" + sp(3) + "12343434  —" + sp(23) + "wip");
}

TEST(HeaderColumns, PaddedNeverCut) {
  EXPECT_EQ(format_header_columns("change", "version", "when", "message", "vis", "author"),
            "change" + sp(5) + "version" + sp(3) + "when" + sp(20) + "message" + sp(24) + "vis" +
                sp(10) + "author");
  // Eleven characters in a column of ten come out whole.
  EXPECT_EQ(format_header_columns("eleven-char", "", "", "", "", ""), "eleven-char");
  // The trimming knows Unicode blanks too: the last two bytes are a no-break space.
  EXPECT_EQ(text_from_chars("x \t\xc2\xa0"), "x");
}

}  // namespace
}  // namespace varn::work
