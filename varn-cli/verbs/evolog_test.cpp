/*
 * Checks which versions evolog lists, in what order, how a word resolves to a change, and the
 * exact text of the three output modes. The history tests build a HistoryGraph and query its
 * handle, while the rendering test fills rows by hand and so depends on no graph. Error cases
 * compare whole messages, so rewording one in the code under test also means changing it here.
 */
#include "varn-cli/verbs/evolog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-core/graph/graph_queries.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::cli {
namespace {

using codec::Oid;
using testing::cid;
using testing::vid;

// Reduces the rows to their ids in row order, so one comparison checks both membership and order.
std::vector<Oid> evolog_versions(const std::vector<EvologRow>& rows) {
  std::vector<Oid> out;
  for (const EvologRow& row : rows) out.push_back(row.version);
  return out;
}

// Uses EXPECT and falls back to an empty list, because a function that returns a value cannot use
// ASSERT. The streamed error is evaluated only when the check fails, so error() is not called on a
// good result.
std::vector<EvologRow> rows_of(const testing::HistoryGraph& g, const codec::ChangeId& change) {
  auto rows = evolog_of(g.handle, change);
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  return rows.value_or(std::vector<EvologRow>{});
}

TEST(Evolog, RowsRunNewestFirstByDepthThenIdBytes) {
  testing::HistoryGraph g;
  g.node(vid(0x01), {});                        // generation 0
  g.node(vid(0x02), {.parents = {vid(0x01)}});  // generation 1
  const codec::ChangeId change = cid(0x01);
  // The message has a CRLF line end, so the subject check below also proves that the carriage
  // return is dropped from the first line.
  g.node(vid(0xa0), {.parents = {vid(0x01)}, .change = change, .message = "first\r\nbody"});
  g.node(vid(0xb0), {.parents = {vid(0x02)}, .change = change, .predecessors = {vid(0xa0)}});
  // Two rewrites of b0 diverge; a change folded in (another change id) joins at the first step.
  g.node(vid(0xc2), {.change = change, .predecessors = {vid(0xb0)}});
  // Names 0x9f before its node is added, and is itself added after c2, so the expected order
  // cannot come from insertion order.
  g.node(vid(0xc1), {.change = change, .predecessors = {vid(0xb0), vid(0x9f)}});
  g.node(vid(0x9f), {.change = cid(0x02), .message = "folded"});
  const std::vector<EvologRow> rows = rows_of(g, change);
  // Depths are a0 = 0, 9f = 0, b0 = 1, c1 = c2 = 2. Deepest come first, then lower id bytes: c1
  // before c2, and 9f before a0.
  EXPECT_EQ(evolog_versions(rows),
            (std::vector{vid(0xc1), vid(0xc2), vid(0xb0), vid(0x9f), vid(0xa0)}));
  // Timestamps come from the generation numbers, not from any recorded time.
  std::vector<std::uint64_t> stamps;
  for (const EvologRow& row : rows) stamps.push_back(row.timestamp);
  // In row order: c1, c2 and 9f have no parents and stay at the base, b0 sits on 0x02 (generation
  // 1) and gets 2, and a0 sits on 0x01 and gets 1. The stamps therefore need not fall from row to
  // row.
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1600000000, 1600000000, 1600000002, 1600000000,
                                                1600000001}));
  EXPECT_EQ(rows[4].subject, "first");
  EXPECT_EQ(rows[4].message, "first\r\nbody");
  // The parent of b0 is shown, not its predecessor a0.
  EXPECT_EQ(rows[2].parents, std::vector{vid(0x02)});
}

TEST(Evolog, ResolvingTheChangeTakesLettersElseASelector) {
  testing::HistoryGraph g;
  // In the letter form k stands for 0, l for 1, m for 2 and so on, so a change id that starts with
  // byte 0x01 reads "kl" and one that starts with 0x02 reads "km".
  g.node(vid(0x10), {.change = cid(0x01)});
  g.node(vid(0x11), {.change = cid(0x02)});
  g.node(vid(0x12), {});  // authored before change ids existed
  g.working(vid(0x11));
  struct Case {
    std::string_view argument;
    std::string answer;
  };
  // "10" and "12" are hex and go through the selectors, the second reaching a node without a
  // change id. "k" matches both changes and "zz" none. The capital in "Kl" keeps it from counting
  // as change letters, so the selector refuses it.
  for (const Case& c : std::vector<Case>{
           {"kl", "klkkkkkk"},
           {"@", "kmkkkkkk"},
           {"10", "klkkkkkk"},
           {"k", "ambiguous change prefix 'k' — matches 2 changes"},
           {"zz", "no change matching 'zz'"},
           {"12", "12 resolves to a legacy/unauthored version with no durable change id"},
           {"Kl",
            "'Kl' is not a valid selector — use @ (working change), HEAD, HEAD~<n>, a version-id "
            "prefix (hex digits), or a change-id prefix (letters k–z)"},
       }) {
    auto change = resolve_durable_change_id(g.handle, c.argument);
    // Success and failure are both reduced to one string, so a single table covers them.
    EXPECT_EQ(change ? short_change(*change) : change.error().message, c.answer) << c.argument;
  }
}

TEST(Evolog, AChangeWithoutLiveVersionsStillShowsWhatItRecorded) {
  testing::HistoryGraph g;
  g.node(vid(0x10), {.change = cid(0x01)});
  g.node(vid(0x11), {.change = cid(0x01), .predecessors = {vid(0x10)}});
  // With 0x11 abandoned the change has no live version, so evolog_of must gather its recorded
  // nodes. 0x11 rewrites 0x10, has depth 1 and comes first.
  g.abandon({vid(0x11)});
  EXPECT_EQ(evolog_versions(rows_of(g, cid(0x01))), (std::vector{vid(0x11), vid(0x10)}));
  auto unknown = evolog_of(g.handle, cid(0x07));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "no versions recorded for change krkkkkkk");
}

// A rewrite chain as long as peers may send, each version also the parent of the next: the depth
// walk and the graph's own walks must not run out of stack.
TEST(Evolog, AHundredThousandVersionChainIsWalkedWithoutRecursion) {
  constexpr std::uint32_t kChain = 100'000;
  testing::HistoryGraph g;
  // Writes the index big-endian into the last four bytes, so the ids are distinct and their byte
  // order follows the index.
  const auto id = [](std::uint32_t i) {
    Oid o;
    o[0] = 0x80;
    o[28] = static_cast<std::uint8_t>(i >> 24);
    o[29] = static_cast<std::uint8_t>(i >> 16);
    o[30] = static_cast<std::uint8_t>(i >> 8);
    o[31] = static_cast<std::uint8_t>(i);
    return o;
  };
  for (std::uint32_t i = 0; i < kChain; ++i) {
    testing::NodeSpec spec{.change = cid(0x01)};
    // The first version has neither parent nor predecessor and ends the chain.
    if (i > 0) {
      spec.parents = {id(i - 1)};
      spec.predecessors = {id(i - 1)};
    }
    g.node(id(i), std::move(spec));
  }
  // Starts from the newest version alone, so the other 99,999 can be found only through
  // predecessor links.
  const std::vector<EvologRow> rows =
      evolution_rows(std::vector{id(kChain - 1)}, g.handle.engine,
                     core::graph_generations(g.handle.engine.change_graph()));
  // ASSERT stops the test here, since front() and back() on an empty list would be undefined.
  ASSERT_EQ(rows.size(), kChain);
  EXPECT_EQ(rows.front().version, id(kChain - 1));
  EXPECT_EQ(rows.front().timestamp, 1600000000u + kChain - 1);
  EXPECT_EQ(rows.back().version, id(0));
}

TEST(Evolog, RendersHumanPorcelainAndJson) {
  const codec::ChangeId change = cid(0x01, 0xff);
  std::vector<EvologRow> rows(2);
  // The authored time appears in the human view as 2026-01-02 03:04:05, while the unrelated
  // timestamp field appears in the machine views.
  rows[0] = {.authored_at = 1767323045,
             .parents = {vid(0x10), vid(0x11)},
             .subject = "a subject longer than thirty characters",
             .message = "a subject longer than thirty characters\n\nbody \"q\"",
             .version = vid(0xb0, 1),
             .timestamp = 1600000001};
  rows[1] = {.authored_at = std::nullopt,
             .parents = {},
             .subject = "",
             .message = "",
             .version = vid(0xa0),
             .timestamp = 1600000000};
  // The 39-character subject and the 17-character parent list both overflow their columns (30 and
  // 9) and are printed whole. In the second row, missing parents and time become long dashes and
  // the empty subject stays blank.
  EXPECT_EQ(render_evolog(rows, change, OutputMode::kHuman),
            "evolution of change klkkkkkk — 2 version(s), newest first\n"
            "version   subject                        parent    when\n"
            "b0000000  a subject longer than thirty characters 10000000,11000000 2026-01-02 "
            "03:04:05 UTC\n"
            "a0000000                                 —         —\n");
  // The id holds 16 bytes, the first 01 and the last ff, hence 28 zero digits between them.
  const std::string change_hex = "01" + std::string(28, '0') + "ff";
  const std::string b0 = codec::hex_encode(vid(0xb0, 1));
  const std::string a0 = codec::hex_encode(vid(0xa0));
  const std::string p10 = codec::hex_encode(vid(0x10));
  const std::string p11 = codec::hex_encode(vid(0x11));
  EXPECT_EQ(render_evolog(rows, change, OutputMode::kPorcelain),
            "C\t" + change_hex + "\nE\t" + b0 + "\t" + p10 + "," + p11 +
                "\t1600000001\ta subject longer than thirty characters\nE\t" + a0 +
                "\t-\t1600000000\t-\n");
  // Pins the contract number that json_document_start writes, so raising it means updating this
  // text too.
  EXPECT_EQ(render_evolog(rows, change, OutputMode::kJson),
            "{\"contract\":14,\"change\":\"" + change_hex + "\",\"versions\":[{\"version\":\"" +
                b0 + "\",\"parents\":[\"" + p10 + "\",\"" + p11 +
                "\"],\"timestamp\":1600000001,\"subject\":\"a subject longer than thirty "
                "characters\",\"message\":\"a subject longer than thirty characters\\n\\nbody "
                "\\\"q\\\"\"},{\"version\":\"" +
                a0 +
                "\",\"parents\":[],\"timestamp\":1600000000,\"subject\":\"\",\"message\":\"\"}]}"
                "\n");

  // A subject that would forge a porcelain field is written as "-".
  rows[0].subject = "tab\there";
  // Only the first row carries the stamp 1600000001, so the match must come from the row with the
  // tab.
  EXPECT_NE(render_evolog(rows, change, OutputMode::kPorcelain).find("\t1600000001\t-\n"),
            std::string::npos);
}

}  // namespace
}  // namespace varn::cli
