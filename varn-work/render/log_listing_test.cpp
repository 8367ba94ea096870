/*
 * Compares the text that render_log_listing returns for small hand-built listings with the
 * expected output, in the flat table, the sections of a diverged graph and the gutter drawing.
 * entry() derives every id of a history row from one letter, row() spells the one-line text that
 * row must produce, and context() supplies an empty author name so that expected rows stay short.
 * The drawing tests go through graph(), which forces one-line rows and can lower the gutter limit.
 * Each test builds its own listing, so they can run in any order.
 */
#include "varn-work/render/log_listing.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using namespace testing;

// Entries named by one letter: the letter is the subject, the first byte of the version id and
// of the change id, so a one-line row reads "<handle>   —<blanks> <letter>".
LogEntry entry(char name, std::vector<char> parents = {}) {
  // Time, visibility and attestations stay unset, which is why expected rows show a dash under
  // "when" and stop after the subject.
  LogEntry e;
  e.change_id = change_id(static_cast<std::uint8_t>(name));
  e.version = oid(static_cast<std::uint8_t>(name));
  e.subject = std::string(1, name);
  for (char p : parents) e.parents.push_back(oid(static_cast<std::uint8_t>(p)));
  return e;
}

// The handle spells four bits per letter, from k for 0 to z for 15: 'A' is 0x41, so its handle is
// "ol" followed by "kkkkkk" for the zero bytes. The dash and its 23 blanks fill the 24 characters
// of the "when" column.
std::string row(char name) {
  return change_handle(change_id(static_cast<std::uint8_t>(name)), {}) + sp(3) + "—" + sp(23) +
         std::string(1, name);
}

LogListingContext context() {
  LogListingContext c;
  // An empty name leaves the author column blank, so the expected history rows carry no trailing
  // text or padding.
  c.author_of = [](const std::optional<codec::PublicKey>&) { return std::string(); };
  c.working_author = "me";
  return c;
}

// The blanks pad each title to its column width, so the columns start at 0, 11, 21, 45, 76 and 89.
// The rows expected below have to line up with these offsets.
const std::string kHeader = "change" + sp(5) + "version" + sp(3) + "when" + sp(20) + "message" +
                            sp(24) + "vis" + sp(10) + "author";

// The full table has a version column that the one-line form drops. The working change closes the
// list in both forms, with a dash where a finished change has its version.
TEST(LogListing, FlatWithWorkingFooter) {
  LogListing l;
  l.rows = {entry('A'), entry('B'), entry('C')};
  l.working = WorkingEntry{change_id(0xff, 0xff), oid(0), "", true};
  LogDisplay d;
  EXPECT_EQ(render_log_listing(l, d, context()),
            kHeader + "\n" + "olkkkkkk   41000000  —" + sp(23) + "A\n" +  // 'A' is 0x41
                "omkkkkkk   42000000  —" + sp(23) + "B\n" + "onkkkkkk   43000000  —" + sp(23) +
                "C\n" + "zzzzzzzz   —" + sp(9) + "—" + sp(23) + "(working change, empty)" + sp(21) +
                "me\n");
  // The cap is applied before the reversal: of A, B, C the newest two, A and B, are kept and then
  // printed as B, A. The working change is not counted against the cap and stays last even in
  // reverse.
  d.oneline = true;
  d.cap = 2;
  d.reverse = true;
  EXPECT_EQ(
      render_log_listing(l, d, context()),
      row('B') + "\n" + row('A') + "\n" + "zzzzzzzz   —" + sp(23) + "(working change, empty)\n");
}

// The advice depends on three inputs: a working change adds the finalize step, a configured remote
// names `pull` instead of `converge`, and a note replaces the advice only when a working change is
// present, as the last two cases show.
TEST(LogListing, DivergenceLine) {
  LogListing l;
  l.diverged = DivergedListing{{oid(0xaa), oid(0xbb)}, {{}, {}}, {}, {}};
  LogDisplay d;
  d.oneline = true;
  const struct {
    bool working, pull, note;
    std::string line;
  } cases[] = {
      {false, false, false, "2 heads — diverged; run `varn converge`\n"},
      {false, true, false, "2 heads — diverged; run `varn pull` to converge\n"},
      {true, false, false, "2 heads — diverged; finalize (`varn new`) then run `varn converge`\n"},
      {true, true, false,
       "2 heads — diverged; finalize (`varn new`) then run `varn pull` to converge\n"},
      {true, true, true,
       "2 heads — diverged; the working change in the way is not yours to sign.\nlanded note\n"},
      {false, false, true, "2 heads — diverged; run `varn converge`\n"},
  };
  for (const auto& c : cases) {
    if (c.working) {
      l.working = WorkingEntry{};
    } else {
      // The listing is shared by all the cases, so a working change left from the previous one has
      // to be removed.
      l.working.reset();
    }
    LogListingContext ctx = context();
    ctx.pull_hint = c.pull;
    if (c.note) ctx.divergence_note = "landed note";
    const std::string text = render_log_listing(l, d, ctx);
    // Only the start of the output is compared, because the head sections follow the line.
    EXPECT_EQ(text.substr(0, c.line.size()), c.line);
  }
}

// A head of another history is folded by no converge or pull: the line names the merge that takes
// it, after the usual advice only when other heads still converge.
TEST(LogListing, DivergenceLineNamesHeadsOfAnotherHistory) {
  // The usual advice appears only if at least two heads remain once the unrelated ones are taken
  // away: 3 heads with 1 unrelated leave 2 to converge, while 2 with 1 or 3 with 2 leave a single
  // head and go straight to the merge.
  LogDisplay d;
  d.oneline = true;
  const struct {
    std::vector<codec::Oid> heads, unrelated;
    std::string line;
  } cases[] = {
      {{oid(0xaa), oid(0xbb)},
       {oid(0xbb)},
       "2 heads — diverged; head bb000000 shares no ancestor with this line — `varn merge "
       "bb000000` folds it in if that history belongs here\n"},
      {{oid(0xaa), oid(0xbb), oid(0xcc)},
       {oid(0xcc)},
       "3 heads — diverged; run `varn pull` to converge; head cc000000 shares no ancestor with "
       "this line — `varn merge cc000000` folds it in if that history belongs here\n"},
      {{oid(0xaa), oid(0xbb), oid(0xcc)},
       {oid(0xbb), oid(0xcc)},
       "3 heads — diverged; heads bb000000, cc000000 share no ancestor with this line — `varn "
       "merge <head>` folds one in if that history belongs here\n"},
  };
  for (const auto& c : cases) {
    LogListing l;
    l.diverged =
        DivergedListing{c.heads, std::vector<std::vector<LogEntry>>(c.heads.size()), {}, {}};
    LogListingContext ctx = context();
    ctx.pull_hint = true;
    ctx.unrelated = c.unrelated;
    const std::string text = render_log_listing(l, d, ctx);
    EXPECT_EQ(text.substr(0, c.line.size()), c.line);
  }
}

// The cap counts per section, not over the whole listing: with a cap of 1, B and T are dropped,
// yet both heads, the shared history and the superseded part still print one row each.
TEST(LogListing, SectionedLayout) {
  LogListing l;
  l.diverged = DivergedListing{{oid(0xaa, 0x01), oid(0xbb, 0x02)},
                               {{entry('A'), entry('B')}, {entry('C')}},
                               {entry('S'), entry('T')},
                               {entry('X')}};
  l.working = WorkingEntry{};  // never printed in this layout
  LogDisplay d;
  d.oneline = true;
  d.cap = 1;
  EXPECT_EQ(render_log_listing(l, d, context()),
            "2 heads — diverged; finalize (`varn new`) then run `varn converge`\n"
            "\nhead 1 — aa010101\n" +
                row('A') + "\n" + "\nhead 2 — bb020202\n" + row('C') + "\n" + "\nshared history\n" +
                row('S') + "\n" +
                "\nbehind a superseded tip — live changes no head above reaches (ADR 0032)\n" +
                row('X') + "\n");
  // Outside the one-line form the header row is repeated under each section title, not printed
  // once at the top.
  d.oneline = false;
  d.cap.reset();
  const std::string full = render_log_listing(l, d, context());
  EXPECT_NE(full.find("\nhead 1 — aa010101\n" + kHeader + "\n"), std::string::npos);
  EXPECT_NE(full.find("\nshared history\n" + kHeader + "\n"), std::string::npos);
}

// The display is taken by value, so the flags set here do not reach the caller's copy.
std::string graph(const LogListing& l, LogDisplay d, std::size_t limit = kGraphGutterLimit) {
  d.graph = true;
  d.oneline = true;
  LogListingContext ctx = context();
  ctx.gutter_limit = limit;
  return render_log_listing(l, d, ctx);
}

// One column makes a gutter one character wide, followed by two blanks. The working change gets
// blanks in place of a star, as it is not part of the drawing.
TEST(LogGraph, LinearHistoryIsOneColumn) {
  LogListing l;
  l.rows = {entry('A', {'B'}), entry('B', {'C'}), entry('C')};
  l.working = WorkingEntry{std::nullopt, oid(0), "", true};
  EXPECT_EQ(graph(l, {}), "*  " + row('A') + "\n*  " + row('B') + "\n*  " + row('C') + "\n" + " " +
                              sp(2) + "—" + sp(10) + "—" + sp(23) + "(working change, empty)\n");
}

// Two columns take three characters, so with the two blanks row text starts at offset 5 on every
// line. Reversing flips the order of the lines and also swaps the slashes, so that the branch
// still opens and closes in the right direction.
TEST(LogGraph, MergeOpensAColumnAndClosesIt) {
  LogListing l;
  l.rows = {entry('M', {'A', 'B'}), entry('A', {'R'}), entry('B', {'R'}), entry('R')};
  EXPECT_EQ(graph(l, {}), "*    " + row('M') + "\n" + "|\\\n" + "* |  " + row('A') + "\n" +
                              "| *  " + row('B') + "\n" + "|/\n" + "*    " + row('R') + "\n");
  LogDisplay reversed;
  reversed.reverse = true;
  EXPECT_EQ(graph(l, reversed), "*    " + row('R') + "\n" + "|\\\n" + "| *  " + row('B') + "\n" +
                                    "* |  " + row('A') + "\n" + "|/\n" + "*    " + row('M') + "\n");
}

// A's column passes to its parent P, while B's column waits for Q. P also leads to Q, so the two
// lines join and Q is drawn in the left column, not where B's line was.
TEST(LogGraph, ParentMovesLeftIntoAFreedColumn) {
  LogListing l;
  l.rows = {entry('A', {'P'}), entry('B', {'Q'}), entry('P', {'Q'}), entry('Q')};
  EXPECT_EQ(graph(l, {}), "*    " + row('A') + "\n" + "| *  " + row('B') + "\n" + "* |  " +
                              row('P') + "\n" + "|/\n" + "*    " + row('Q') + "\n");
}

// Z and Y have no row in the listing, so their lines end in a tilde at once: M's second line stops
// beside the fork, and A's stops below its row.
TEST(LogGraph, ParentsOutsideTheListingEndInATilde) {
  LogListing l;
  l.rows = {entry('M', {'A', 'Z'}), entry('A', {'Y'})};
  EXPECT_EQ(graph(l, {}), "*    " + row('M') + "\n" + "|\\~\n" + "*    " + row('A') + "\n" + "~\n");
}

// The drawing takes its rows from the sections and the shared history, as `rows` is empty here.
// The names on top come from the head list, hence aa000000 although the first row is A. The
// working change affects the advice but gets no row.
TEST(LogGraph, DivergedNamesHeadsAboveTheDrawing) {
  LogListing l;
  l.rows = {};
  l.diverged = DivergedListing{
      {oid(0xaa), oid(0xbb)}, {{entry('A', {'S'})}, {entry('B', {'S'})}}, {entry('S')}, {}};
  l.working = WorkingEntry{};
  LogDisplay d;
  EXPECT_EQ(graph(l, d),
            "2 heads — diverged; finalize (`varn new`) then run `varn converge`\n"
            "head 1 — aa000000\n"
            "head 2 — bb000000\n"
            "\n"
            "*    " +
                row('A') + "\n" + "| *  " + row('B') + "\n" + "|/\n" + "*    " + row('S') + "\n");
  // Without --oneline the header row sits after the gutter width.
  d.graph = true;
  // The local display still has oneline off, so this call prints the header, moved right by the
  // three gutter characters and two blanks.
  const std::string full = render_log_listing(l, d, context());
  EXPECT_NE(full.find("\n\n" + sp(3) + "  " + kHeader + "\n"), std::string::npos);
}

// A's line to B runs past the attestation, yet the gutter there is blank. The two blanks before
// the bracket surround the empty name that the context's formatter returns.
TEST(LogGraph, AttestationLinesHaveNoGutterMarks) {
  LogEntry a = entry('A', {'B'});
  a.attestations = {{key(1), "reviewed"}};
  LogListing l;
  l.rows = {a, entry('B')};
  LogDisplay d;
  d.graph = true;
  const std::string text = render_log_listing(l, d, context());
  EXPECT_NE(text.find("\n       + attested by  (reviewed)\n"), std::string::npos);
}

// A drawing wider than the gutter limit is clipped, never refused.
TEST(LogGraph, WideGraphIsClipped) {
  // Three columns need five characters, but the limit is 3. C's star would stand at offset 4, so
  // its row has only blanks before the text, while the text itself stays complete and aligned at
  // offset 5.
  LogListing l;
  l.rows = {entry('M', {'A', 'B', 'C'}), entry('A'), entry('B'), entry('C')};
  EXPECT_EQ(graph(l, {}, 3), "*    " + row('M') + "\n" + "|\\\n" + "* |  " + row('A') + "\n" +
                                 "  *  " + row('B') + "\n" + sp(5) + row('C') + "\n");
}

}  // namespace
}  // namespace varn::work
