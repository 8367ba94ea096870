/*
 * Checks the header and body of `show` in three steps: the renderer on headers filled in by hand,
 * the header fields read out of a graph, and whole bodies built from sealed files. The first test
 * compares exact text, so a change of wording, spacing or line order in the header must be made
 * here too. The last one mostly looks for fragments, and takes the first empty line as the border
 * between header and difference.
 */
#include "varn-cli/verbs/show.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/history_graph.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {
namespace {

using codec::Oid;
using testing::cid;
using testing::vid;

// Leaves out parents, notes and the working flag, the three things each case below sets for
// itself, so the lines above the parents read the same in every case.
ChangeHeader root_header() {
  ChangeHeader h;
  // Renders as 2026-01-02 03:04:05 UTC, whatever time zone the test runs in.
  h.authored_at = 1767323045;
  h.author = "alice";
  h.subject = "add the parser";
  // The "body" part appears in no expected text: the header prints the subject alone.
  h.description = "add the parser\n\nbody";
  h.version = vid(0xb0, 1);
  // Prints as klkkkkkk, since change ids are shown in letters, while versions are shown in hex
  // digits.
  h.change = cid(0x01);
  return h;
}

TEST(ShowHeader, LinesFollowTheParentsTheStateAndTheNotes) {
  const std::string top =
      "change   klkkkkkk\nversion  b0000000\nauthor   alice\n"
      "when     2026-01-02 03:04:05 UTC\n";
  const std::string subject = "subject  add the parser\n";
  // Starts right after "side" or "sides", the one word that differs between a merge of two parents
  // and one of more. The command it suggests names the second parent even when there is a third.
  const std::string merge_tail =
      " brought in therefore reads as this change's work. For that side: `varn diff --content "
      "21000000 b0000000`\n";
  struct Case {
    std::string_view name;
    std::vector<Oid> parents;
    bool working;
    std::vector<ChangeNote> notes;
    std::string expected;
  };
  // No parents, one parent and several parents each give a different parent line, and only several
  // add the merge line. In the last case the note "one\r\ntwo\n\nfour\n" gives four lines: the
  // carriage return is dropped, the empty line keeps its indent, and the final line break adds no
  // fifth line.
  for (const Case& c : std::vector<Case>{
           {"root",
            {},
            false,
            {},
            top +
                "parent   — (root change — diffed against the empty tree, so every path reads as "
                "added)\n" +
                subject + "\n"},
           {"one parent", {vid(0x20)}, false, {}, top + "parent   20000000\n" + subject + "\n"},
           {"merge",
            {vid(0x20), vid(0x21)},
            false,
            {},
            top +
                "parents  20000000, 21000000\nmerge    diff is against parent 1 (20000000) — "
                "everything the other side" +
                merge_tail + subject + "\n"},
           {"octopus",
            {vid(0x20), vid(0x21), vid(0x22)},
            false,
            {},
            top +
                "parents  20000000, 21000000, 22000000\nmerge    diff is against parent 1 "
                "(20000000) — everything the other sides" +
                merge_tail + subject + "\n"},
           {"working with notes",
            {vid(0x20)},
            true,
            {{"bob", "one\r\ntwo\n\nfour\n"}, {"carol", "solo"}},
            top +
                "parent   20000000\nstate    working change — not finalized. This is what it "
                "RECORDS; `varn status` is what is on disk.\n" +
                subject +
                "notes    bob:\n           one\n           two\n           \n           four\n"
                "notes    carol:\n           solo\n\n"},
       }) {
    ChangeHeader h = root_header();
    h.parents = c.parents;
    h.is_working = c.working;
    h.notes = c.notes;
    EXPECT_EQ(render_show_header(h), c.expected) << c.name;
  }

  // Change, author, time and subject each fall back to a dash. The time is present but negative,
  // so this covers the rule for negative times rather than a missing one.
  ChangeHeader bare;
  bare.version = vid(0xb0);
  bare.authored_at = -5;
  EXPECT_EQ(render_show_header(bare),
            "change   —\nversion  b0000000\nauthor   —\nwhen     —\nparent   — (root change — "
            "diffed against the empty tree, so every path reads as added)\nsubject  —\n\n");
}

TEST(ShowHeader, FieldsComeFromTheGraph) {
  testing::HistoryGraph g;
  codec::PublicKey key;
  // Only this byte matters to the test: the namer below keeps the first two hex digits, which
  // gives "5a".
  key[0] = 0x5a;
  g.node(vid(0x10), {});
  // The carriage return and line break part the subject from the rest: the subject must end before
  // both, while the description keeps them as recorded.
  g.node(vid(0x20), {.parents = {vid(0x10)},
                     .change = cid(0x03),
                     .message = "fix it\r\nwhy",
                     .author = key,
                     .authored_at = 77});
  g.working(vid(0x20));
  const ChangeHeader h = change_header_fields(g.handle, vid(0x20), [](const codec::PublicKey& k) {
    return "name-of-" + codec::hex_encode(k).substr(0, 2);
  });
  EXPECT_EQ(h.author, "name-of-5a");
  EXPECT_EQ(h.author_key, key);
  EXPECT_EQ(h.subject, "fix it");
  EXPECT_EQ(h.description, "fix it\r\nwhy");
  EXPECT_EQ(h.parents, std::vector{vid(0x10)});
  EXPECT_EQ(h.change, cid(0x03));
  EXPECT_EQ(h.authored_at, 77);
  EXPECT_TRUE(h.is_working);
  EXPECT_TRUE(h.notes.empty());

  // This namer answers "x" for any key, so an empty author shows that a version without a key
  // takes no name from it.
  const ChangeHeader root =
      change_header_fields(g.handle, vid(0x10), [](const codec::PublicKey&) { return "x"; });
  EXPECT_EQ(root.author, "");
  EXPECT_FALSE(root.authored_at.has_value());
  EXPECT_FALSE(root.change.has_value());
  EXPECT_FALSE(root.is_working);
}

TEST(Show, BodyIsTheDifferenceAgainstTheFirstParent) {
  testing::SealedRepo repo;
  const Oid hello = repo.seal("hello\n");
  const Oid world = repo.seal("hello\nworld\n");
  const Oid empty = repo.seal("");
  const Oid root = repo.version({{"a.txt", hello}, {"empty", empty}}, {}, {}, "first");
  const Oid edit = repo.version({{"a.txt", world}, {"empty", empty}}, {root}, {}, "second");
  // Holds the same tree as its parent, so its difference is empty and the body must end in "no
  // changes".
  const Oid same = repo.version({{"a.txt", world}, {"empty", empty}}, {edit}, {}, "third");
  // A failed call is reported here and yields an empty string, so the checks after it still run.
  const auto body = [&repo](std::optional<std::string> selector, DiffView view) {
    auto text = show_body(repo.handle, selector, view);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text.value_or("");
  };

  // A root reads every path as added, against the empty tree.
  const std::string first = body(codec::hex_encode(root), DiffView::kContent);
  EXPECT_NE(first.find("subject  first\n\n"), std::string::npos) << first;
  EXPECT_NE(first.find("a.txt"), std::string::npos);
  EXPECT_NE(first.find("+hello"), std::string::npos);
  EXPECT_NE(first.find("empty"), std::string::npos);

  const std::string second = body(codec::hex_encode(edit), DiffView::kContent);
  EXPECT_NE(second.find("+world"), std::string::npos) << second;
  // "hello" is in the parent as well. It would show as added if the edit were compared with the
  // empty tree instead of its first parent.
  EXPECT_EQ(second.find("+hello"), std::string::npos) << second;
  const std::string stat = body(codec::hex_encode(edit), DiffView::kStat);
  // Compares everything up to and including the first empty line: the view may change the body but
  // not the header.
  EXPECT_EQ(stat.substr(0, stat.find("\n\n") + 2), second.substr(0, second.find("\n\n") + 2));
  EXPECT_EQ(stat.find("+world"), std::string::npos) << stat;

  const std::string third = body(codec::hex_encode(same), DiffView::kContent);
  EXPECT_TRUE(third.ends_with("subject  third\n\nno changes\n")) << third;

  // Without a selector: the recorded working change, else the explanation.
  EXPECT_EQ(body(std::nullopt, DiffView::kContent), kNoRecordedWorkingChange);
  // Set only now, because the check above needs a position with no recorded working change.
  repo.handle.working_slot = WorkingSlot::working(same);
  EXPECT_NE(body(std::nullopt, DiffView::kContent).find("state    working change"),
            std::string::npos);

  // A malformed selector comes back as the error of `show_body`, with the offending part quoted.
  auto refused = show_body(repo.handle, "HEAD~x", DiffView::kContent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "HEAD~<n>: 'x' is not a number");
}

}  // namespace
}  // namespace varn::cli
