/*
 * Checks the history listing against small hand-built change graphs. A test adds nodes or recorded
 * versions to a HistoryGraph, sets the working slot where a footer matters, builds a listing and
 * compares the version ids of its lists, order included. Node ids are picked by hand, so a
 * selector can be a short hex prefix such as "30". The helper listing_of turns a failed build into
 * a test failure; cases that need the error or a row limit call scope_history_listing themselves.
 * The largest test uses the unlimited listing as the reference for the limited one.
 */
#include "varn-work/history/history_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "varn-work/testing/history_graph.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::cid;
using testing::vid;

// Keeps the order of the rows, so comparing the result checks how they are sorted as well as which
// are present.
std::vector<Oid> listing_ids(const std::vector<LogRow>& rows) {
  std::vector<Oid> out;
  for (const LogRow& row : rows) out.push_back(row.version);
  return out;
}

HistoryListing listing_of(testing::HistoryGraph& g, std::optional<std::string> argument = {},
                          std::optional<std::string> path = {}) {
  auto listing = scope_history_listing(g.handle, argument, path, std::nullopt);
  // The message is streamed only when the expectation fails, so error() is not read on a listing
  // that holds a value.
  EXPECT_TRUE(listing.has_value()) << listing.error().message;
  // After a failure the test goes on with an empty listing, so callers assert sizes before they
  // index where a missing row would read out of bounds.
  return listing.value_or(HistoryListing{});
}

TEST(HistoryListing, MessageSubjectIsTheFirstLineWithoutItsEnding) {
  struct Case {
    std::string_view message;
    std::string_view subject;
  };
  // A carriage return is dropped only when it stands right before the first newline: "\r\nbody"
  // shrinks to nothing, while the one inside "a\rb" belongs to the subject and stays.
  for (const Case& c :
       {Case{"", ""}, Case{"one", "one"}, Case{"one\r\ntwo", "one"}, Case{"one\ntwo\n", "one"},
        Case{"\nbody", ""}, Case{"\r\nbody", ""}, Case{"a\rb\nc", "a\rb"}}) {
    EXPECT_EQ(message_subject(c.message), c.subject) << c.message;
  }
}

// Two versions of one change as the only heads are one head: a single list, newest first, the
// change marked divergent.
TEST(HistoryListing, SameChangeHeadsCountOnce) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.message = "root", .authored_at = 7});
  // Neither sibling names the other as predecessor, so neither is superseded. Both heads give the
  // key cid(0x01), the distinct count is 1, and the single-list path is taken.
  g.node(vid(0x20), {.parents = {vid(0x10)}, .change = cid(0x01), .message = "left\nmore"});
  g.node(vid(0x30), {.parents = {vid(0x10)}, .change = cid(0x01), .message = "right"});
  const HistoryListing listing = listing_of(g);
  EXPECT_FALSE(listing.sectioned());
  EXPECT_FALSE(listing.working.has_value());
  EXPECT_EQ(listing_ids(listing.rows), (std::vector{vid(0x30), vid(0x20), vid(0x10)}));
  EXPECT_EQ(listing.divergent, (std::set{cid(0x01)}));
  // A row carries the whole message; cutting it to its subject is left to message_subject.
  EXPECT_EQ(listing.rows[1].message, "left\nmore");
  EXPECT_EQ(listing.rows[2].authored_at, 7);
  EXPECT_EQ(listing.rows[1].parents, (std::vector{vid(0x10)}));
}

TEST(HistoryListing, WorkingVersionOnTheOnlyHeadIsTheFooterOnly) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.message = "root"});
  g.node(vid(0x20), {.parents = {vid(0x10)}, .change = cid(0x02), .message = "wip"});
  // The walk skips the recorded working version as a row but still passes through it to its
  // parent, which is why 0x10 is listed.
  g.working(vid(0x20));
  const HistoryListing listing = listing_of(g);
  EXPECT_FALSE(listing.sectioned());
  EXPECT_EQ(listing_ids(listing.rows), (std::vector{vid(0x10)}));
  ASSERT_TRUE(listing.working.has_value());
  EXPECT_EQ(listing.working->change, cid(0x02));
  // A recorded version with a description of its own supplies the footer text in place of the
  // "(working change)" default.
  EXPECT_EQ(listing.working->description, "wip");
}

// A fork: a root both heads reach, one section per live head, and a live version reached only by
// a superseded head listed behind it.
TEST(HistoryListing, AForkIsSectionedPerLiveHead) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.message = "root"});
  g.node(vid(0x20), {.parents = {vid(0x10)}, .change = cid(0x02), .message = "b"});
  g.node(vid(0x30), {.parents = {vid(0x10)}, .change = cid(0x03), .message = "c"});
  g.node(vid(0x60), {.parents = {vid(0x10)}, .change = cid(0x04), .message = "d"});
  g.node(vid(0x65), {.parents = {vid(0x60)}, .change = cid(0x05), .message = "e"});
  // 0x75 replaces 0x65 within change 0x05. 0x65 stays a head of the graph but is superseded, so
  // its parent 0x60 is live with no live head above it.
  g.node(
      vid(0x75),
      {.parents = {vid(0x10)}, .change = cid(0x05), .predecessors = {vid(0x65)}, .message = "e2"});
  const HistoryListing listing = listing_of(g);
  ASSERT_TRUE(listing.sectioned());
  // The graph's heads are 0x20, 0x30, 0x65 and 0x75. Leaving out 0x65 moves 0x75 from position 3
  // to 2, and sections are indexed by these renumbered positions.
  EXPECT_EQ(*listing.heads, (std::vector{vid(0x20), vid(0x30), vid(0x75)}));
  ASSERT_EQ(listing.sections.size(), 3u);
  EXPECT_EQ(listing_ids(listing.sections[0]), (std::vector{vid(0x20)}));
  EXPECT_EQ(listing_ids(listing.sections[1]), (std::vector{vid(0x30)}));
  EXPECT_EQ(listing_ids(listing.sections[2]), (std::vector{vid(0x75)}));
  EXPECT_EQ(listing_ids(listing.shared), (std::vector{vid(0x10)}));
  // 0x60 is reached from position 2 alone, the superseded head. No kept position remains for it,
  // so it goes to the orphans instead of a section.
  EXPECT_EQ(listing_ids(listing.orphans), (std::vector{vid(0x60)}));
  EXPECT_TRUE(listing.rows.empty());

  // Narrowing drops rows, never heads; an emptied section stays.
  const HistoryListing scoped = listing_of(g, "30");
  ASSERT_TRUE(scoped.sectioned());
  EXPECT_EQ(scoped.heads->size(), 3u);
  EXPECT_TRUE(scoped.sections[0].empty());
  EXPECT_EQ(listing_ids(scoped.sections[1]), (std::vector{vid(0x30)}));
  EXPECT_EQ(listing_ids(scoped.shared), (std::vector{vid(0x10)}));
  // 0x60 is not in the ancestry of 0x30, so the selector drops it.
  EXPECT_TRUE(scoped.orphans.empty());
}

// A selector keeps its ancestry, a revset exactly its set; neither moves a row.
TEST(HistoryListing, SelectorKeepsAncestryAndRevsetKeepsItsSet) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.message = "a"});
  g.node(vid(0x20), {.parents = {vid(0x10)}, .message = "b"});
  g.node(vid(0x30), {.parents = {vid(0x20)}, .message = "c"});
  g.node(vid(0x40), {.parents = {vid(0x30)}, .message = "d"});
  EXPECT_EQ(listing_ids(listing_of(g, "30").rows), (std::vector{vid(0x30), vid(0x20), vid(0x10)}));
  // The open range leaves out its own starting point: 0x20 is absent.
  EXPECT_EQ(listing_ids(listing_of(g, "20..").rows), (std::vector{vid(0x40), vid(0x30)}));
  // Rows follow the graph's order, newest first, whatever order the revset names its versions in.
  EXPECT_EQ(listing_ids(listing_of(g, "description(b) | description(d)").rows),
            (std::vector{vid(0x40), vid(0x20)}));
  // Called directly because listing_of would report the expected error as a failure.
  auto bad = scope_history_listing(g.handle, std::string("(("), std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("bad revset '(('"), std::string::npos) << bad.error().message;
}

// The footer stays under a selector only when it names the footer's own version, and under a
// revset when the set holds it.
TEST(HistoryListing, NarrowingKeepsTheFooterOnlyWhenItIsNamed) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.message = "a"});
  // This slot has a change id but no recorded version, so the footer's version is the id a
  // recording would get, previewed from the captured tree.
  g.handle.working_slot = WorkingSlot::next(cid(0x07));
  const HistoryListing all = listing_of(g);
  ASSERT_TRUE(all.working.has_value());
  EXPECT_EQ(all.working->description, "(working change)");
  EXPECT_EQ(all.working->change, cid(0x07));
  EXPECT_FALSE(listing_of(g, "10").working.has_value());
  // The previewed id is not a version in the graph, so even the set of all versions does not hold
  // it.
  EXPECT_FALSE(listing_of(g, "all()").working.has_value());
}

// --path follows a recorded move back to the earlier name; the footer is kept only by the
// captured tree holding the path under the name given.
TEST(HistoryListing, PathNarrowingFollowsRecordedMovesBackwards) {
  testing::HistoryGraph g;
  const Oid x = g.seal("x");
  const Oid y = g.seal("y");
  const Oid v1 = g.version({{"old.txt", x}, {"dir/keep", y}}, {}, {}, "v1");
  // The recorded pair makes "old.txt" an alias when "new.txt" is asked for. Aliases grow from the
  // new name to the old one, not the other way.
  const Oid v2 = g.version({{"new.txt", x}}, {v1}, {{"old.txt", "new.txt"}}, "v2");
  const Oid v3 = g.version({{"new.txt", y}}, {v2}, {}, "v3");
  const Oid v4 = g.version({{"elsewhere", y}}, {v3}, {}, "v4");
  g.handle.working_slot = WorkingSlot::next(cid(0x07));
  g.dir.write("new.txt", "on disk");

  const HistoryListing renamed = listing_of(g, std::nullopt, "new.txt");
  // v1 matches through the alias and v2 and v3 by the name itself; v4 holds neither name.
  EXPECT_EQ(listing_ids(renamed.rows), (std::vector{v3, v2, v1}));
  EXPECT_TRUE(renamed.working.has_value());

  const HistoryListing earlier = listing_of(g, std::nullopt, "old.txt");
  // No move leads to "old.txt", so it is its own only alias and the versions after the rename do
  // not match.
  EXPECT_EQ(listing_ids(earlier.rows), (std::vector{v1}));
  EXPECT_FALSE(earlier.working.has_value());

  // A directory does not match what lies below it.
  EXPECT_TRUE(listing_of(g, std::nullopt, "dir").rows.empty());
  // v4 holds the same sealed content that v3 has under "new.txt", but only recorded moves add
  // names, so v3 is not listed.
  EXPECT_EQ(listing_ids(listing_of(g, std::nullopt, "elsewhere").rows), (std::vector{v4}));
  // Both narrowings together intersect.
  EXPECT_EQ(listing_ids(listing_of(g, codec::hex_encode(v2.bytes).substr(0, 12), "new.txt").rows),
            (std::vector{v2, v1}));
}

// The total counts every manifest entry and the restricted count is a part of it: one open and one
// sealed entry give 2 and 1.
TEST(HistoryListing, RowsCarryCountsAuthorAndAttestations) {
  testing::HistoryGraph g;
  const Oid open = g.seal("open");
  const Oid sealed = g.seal("sealed", codec::Visibility::restricted({"bob"}));
  codec::PublicKey author;
  author[0] = 0x42;
  g.node(vid(0x10), {.change = cid(0x01),
                     .message = "m",
                     .author = author,
                     .entries = {{"a", open}, {"b", sealed}}});
  const HistoryListing listing = listing_of(g);
  ASSERT_EQ(listing.rows.size(), 1u);
  const LogRow& row = listing.rows[0];
  EXPECT_EQ(row.total, 2u);
  EXPECT_EQ(row.restricted, 1u);
  EXPECT_EQ(row.embargoed, 0u);
  EXPECT_EQ(row.author_key, author);
  EXPECT_EQ(row.change, cid(0x01));
  // The node was given no time, and the row keeps that as absent instead of zero.
  EXPECT_FALSE(row.authored_at.has_value());
}

// A listing built for `-n` holds what the whole listing trimmed to the count holds: every list
// cut at the count (at one row when the count is 0, so that an empty list still tells from a
// cut one), heads, marks and footer unchanged. Over a fork joined by a merge, an abandoned side,
// a superseded version and a recorded working version; then with a second live head, sectioned.
TEST(HistoryListing, ACountedListingIsTheWholeOneTrimmed) {
  // Takes the listing by value, so the whole one stays intact for the next count.
  const auto trimmed = [](HistoryListing listing, std::uint64_t count) {
    // Mirrors the limit's rule: 0 keeps one row, 2 keeps two, and a count above a list's length
    // cuts nothing.
    const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(count, 1));
    const auto cut = [keep](std::vector<LogRow>& rows) {
      if (rows.size() > keep) rows.resize(keep);
    };
    cut(listing.rows);
    for (std::vector<LogRow>& section : listing.sections) cut(section);
    cut(listing.shared);
    cut(listing.orphans);
    return listing;
  };
  // The footer type has no equality of its own, so its described fields are compared as a tuple
  // and the captured tree is left out.
  const auto footer_of = [](const HistoryListing& listing) {
    return listing.working
               ? std::optional(std::tuple(listing.working->version, listing.working->description,
                                          listing.working->change, listing.working->empty))
               : std::nullopt;
  };

  for (const bool forked : {false, true}) {
    testing::HistoryGraph g;
    const Oid a = g.seal("a");
    const Oid b = g.seal("b");
    g.node(vid(0x10), {.change = cid(0x01), .message = "root", .entries = {{"a.txt", a}}});
    g.node(vid(0x20), {.parents = {vid(0x10)}, .change = cid(0x02), .message = "b"});
    g.node(
        vid(0x30),
        {.parents = {vid(0x10)}, .change = cid(0x03), .message = "c", .entries = {{"a.txt", b}}});
    // The merge puts both sides below one head, so the unforked graph keeps a single list.
    g.node(vid(0x40), {.parents = {vid(0x20), vid(0x30)},
                       .change = cid(0x04),
                       .message = "merge",
                       .entries = {{"a.txt", b}}});
    g.node(vid(0x50), {.parents = {vid(0x40)}, .change = cid(0x05), .message = "d"});
    g.node(vid(0x60), {.parents = {vid(0x50)}, .change = cid(0x06), .message = "e"});
    // Shares change 0x06 with 0x60 and names it as predecessor, which leaves 0x60 a superseded
    // head beside the live line.
    g.node(vid(0x70), {.parents = {vid(0x50)},
                       .change = cid(0x06),
                       .predecessors = {vid(0x60)},
                       .message = "e2",
                       .entries = {{"a.txt", a}}});
    g.node(vid(0x90), {.parents = {vid(0x70)}, .change = cid(0x09), .message = "wip"});
    // Growing from 0x20 under its own change id, 0x80 is a second live head, and 0x20 and 0x10
    // become shared history.
    if (forked) g.node(vid(0x80), {.parents = {vid(0x20)}, .change = cid(0x08), .message = "f"});
    g.abandon({vid(0x30)});
    g.working(vid(0x90));

    struct Narrowing {
      std::optional<std::string> argument{};
      std::optional<std::string> path{};
    };
    // The path cases show that the limit counts admitted rows, not visited versions: unforked with
    // "a.txt" and count 2, the walk takes 0x70, passes over 0x50 and still takes 0x40.
    for (const Narrowing& n :
         {Narrowing{}, Narrowing{.argument = "40"}, Narrowing{.argument = "50"},
          Narrowing{.argument = "20.."},
          Narrowing{.argument = "description(b) | description(e2) | description(root)"},
          Narrowing{.path = "a.txt"}, Narrowing{.argument = "70", .path = "a.txt"}}) {
      const HistoryListing whole = listing_of(g, n.argument, n.path);
      // Heads are counted over the whole graph before the scope is applied, so no narrowing turns
      // a sectioned listing into a single one or back.
      ASSERT_EQ(whole.sectioned(), forked);
      // 100 exceeds the number of versions in either graph, so that build must equal the whole
      // listing.
      for (const std::uint64_t count : {0, 1, 2, 3, 100}) {
        SCOPED_TRACE(::testing::Message()
                     << "forked " << forked << " argument " << n.argument.value_or("-") << " path "
                     << n.path.value_or("-") << " count " << count);
        auto built = scope_history_listing(g.handle, n.argument, n.path, std::nullopt, count);
        ASSERT_TRUE(built.has_value()) << built.error().message;
        const HistoryListing expected = trimmed(whole, count);
        EXPECT_EQ(built->rows, expected.rows);
        EXPECT_EQ(built->sections, expected.sections);
        EXPECT_EQ(built->shared, expected.shared);
        EXPECT_EQ(built->orphans, expected.orphans);
        EXPECT_EQ(built->heads, expected.heads);
        EXPECT_EQ(built->divergent, expected.divergent);
        EXPECT_EQ(footer_of(*built), footer_of(expected));
        EXPECT_EQ(built->working_left_out, expected.working_left_out);
        std::vector<Oid> shipped;
        // Collecting applies the exact count, so at 0 both sides ship nothing although the counted
        // build may hold one row per list.
        for (const LogRow* row : collect_listing_rows(whole, count))
          shipped.push_back(row->version);
        std::vector<Oid> narrowed;
        for (const LogRow* row : collect_listing_rows(*built, count)) {
          narrowed.push_back(row->version);
        }
        EXPECT_EQ(narrowed, shipped);
      }
    }
  }
}

// With no heads the distinct count is 0, which still takes the single-list path; empty() also
// requires that there is no footer.
TEST(HistoryListing, EmptyRepositoryListsNothing) {
  testing::HistoryGraph g;
  const HistoryListing listing = listing_of(g);
  EXPECT_TRUE(listing.empty());
}

}  // namespace
}  // namespace varn::work
