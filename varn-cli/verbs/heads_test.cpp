/*
 * Pins the head listing at three depths: the text made from hand-built rows, the rows made from a
 * workspace's graph, and the reach report that lists, for each version, the heads that reach it.
 * The rendering tests need no graph and compare whole strings, so a change of wording or field
 * order fails here. The other tests mostly grow a small graph node by node, parents before
 * children because each call needs its parents' ids, and then read it back through one fixed set
 * of heads. Ids are picked by hand, and several tests create nodes in an order that differs from
 * id order, so that sorting by id shows. Each graph belongs to one test or one block, so no state
 * carries over between them.
 */
#include "varn-cli/verbs/heads.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/graph/node_collections.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/history/heads_report.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {
namespace {

using codec::Oid;
using testing::cid;
using testing::vid;

// Gives the full hex that the porcelain and JSON shapes print; the human shape shows only the
// first eight digits, as in ab000000.
std::string heads_hex_of(const Oid& id) {
  return codec::hex_encode(id.bytes);
}
std::string heads_hex_of(const codec::ChangeId& id) {
  return codec::hex_encode(id.bytes);
}

// A failed body is reported without stopping the test, and the caller then gets an empty list.
// Callers that index into the result must therefore assert its size first. The streamed error text
// is evaluated only when the expectation fails, so error() is not called on a result that holds
// rows.
std::vector<HeadRow> heads_body_rows(const testing::HistoryGraph& g) {
  auto rows = heads_body(g.handle);
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  return rows.value_or(std::vector<HeadRow>{});
}

// The part of a row that the counting tests compare. Expected values are written as {version, own,
// shared}, so the two counts must keep this order: swapping them would still compile.
struct HeadsCount {
  Oid version;
  std::uint64_t own;
  std::uint64_t shared;
  bool operator==(const HeadsCount&) const = default;
};

// Keeps the order of the rows, so comparing two of these lists also checks that heads come out
// ascending by id.
std::vector<HeadsCount> heads_counts_of(const std::vector<HeadRow>& rows) {
  std::vector<HeadsCount> out;
  for (const HeadRow& row : rows) out.push_back({row.version, row.own, row.shared});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadsCount. A head with id 0x50, two versions of its own and three shared prints as "50 own 2
// shared 3".
void PrintTo(const HeadsCount& c, std::ostream* os) {
  *os << codec::hex_encode(c.version.bytes).substr(0, 2) << " own " << c.own << " shared "
      << c.shared;
}

// The number in the title leaves out superseded rows, and a suffix gives their count when there
// are some. Flags {true, false, true, false, false} give 3 heads and 2 superseded versions;
// singular and plural are chosen separately for each number.
TEST(RenderHeads, TitleCountsLiveHeadsAndNamesTheSupersededOnes) {
  struct Case {
    std::vector<bool> superseded;
    std::string title;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "0 heads\n"},
           {{false}, "1 head\n"},
           {{false, false}, "2 heads\n"},
           {{false, true},
            "1 head — and 1 superseded version listed below, not counted (ADR 0032)\n"},
           {{true, false, true, false, false},
            "3 heads — and 2 superseded versions listed below, not counted (ADR 0032)\n"},
       }) {
    std::vector<HeadRow> rows;
    for (std::size_t i = 0; i < c.superseded.size(); ++i) {
      // Ids run 0x10, 0x11 and so on, distinct and ascending like the rows heads_body returns.
      // Designated initializers must follow the order in which HeadRow declares its fields.
      rows.push_back({.version = vid(static_cast<std::uint8_t>(0x10 + i)),
                      .own = 1,
                      .superseded = c.superseded[i]});
    }
    const std::string human = render_heads(rows, OutputMode::kHuman);
    // Cuts the output after its first newline. If there were none, npos + 1 wraps to 0 and the cut
    // is empty, which matches no expected title.
    EXPECT_EQ(human.substr(0, human.find('\n') + 1), c.title);
  }
  // Machine shapes carry no title, and no rows at all when there is no head.
  EXPECT_EQ(render_heads({}, OutputMode::kPorcelain), "");
  // JSON keeps its envelope even with no heads, so a reader gets one object with an empty array
  // where porcelain prints nothing. The contract number is also spelled out in the row test below,
  // and both places must change together.
  EXPECT_EQ(render_heads({}, OutputMode::kJson), "{\"contract\":14,\"heads\":[]}\n");
}

// An absent value has its own form in each shape: a dash or a phrase in human text, "-" in
// porcelain, null in JSON. In these cases the empty mark goes with own being 0, whatever shared
// holds, and it can stand beside superseded, joined by a comma in porcelain.
TEST(RenderHeads, EachKindOfRowInEveryShape) {
  const Oid version = vid(0xab, 0x01);
  const std::string vhex = heads_hex_of(version);
  const std::string chex = heads_hex_of(cid(0x01));
  // The human text leaves out the title and the json text leaves out the envelope; the loop after
  // the cases adds both.
  struct Case {
    std::string_view name;
    HeadRow row;
    std::string human;  // the lines after the title
    std::string porcelain;
    std::string json;  // the row's object
  };
  // Time 0 is a real time and prints as 1970-01-01, while -5 prints as absent. An operation with
  // an empty command still counts as present: JSON keeps "" rather than null, though porcelain
  // shows "-". For control characters, human text substitutes visible symbols but keeps tabs, JSON
  // escapes them, and porcelain gives up the whole field for "-", because a tab or newline inside
  // it would break the columns.
  const std::vector<Case> cases = {
      {"current head with its introducing operation, no mirror main",
       {.authored_at = 1767323045,
        .subject = "c2",
        .author = "alice",
        .introduced_by = HeadIntroduction{3, "new", "finalized c2"},
        .version = version,
        .own = 2,
        .shared = 1,
        .change = cid(0x01),
        .current = true},
       "@ ab000000  c2\n"
       "    alice · 2026-01-02 03:04:05 UTC · no mirror main to compare against · 2 change(s) of "
       "its own, 1 shared · change klkkkkkk\n"
       "    introduced by op 3 (new) — finalized c2\n",
       "@\t" + vhex + "\t" + chex + "\talice\t1767323045\t-\t2\t1\t3\tnew\t-\tc2\n",
       "{\"version\":\"" + vhex + "\",\"change\":\"" + chex +
           "\",\"subject\":\"c2\",\"author\":\"alice\",\"authored_at\":1767323045,\"landed\":null,"
           "\"own\":2,\"shared\":1,\"op\":3,\"op_command\":\"new\",\"op_description\":\"finalized "
           "c2\",\"current\":true,\"working\":false,\"empty\":false,\"superseded\":false}"},
      {"empty head over shared history, not landed, no operation introducing it",
       {.authored_at = 0,
        .subject = "merge base",
        .author = "bob",
        .version = version,
        .own = 0,
        .shared = 4,
        .landed = Landed::kNotLanded},
       "H ab000000  merge base\n"
       "    bob · 1970-01-01 00:00:00 UTC · not landed main · 0 change(s) of its own, 4 shared\n"
       "    ⚠ records no changes of its own — an empty head over shared history\n"
       "    no operation in the log records introducing it\n",
       "H\t" + vhex + "\t-\tbob\t0\tunlanded\t0\t4\t-\t-\tempty\tmerge base\n",
       "{\"version\":\"" + vhex +
           "\",\"change\":null,\"subject\":\"merge base\",\"author\":\"bob\",\"authored_at\":0,"
           "\"landed\":false,\"own\":0,\"shared\":4,\"op\":null,\"op_command\":null,"
           "\"op_description\":null,\"current\":false,\"working\":false,\"empty\":true,"
           "\"superseded\":false}"},
      {"superseded landed head whose operation has empty texts",
       {.authored_at = 1767323045,
        .subject = "old tip",
        .author = "alice",
        .introduced_by = HeadIntroduction{1, "", ""},
        .version = version,
        .own = 0,
        .shared = 2,
        .change = cid(0x01),
        .superseded = true,
        .landed = Landed::kLanded},
       "H ab000000  old tip\n"
       "    alice · 2026-01-02 03:04:05 UTC · landed main · 0 change(s) of its own, 2 shared · "
       "change klkkkkkk\n"
       "    ⚠ records no changes of its own — an empty head over shared history\n"
       "    superseded (ADR 0032) — a converge drops it without merging anything\n"
       "    introduced by op 1 () — \n",
       "H\t" + vhex + "\t" + chex +
           "\talice\t1767323045\tlanded\t0\t2\t1\t-\tempty,superseded\told tip\n",
       "{\"version\":\"" + vhex + "\",\"change\":\"" + chex +
           "\",\"subject\":\"old tip\",\"author\":\"alice\",\"authored_at\":1767323045,"
           "\"landed\":true,\"own\":0,\"shared\":2,\"op\":1,\"op_command\":\"\","
           "\"op_description\":\"\",\"current\":false,\"working\":false,\"empty\":true,"
           "\"superseded\":true}"},
      {"the working change in progress",
       {.authored_at = 1767323045,
        .subject = "wip",
        .author = "alice",
        .introduced_by = HeadIntroduction{7, "describe", "described wip"},
        .version = version,
        .own = 1,
        .shared = 0,
        .change = cid(0x01),
        .current = true,
        .working = true},
       "@ ab000000  wip\n"
       "    alice · 2026-01-02 03:04:05 UTC · no mirror main to compare against · 1 change(s) of "
       "its own, 0 shared · change klkkkkkk\n"
       "    the working change in progress here — unsigned work, not a line\n"
       "    introduced by op 7 (describe) — described wip\n",
       "@\t" + vhex + "\t" + chex + "\talice\t1767323045\t-\t1\t0\t7\tdescribe\tworking\twip\n",
       "{\"version\":\"" + vhex + "\",\"change\":\"" + chex +
           "\",\"subject\":\"wip\",\"author\":\"alice\",\"authored_at\":1767323045,\"landed\":null,"
           "\"own\":1,\"shared\":0,\"op\":7,\"op_command\":\"describe\",\"op_description\":"
           "\"described wip\",\"current\":true,\"working\":true,\"empty\":false,"
           "\"superseded\":false}"},
      {"no subject, no author, no time, no change",
       {.version = version, .own = 1},
       "H ab000000  (no subject)\n"
       "    (unattributed) · — · no mirror main to compare against · 1 change(s) of its own, 0 "
       "shared\n"
       "    no operation in the log records introducing it\n",
       "H\t" + vhex + "\t-\t-\t-\t-\t1\t0\t-\t-\t-\t-\n",
       "{\"version\":\"" + vhex +
           "\",\"change\":null,\"subject\":\"\",\"author\":null,\"authored_at\":null,\"landed\":"
           "null,\"own\":1,\"shared\":0,\"op\":null,\"op_command\":null,\"op_description\":null,"
           "\"current\":false,\"working\":false,\"empty\":false,\"superseded\":false}"},
      {"a negative time reads as an absent one",
       {.authored_at = -5, .subject = "s", .author = "a", .version = version, .own = 1},
       "H ab000000  s\n"
       "    a · — · no mirror main to compare against · 1 change(s) of its own, 0 shared\n"
       "    no operation in the log records introducing it\n",
       "H\t" + vhex + "\t-\ta\t-\t-\t1\t0\t-\t-\t-\ts\n",
       "{\"version\":\"" + vhex +
           "\",\"change\":null,\"subject\":\"s\",\"author\":\"a\",\"authored_at\":null,\"landed\":"
           "null,\"own\":1,\"shared\":0,\"op\":null,\"op_command\":null,\"op_description\":null,"
           "\"current\":false,\"working\":false,\"empty\":false,\"superseded\":false}"},
      // Names from peers and the log cannot draw rows of their own or steer a terminal.
      {"control characters in every name",
       {.subject = "evil\x1b[2J\tsub\r",
        .author = "mal\nlory",
        .introduced_by = HeadIntroduction{2, "new\a", "line1\nH ffffffff  forged"},
        .version = version,
        .own = 1},
       "H ab000000  evil␛[2J\tsub␍\n"
       "    mal␊lory · — · no mirror main to compare against · 1 change(s) of its own, 0 shared\n"
       "    introduced by op 2 (new␇) — line1␊H ffffffff  forged\n",
       "H\t" + vhex + "\t-\t-\t-\t-\t1\t0\t2\t-\t-\t-\n",
       "{\"version\":\"" + vhex +
           "\",\"change\":null,\"subject\":\"evil\\u001b[2J\\tsub\\r\",\"author\":\"mal\\nlory\","
           "\"authored_at\":null,\"landed\":null,\"own\":1,\"shared\":0,\"op\":2,\"op_command\":"
           "\"new\\u0007\",\"op_description\":\"line1\\nH ffffffff  forged\",\"current\":false,"
           "\"working\":false,\"empty\":false,\"superseded\":false}"},
  };
  for (const Case& c : cases) {
    const std::vector<HeadRow> rows = {c.row};
    // The single row of a superseded case is not counted, so its title starts at 0 heads.
    const std::string title = c.row.superseded
                                  ? "0 heads — and 1 superseded version listed below, not "
                                    "counted (ADR 0032)\n"
                                  : "1 head\n";
    EXPECT_EQ(render_heads(rows, OutputMode::kHuman), title + c.human) << c.name;
    EXPECT_EQ(render_heads(rows, OutputMode::kPorcelain), c.porcelain) << c.name;
    EXPECT_EQ(render_heads(rows, OutputMode::kJson),
              "{\"contract\":14,\"heads\":[" + c.json + "]}\n")
        << c.name;
  }
}

// r ← a ← b ← m, a ← c ← m (a merge), c ← d (a fork off the merged side), r ← e.
TEST(HeadsBody, OwnAndSharedCountLiveVersionsAcrossAForkAndAMerge) {
  testing::HistoryGraph g;
  const Oid r = g.node(vid(0x10), {});
  const Oid a = g.node(vid(0x20), {.parents = {r}});
  const Oid b = g.node(vid(0x30), {.parents = {a}});
  const Oid c = g.node(vid(0x40), {.parents = {a}});
  const Oid m = g.node(vid(0x50), {.parents = {b, c}});
  const Oid d = g.node(vid(0x60), {.parents = {c}});
  // Created last but given the lowest id, so this head must come first in the report.
  const Oid e = g.node(vid(0x05), {.parents = {r}});

  const HeadsReport report = heads_report(g.handle.engine);
  // The position of a head in this list is the number used in head_positions: 0 is e, 1 is m and 2
  // is d.
  EXPECT_EQ(report.heads, (std::vector{e, m, d}));
  // Reach is compared by id, apart from the order of the versions; the second map keeps that order
  // for the checks along parent edges below.
  std::map<Oid, std::vector<std::size_t>> reach;
  std::map<Oid, std::size_t> at;
  for (std::size_t i = 0; i < report.versions.size(); ++i) {
    reach[report.versions[i].id] = report.versions[i].head_positions;
    at[report.versions[i].id] = i;
  }
  // Both parents of a merge count: m reaches c through its second parent and d reaches it
  // directly, so c and a carry positions 1 and 2, while b is reached by m alone.
  EXPECT_EQ(reach,
            (std::map<Oid, std::vector<std::size_t>>{
                {r, {0, 1, 2}}, {a, {1, 2}}, {b, {1}}, {c, {1, 2}}, {m, {1}}, {d, {2}}, {e, {0}}}));
  // Descendants come before their ancestors.
  EXPECT_LT(at[m], at[b]);
  // A merge has to come before both of its parents, not just the first.
  EXPECT_LT(at[m], at[c]);
  EXPECT_LT(at[d], at[c]);
  EXPECT_LT(at[c], at[a]);
  EXPECT_LT(at[a], at[r]);

  // m reaches m, b, c, a and r. Only m and b are out of reach of the other heads, so own is 2, and
  // c, a and r make shared 3. For e, the version r is the one it shares.
  EXPECT_EQ(heads_counts_of(heads_body_rows(g)),
            (std::vector<HeadsCount>{{e, 1, 1}, {m, 2, 3}, {d, 1, 3}}));
  // An abandoned version counts for no head.
  g.abandon({b});
  // Only m changes, from 2 of its own to 1, since no other head reached b. The versions a and r
  // stay shared because m still reaches them through c.
  EXPECT_EQ(heads_counts_of(heads_body_rows(g)),
            (std::vector<HeadsCount>{{e, 1, 1}, {m, 1, 3}, {d, 1, 3}}));
}

TEST(HeadsBody, ASupersededTipIsListedEmptyAndTheWorkingViewMarksItsHead) {
  testing::HistoryGraph g;
  codec::PublicKey carol;
  carol[0] = 0xca;
  // The mailmap line spells the author key as 64 hex digits, "ca" and 62 zeros. The name Carol
  // expected further down comes from this file, so it has to be written before the rows are read.
  g.dir.write(".varn/mailmap", std::string("ca") + std::string(62, '0') + " = Carol\n");
  const Oid r = g.node(vid(0x10), {.change = cid(0x01), .message = "root"});
  // The older tip gets the higher id, so it is listed second although it was created first. Its
  // message has a CRLF and a body, neither of which may reach the subject.
  const Oid old_tip = g.node(
      vid(0x70),
      {.parents = {r}, .change = cid(0x02), .message = "old\r\nbody", .authored_at = 1767323045});
  // Shares a change id with the old tip and names it as predecessor, which supersedes it. The old
  // tip is not a parent here, so it remains a head of the graph and still gets a row.
  const Oid new_tip = g.node(vid(0x30), {.parents = {r},
                                         .change = cid(0x02),
                                         .predecessors = {old_tip},
                                         .message = "new",
                                         .author = carol});

  std::vector<HeadRow> rows = heads_body_rows(g);
  ASSERT_EQ(rows.size(), 2u);
  // The superseded tip is not live and so does not count even for itself, giving own 0. It still
  // counts as a head that reaches the root, which is why the root is shared, not own, for the new
  // tip.
  EXPECT_EQ(heads_counts_of(rows), (std::vector<HeadsCount>{{new_tip, 1, 1}, {old_tip, 0, 1}}));
  EXPECT_FALSE(rows[0].superseded);
  EXPECT_TRUE(rows[1].superseded);
  EXPECT_EQ(rows[0].subject, "new");
  EXPECT_EQ(rows[1].subject, "old");
  EXPECT_EQ(rows[0].author, "Carol");
  EXPECT_EQ(rows[1].author, "");
  EXPECT_EQ(rows[0].authored_at, std::nullopt);
  EXPECT_EQ(rows[1].authored_at, 1767323045);
  EXPECT_EQ(rows[0].change, cid(0x02));
  EXPECT_EQ(rows[0].landed, Landed::kNoMirrorMain);
  // A head that no operation names is still a valid row; the field just stays empty.
  EXPECT_FALSE(rows[0].introduced_by.has_value());
  const std::string human = render_heads(rows, OutputMode::kHuman);
  EXPECT_EQ(human.substr(0, human.find('\n') + 1),
            "1 head — and 1 superseded version listed below, not counted (ADR 0032)\n");

  // With nothing recorded in the view, the graph's own first head, wherever it sorts.
  const Oid first_listed = g.handle.engine.graph_heads().front();
  // An absent current means that no row at all may carry the mark.
  struct Case {
    std::string_view name;
    std::optional<Oid> working;
    std::optional<Oid> tip;  // the position's pinned version
    std::optional<Oid> current;
    bool working_marked;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing recorded in the view", std::nullopt, std::nullopt, first_listed, false},
           {"the position's pinned version", std::nullopt, old_tip, old_tip, false},
           {"a pinned version that is no head", std::nullopt, r, std::nullopt, false},
           {"a recorded working head wins over the pin", new_tip, old_tip, new_tip, true},
           {"a recorded working version that is no head stands on its first parent, here none", r,
            std::nullopt, std::nullopt, false},
       }) {
    // Both fields are set anew for every case, so nothing leaks from one case to the next. They
    // change only the handle in memory; the graph stays the same throughout.
    g.handle.working_slot = c.working ? WorkingSlot::working(*c.working) : WorkingSlot::none();
    g.handle.tip = c.tip;
    for (const HeadRow& row : heads_body_rows(g)) {
      // An empty optional compares unequal to every version, so the cases with no current head
      // expect false on each row.
      EXPECT_EQ(row.current, c.current == row.version) << c.name;
      // The working mark needs the slot itself to name a head; a head that is current through the
      // pin alone does not get it.
      EXPECT_EQ(row.working, c.working_marked && c.current == row.version) << c.name;
    }
  }
}

TEST(HeadsBody, EachHeadIsIntroducedByTheFirstOperationNamingIt) {
  testing::HistoryGraph g;
  // Nodes without parents are each a root and a head at once, which gives three independent rows.
  const Oid x = g.node(vid(0x10), {});
  const Oid y = g.node(vid(0x20), {});
  const Oid z = g.node(vid(0x30), {});
  // An id that is never added to the graph, standing for a head recorded once and since gone.
  const Oid gone = vid(0x99);
  // Builds a log record whose head set is exactly the given list.
  const auto op = [](std::uint32_t number, std::string kind, std::string description,
                     const std::vector<Oid>& heads) {
    core::OpRecord record;
    record.number = number;
    record.kind = std::move(kind);
    record.description = std::move(description);
    codec::Bytes bytes;
    // The ids are laid end to end as raw bytes, with no count or separator between them.
    for (const Oid& head : heads) bytes.insert(bytes.end(), head.bytes.begin(), head.bytes.end());
    record.view[0] = std::move(bytes);
    return record;
  };
  // Operation 2 names x behind an id that has no node, so the search must look through the whole
  // set. Operation 3 repeats x and adds y, and operation 4 repeats y: the first mention has to
  // win, giving x operation 2 and y operation 3.
  ASSERT_TRUE(core::write_op_log(g.handle.layout,
                                 {op(1, "init", "", {}), op(2, "new", "first", {gone, x}),
                                  op(3, "new", "second", {x, y}), op(4, "describe", "later", {y})})
                  .has_value());
  const std::vector<HeadRow> rows = heads_body_rows(g);
  // Stops here if a row were made for the vanished id, and guards the indexing below.
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_TRUE(rows[0].introduced_by.has_value());
  EXPECT_EQ(rows[0].version, x);
  EXPECT_EQ(rows[0].introduced_by->op_number, 2u);
  EXPECT_EQ(rows[0].introduced_by->op_command, "new");
  EXPECT_EQ(rows[0].introduced_by->op_description, "first");
  ASSERT_TRUE(rows[1].introduced_by.has_value());
  EXPECT_EQ(rows[1].introduced_by->op_number, 3u);
  EXPECT_EQ(rows[1].introduced_by->op_description, "second");
  EXPECT_EQ(rows[2].version, z);
  // No operation names z, so it gets no introduction rather than the nearest one.
  EXPECT_FALSE(rows[2].introduced_by.has_value());

  // A log that cannot be decoded is the verb's error, not an answer without introductions.
  ASSERT_TRUE(
      core::write_atomic(core::ops_path(g.handle.layout), codec::Bytes{0xff, 0x01}).has_value());
  // The same workspace answered a moment ago; only the log file has been replaced, so the error
  // comes from reading it.
  const auto broken = heads_body(g.handle);
  // Must stop the test on failure, because error() may not be called on a result that holds a
  // value.
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().message.empty());
}

TEST(HeadsReport, RowsPerVersionWithTheHeadsReachingIt) {
  {
    testing::HistoryGraph g;
    const HeadsReport report = heads_report(g.handle.engine);
    EXPECT_TRUE(report.heads.empty());
    EXPECT_TRUE(report.versions.empty());
  }
  {
    // A chain A ← B ← C comes newest first; messages are copied byte for byte.
    testing::HistoryGraph g;
    // The line break and second line are there to show that the report keeps the whole message;
    // cutting it down to a subject happens later, when the rows are made.
    const Oid a = g.node(vid(0x30), {.message = "first\r\nline two\n"});
    const Oid b = g.node(vid(0x20), {.parents = {a}, .message = ""});
    const Oid c = g.node(vid(0x10), {.parents = {b}, .message = "tip"});
    const HeadsReport report = heads_report(g.handle.engine);
    ASSERT_EQ(report.versions.size(), 3u);
    EXPECT_EQ(report.versions[0].id, c);
    EXPECT_EQ(report.versions[1].id, b);
    EXPECT_EQ(report.versions[2].id, a);
    EXPECT_EQ(report.versions[2].message, "first\r\nline two\n");
    EXPECT_EQ(report.versions[1].message, "");
    // With a single head, every version of the chain is reached by position 0 alone.
    for (const VersionReach& entry : report.versions) {
      EXPECT_EQ(entry.head_positions, std::vector<std::size_t>{0});
    }
  }
  {
    // Three heads over one root: the root is reached by 0, 1 and 2.
    testing::HistoryGraph g;
    const Oid root = g.node(vid(0x01), {});
    // The tips are created out of id order, so positions 0, 1 and 2 must follow the sorted heads
    // 0x50, 0x70 and 0x90 and not the order of creation.
    for (const std::uint8_t tip : {0x90, 0x50, 0x70}) g.node(vid(tip), {.parents = {root}});
    const HeadsReport report = heads_report(g.handle.engine);
    EXPECT_EQ(report.heads, (std::vector{vid(0x50), vid(0x70), vid(0x90)}));
    ASSERT_EQ(report.versions.size(), 4u);
    // The root is an ancestor of all three tips, so it can only come last.
    EXPECT_EQ(report.versions.back().id, root);
    EXPECT_EQ(report.versions.back().head_positions, (std::vector<std::size_t>{0, 1, 2}));
  }
  {
    // A version the positions leave out has no heads reaching it.
    core::ChangeNode lone;
    lone.version_id = vid(0x44);
    // The list holds bare pointers, so the node has to outlive the call that reads it.
    const std::vector<const core::ChangeNode*> topo = {&lone};
    // Calls the row builder directly with no positions at all. The version must still get its row,
    // with an empty list of heads, rather than be dropped.
    const auto rows = core::heads_report_rows(topo, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].head_positions.empty());
  }
}

}  // namespace
}  // namespace varn::cli
