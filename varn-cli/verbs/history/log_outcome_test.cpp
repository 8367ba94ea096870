/*
 * Follows a HistoryListing from collect_listing_rows through build_log_outcome to the strings
 * render_log_outcome writes. The listings are built by hand from small numeric ids, so the
 * expected order and the edge positions can be worked out by eye. Selection is tested first, then
 * the edges and flags derived from the selected rows, then the exact bytes of the porcelain and
 * JSON shapes. The expected strings are spelled out in full because programs read those two
 * shapes: a changed field order or a changed null fails here.
 */
#include "varn-cli/verbs/history/log_outcome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varn-work/history/history_listing.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::cli {
namespace {

using codec::Oid;
using testing::vid;

// Fields not set here keep the defaults of LogRow, and the rendering test relies on that: the row
// with id 1 has to print zero counts, no author and no attestations.
LogRow outcome_row(std::uint8_t id, std::vector<Oid> parents = {}, std::string message = "m") {
  LogRow row;
  row.version = vid(id);
  row.parents = std::move(parents);
  row.message = std::move(message);
  return row;
}

std::vector<Oid> outcome_ids(const std::vector<const LogRow*>& rows) {
  std::vector<Oid> out;
  for (const LogRow* row : rows) out.push_back(row->version);
  return out;
}

std::vector<Oid> outcome_ids(const LogOutcome& outcome) {
  std::vector<Oid> out;
  for (const LogOutputRow& row : outcome.rows) out.push_back(row.version);
  return out;
}

// Two heads of five rows each, two shared rows and one behind a superseded tip.
HistoryListing forked_listing() {
  HistoryListing listing;
  listing.heads = std::vector{vid(0x10), vid(0x20)};
  listing.sections.resize(2);
  // The sections become 0x10 to 0x14 and 0x20 to 0x24, each row naming the next id as its parent.
  // So 0x14 stands on 0x15, the first shared row, while 0x24 names 0x25, which no list of this
  // listing holds.
  for (std::uint8_t i = 0; i < 5; ++i) {
    listing.sections[0].push_back(outcome_row(0x10 + i, {vid(0x11 + i)}));
    listing.sections[1].push_back(outcome_row(0x20 + i, {vid(0x21 + i)}));
  }
  // 0x16 is the root under both the shared row 0x15 and the orphan 0x40.
  listing.shared = {outcome_row(0x15, {vid(0x16)}), outcome_row(0x16)};
  listing.orphans = {outcome_row(0x40, {vid(0x16)})};
  return listing;
}

const AuthorFormatter kOutcomeAuthors = [](const std::optional<codec::PublicKey>& key) {
  return key ? std::string("alice") : std::string();
};

TEST(CollectListingRows, CapsEachListByItself) {
  const HistoryListing forked = forked_listing();
  // One orphan, five rows in each of two sections and two shared rows: 1 + 5 + 5 + 2 = 13.
  EXPECT_EQ(collect_listing_rows(forked, std::nullopt).size(), 13u);
  EXPECT_TRUE(collect_listing_rows(forked, 0).empty());
  // The cap of 3 leaves the single orphan and both shared rows whole and cuts each section to
  // three, so nine rows remain: 1 + 3 + 3 + 2. The order is orphans, then sections, then shared
  // rows.
  EXPECT_EQ(outcome_ids(collect_listing_rows(forked, 3)),
            (std::vector{vid(0x40), vid(0x10), vid(0x11), vid(0x12), vid(0x20), vid(0x21),
                         vid(0x22), vid(0x15), vid(0x16)}));

  HistoryListing flat;
  flat.rows = {outcome_row(3), outcome_row(2), outcome_row(1)};
  // A count above the length of the list returns the list as it is.
  EXPECT_EQ(outcome_ids(collect_listing_rows(flat, 10)), (std::vector{vid(3), vid(2), vid(1)}));
  EXPECT_EQ(outcome_ids(collect_listing_rows(flat, 2)), (std::vector{vid(3), vid(2)}));
}

TEST(BuildLogOutcome, EdgesIndexTheEmittedOrderAndMarkWhatIsCutOff) {
  HistoryListing flat;
  // 4 merges 3 and 2; 3 and 2 both stand on 1; 1 is a root.
  flat.rows = {outcome_row(4, {vid(3), vid(2), vid(3)}), outcome_row(3, {vid(1)}),
               outcome_row(2, {vid(1)}), outcome_row(1)};
  const LogOutcome all = build_log_outcome(flat, std::nullopt, false, kOutcomeAuthors, "");
  ASSERT_EQ(all.rows.size(), 4u);
  // Versions 4, 3, 2 and 1 sit at positions 0 to 3, so the parents 3, 2, 3 become positions 1 and
  // 2.
  EXPECT_EQ(all.rows[0].edges, (std::vector<std::uint64_t>{1, 2}));  // a repeated parent once
  EXPECT_TRUE(all.rows[0].merge);
  EXPECT_FALSE(all.rows[0].elided);
  EXPECT_EQ(all.rows[3].edges, std::vector<std::uint64_t>{});
  EXPECT_FALSE(all.rows[3].elided);
  EXPECT_FALSE(all.heads.has_value());

  // -n 2 keeps the two newest; their parents outside the cut are elided, not re-parented.
  const LogOutcome two = build_log_outcome(flat, 2, false, kOutcomeAuthors, "");
  EXPECT_EQ(outcome_ids(two), (std::vector{vid(4), vid(3)}));
  // Version 3 is emitted at position 1 and stays an edge; version 2 falls outside the cut, which
  // sets the elided flag.
  EXPECT_EQ(two.rows[0].edges, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(two.rows[0].elided);
  EXPECT_TRUE(two.rows[1].elided);
  // The recorded parents survive the cut, so a reader can still name what is missing.
  EXPECT_EQ(two.rows[1].parents, (std::vector{vid(1)}));

  // --reverse turns over the selection: the newest two, oldest first, edges re-indexed.
  const LogOutcome reversed = build_log_outcome(flat, 2, true, kOutcomeAuthors, "");
  EXPECT_EQ(outcome_ids(reversed), (std::vector{vid(3), vid(4)}));
  // Version 3 now sits at position 0 and version 4 at position 1, so the edge of 4 points
  // backwards. Edges computed before the turn would give 1, the row itself.
  EXPECT_EQ(reversed.rows[1].edges, (std::vector<std::uint64_t>{0}));
}

TEST(BuildLogOutcome, HeadsStayWhileRowsAreNarrowed) {
  HistoryListing forked = forked_listing();
  forked.sections[0].clear();  // a narrowing emptied the first head's section
  forked.divergent.insert(testing::cid(0x09));
  forked.shared[0].change = testing::cid(0x09);
  const LogOutcome outcome = build_log_outcome(forked, 1, false, kOutcomeAuthors, "");
  // With a count of 1 the emptied section adds nothing, and the other three lists give one row
  // each.
  EXPECT_EQ(outcome_ids(outcome), (std::vector{vid(0x40), vid(0x20), vid(0x15)}));
  ASSERT_TRUE(outcome.heads.has_value());
  // Both heads are still reported although 0x10 no longer has a row, so the heads cannot be
  // rebuilt from the rows.
  EXPECT_EQ(outcome.heads->size(), 2u);
  EXPECT_FALSE(outcome.rows[0].head);
  EXPECT_TRUE(outcome.rows[1].head);
  // Divergence is looked up by change id: the shared row 0x15 was given the change that was put
  // into the divergent set.
  EXPECT_TRUE(outcome.rows[2].divergent);
  EXPECT_EQ(render_log_outcome(outcome, OutputMode::kPorcelain).substr(0, 2), "H\t");
}

TEST(RenderLogOutcome, MachineShapes) {
  HistoryListing flat;
  LogRow row = outcome_row(2, {vid(1)}, "tab\there\r\nbody");
  row.author_key = codec::PublicKey{};
  // A negative time is expected to come out as absent: "-" in porcelain and null in JSON.
  row.authored_at = -5;
  row.total = 3;
  row.restricted = 1;
  row.attestations.push_back({codec::PublicKey{}, "reviewed"});
  flat.rows = {row, outcome_row(1)};
  WorkingFooter footer;
  footer.version = vid(9);
  footer.description = "(working change)";
  footer.empty = true;
  flat.working = std::move(footer);

  const LogOutcome outcome = build_log_outcome(flat, std::nullopt, false, kOutcomeAuthors, "human");
  EXPECT_EQ(render_log_outcome(outcome, OutputMode::kHuman), "human");
  const std::string v2 = codec::hex_encode(vid(2).bytes);
  const std::string v1 = codec::hex_encode(vid(1).bytes);
  const std::string v9 = codec::hex_encode(vid(9).bytes);
  // Tabs separate the porcelain fields, so the first row's subject, which holds a tab itself, is
  // written as "-". JSON escapes the tab and keeps the subject. The working footer comes last, on
  // a line marked "~".
  EXPECT_EQ(render_log_outcome(outcome, OutputMode::kPorcelain),
            "*\t" + v2 + "\t-\talice\t-\t3\t1\t0\t" + v1 + "\t1\t-\t-\n" + "*\t" + v1 +
                "\t-\t-\t-\t0\t0\t0\t-\t0\t-\tm\n" + "~\t" + v9 + "\t-\tempty\t(working change)\n");
  const std::string zeros(64, '0');
  EXPECT_EQ(
      render_log_outcome(outcome, OutputMode::kJson),
      "{\"contract\":14,\"heads\":null,\"changes\":[{\"version\":\"" + v2 +
          "\",\"change\":null,\"subject\":\"tab\\there\",\"message\":\"tab\\there\\r\\nbody\","
          "\"author\":\"alice\",\"author_key\":\"" +
          zeros +
          "\",\"authored_at\":null,\"total\":3,\"restricted\":1,\"embargoed\":0,\"parents\":[\"" +
          v1 +
          "\"],\"edges\":[1],\"elided\":false,\"merge\":false,\"divergent\":false,\"head\":"
          "false,\"attestations\":[{\"attester\":\"" +
          zeros + "\",\"role\":\"reviewed\"}]},{\"version\":\"" + v1 +
          "\",\"change\":null,\"subject\":\"m\",\"message\":\"m\",\"author\":null,"
          "\"author_key\":null,\"authored_at\":null,\"total\":0,\"restricted\":0,"
          "\"embargoed\":0,\"parents\":[],\"edges\":[],\"elided\":false,\"merge\":false,"
          "\"divergent\":false,\"head\":false,\"attestations\":[]}],\"working\":{"
          "\"version\":\"" +
          v9 +
          "\",\"change\":null,\"subject\":\"(working change)\",\"message\":\"(working "
          "change)\",\"empty\":true,\"divergent\":false}}\n");

  const LogOutcome empty =
      build_log_outcome(HistoryListing{}, std::nullopt, false, kOutcomeAuthors, "");
  // The JSON document keeps its keys when there is nothing to list, whereas porcelain is empty
  // down to the missing line break.
  EXPECT_EQ(render_log_outcome(empty, OutputMode::kJson),
            "{\"contract\":14,\"heads\":null,\"changes\":[],\"working\":null}\n");
  EXPECT_EQ(render_log_outcome(empty, OutputMode::kPorcelain), "");
}

}  // namespace
}  // namespace varn::cli
