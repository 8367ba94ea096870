/*
 * Pins the lane listing, and the id and PR lookups around it, to exact values. A peek plus a clock
 * value becomes a row, and rows become human, porcelain or JSON text that is compared byte for
 * byte. Two helpers fill in plain peeks and rows, so each test sets just the fields it is about.
 * The remaining tests cover ledger parsing, turning a ticket into a lane id, and whether an id is
 * taken; that last one works on a real store in a scratch directory.
 */
#include "varn-cli/verbs/lane/lane_listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-cli/verbs/lane/lane_spawn.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/settings/ledger.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {
namespace {

using testing::ScratchDir;
using Kind = LaneOwnership::Kind;

// Passed to lane_row as the current time, so ages come out exact. It is far larger than the
// offsets subtracted below, which keeps the unsigned arithmetic from wrapping.
constexpr std::uint64_t kNow = 1'800'000'000;

LanePeek peek_at(std::uint64_t heartbeat, std::optional<std::string> name = std::nullopt) {
  LanePeek peek;
  peek.record =
      core::LaneRecord{"lane-0000aa", "/w/lane", std::move(name), heartbeat, false, false};
  peek.dirty = LaneDirt::kClean;
  return peek;
}

TEST(LaneRow, StaleOnlyWhenUnnamedAndPastADay) {
  struct Case {
    std::uint64_t heartbeat;
    std::optional<std::string> name;
    std::uint64_t age;
    bool stale;
  };
  // The first two rows pin the limit as strict: an age of exactly 86'400 seconds is not stale,
  // 86'401 is. The third is over ten days old and still not stale, because it has a name.
  const Case cases[] = {
      {kNow - 86'400, std::nullopt, 86'400, false},
      {kNow - 86'401, std::nullopt, 86'401, true},
      {kNow - 900'000, "keep", 900'000, false},
      // A heartbeat from the future has age 0.
      {kNow + 50, std::nullopt, 0, false},
      // A heartbeat that did not parse reads 0: very old.
      {0, std::nullopt, kNow, true},
  };
  for (const Case& c : cases) {
    const LaneRow row = lane_row(peek_at(c.heartbeat, c.name), kNow);
    // The heartbeat differs in each case, so printing it identifies the row that failed.
    EXPECT_EQ(row.heartbeat_age, c.age) << c.heartbeat;
    EXPECT_EQ(row.stale, c.stale) << c.heartbeat;
  }
}

TEST(LaneRow, CopiesThePeekAndMarksAHeldRestrictedHold) {
  LanePeek peek = peek_at(kNow - 5, "keep");
  peek.pr = 41;
  peek.change_key = "00ff";
  peek.record.landed = true;
  peek.record.hold_restricted = true;
  peek.ownership = {Kind::kForeign, "agent-9"};
  peek.tip = codec::Oid{};
  peek.dirty = LaneDirt::kDirty;
  // Whole rows are compared, so a field that lane_row drops or invents fails here. `stale` keeps
  // its default: the lane is named and its heartbeat is 5 seconds old.
  LaneRow expected;
  expected.pr = 41;
  expected.id = "lane-0000aa";
  expected.path = "/w/lane";
  expected.name = "keep";
  expected.change_key = "00ff";
  expected.heartbeat_age = 5;
  expected.tip = codec::Oid{};
  expected.landed = true;
  expected.unsealed = true;
  expected.dirty = LaneDirt::kDirty;
  expected.ownership = {Kind::kForeign, "agent-9"};
  EXPECT_EQ(lane_row(peek, kNow), expected);
}

LaneRow row_of(std::string id, LaneDirt dirt, LaneOwnership ownership) {
  LaneRow row;
  row.id = std::move(id);
  // Reads row.id, not the parameter, which has just been moved from.
  row.path = "/w/" + row.id;
  row.dirty = dirt;
  row.ownership = std::move(ownership);
  return row;
}

TEST(LaneListing, HumanRowsCarryTheirTagsInOrder) {
  // Bytes 0 and 3 are set so the human form, ab000001, shows that it prints the first four bytes;
  // the other two formats print the full hex.
  codec::Oid tip{};
  tip[0] = 0xab;
  tip[3] = 0x01;
  LaneRow every = row_of("lane-0000aa", LaneDirt::kDirty, {Kind::kForeign, "agent-9"});
  every.pr = 41;
  every.name = "keep";
  every.tip = tip;
  every.landed = true;
  every.stale = true;
  every.unsealed = true;
  every.heartbeat_age = 7'200;
  LaneRow mine = row_of("t232", LaneDirt::kClean, {Kind::kMine, {}});
  mine.heartbeat_age = 59;
  const LaneRow unreadable = row_of("gone", LaneDirt::kUnreadable, {});
  // The session label passed here appears in the footer. A clean lane gets no dirt tag, and ages
  // switch units: 59 stays in seconds while 7'200 reads 2h.
  EXPECT_EQ(lane_rows_human({every, mine, unreadable}, "agent-1"),
            "  lane-0000aa      keep             /w/lane-0000aa  tip ab000001  (heartbeat 2h ago)  "
            "[PR #41, dirty, landed, stale, UNSEALED, session agent-9]\n"
            "* t232             (unnamed)        /w/t232  tip -  (heartbeat 59s ago)  [mine]\n"
            "  gone             (unnamed)        /w/gone  tip -  (heartbeat 0s ago)  [unreadable, "
            "unowned]\n"
            "\n* = spawned by this session ('agent-1'); reaping anything else needs "
            "`--reap-others`\n");
  // Ten tab-separated fields per row, with `-` for an absent value so the columns never shift.
  // Unreadable dirt is also `-`, and ownership is not printed.
  EXPECT_EQ(lane_rows_porcelain({every, mine, unreadable}),
            "L\tlane-0000aa\tkeep\t/w/lane-0000aa\t" + codec::hex_encode(tip) +
                "\t-\t41\tdirty\t7200\tlanded,stale,unsealed\n"
                "L\tt232\t-\t/w/t232\t-\t-\t-\tclean\t59\t-\n"
                "L\tgone\t-\t/w/gone\t-\t-\t-\t-\t0\t-\n");
  // Absent values are null. `dirty` is null for an unreadable lane, which keeps it apart from a
  // known true or false.
  EXPECT_EQ(lane_rows_json({every, unreadable}),
            "{\"contract\":14,\"lanes\":[{\"id\":\"lane-0000aa\",\"name\":\"keep\",\"path\":\"/w/"
            "lane-0000aa\",\"tip\":\"" +
                codec::hex_encode(tip) +
                "\",\"change\":null,\"pr\":41,\"dirty\":true,\"heartbeat_age\":7200,\"landed\":"
                "true,\"stale\":true,\"unsealed\":true},{\"id\":\"gone\",\"name\":null,\"path\":"
                "\"/w/gone\",\"tip\":null,\"change\":null,\"pr\":null,\"dirty\":null,"
                "\"heartbeat_age\":0,\"landed\":false,\"stale\":false,\"unsealed\":false}]}\n");
}

TEST(Ledger, KeepsLinesOfThreeOrFourFieldsWithANumberThird) {
  // Tabs, repeated spaces, a carriage return and a leading plus are accepted, and a fourth field
  // of `-` reads as empty. Dropped are lines with two or five fields, a non-number, a negative,
  // and 2^64, one past the largest 64-bit value. The last line counts without a newline, and a
  // repeated key keeps both entries in order.
  const std::string text =
      "aa01 lane/aa 41\n"
      "bb02\tbranch  +7   open\r\n"
      "cc03 b 9 - \n"
      "dd04 b 5 open extra\n"
      "ee05 b x5\n"
      "ff06 b -5\n"
      "ab07 b 18446744073709551616\n"
      "short 1\n"
      "\n"
      "aa01 again 99";
  const std::vector<LedgerEntry> entries = parse_ledger(text);
  const std::vector<LedgerEntry> expected = {
      {"aa01", "lane/aa", 41, ""},
      {"bb02", "branch", 7, "open"},
      {"cc03", "b", 9, ""},
      {"aa01", "again", 99, ""},
  };
  EXPECT_EQ(entries, expected);
  // The first entry for a change key is its PR.
  EXPECT_EQ(pr_for_change(entries, "aa01"), 41u);
  // Its line had five fields, so no entry exists to find.
  EXPECT_EQ(pr_for_change(entries, "dd04"), std::nullopt);
}

TEST(TicketHandle, ANumberBecomesATicketLaneId) {
  // Every leading `#` goes, and `t` is added only if what remains is all digits. A lone `#`
  // therefore gives an empty handle, not `t`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"232", "t232"}, {"#232", "t232"}, {"##232", "t232"}, {"kmpqrstu", "kmpqrstu"},
      {"#abc", "abc"}, {"t232", "t232"}, {"12a", "12a"},    {"#", ""},
  };
  for (const auto& [given, handle] : cases) EXPECT_EQ(ticket_handle(given), handle) << given;
}

TEST(LaneIdAvailability, RegisteredByIdOrNameOrPresentOnDisk) {
  ScratchDir dir;
  Workspace workspace;
  workspace.root = dir.path() / "repo";
  workspace.layout = core::StoreLayout::primary(dir.path() / "repo" / ".varn");
  ASSERT_TRUE(core::write_lane_entry(workspace.layout, "t232", "/w/t232", "fix", false, 1));
  // A registry folder with a heartbeat but no path must still block its id.
  dir.write("repo/.varn/lanes/no-path/heartbeat", "1");
  dir.mkdir("repo-lanes/left-behind");
  const std::filesystem::path lanes = dir.path() / "repo-lanes";
  using A = LaneIdAvailability;
  EXPECT_EQ(lane_id_availability(workspace, "t232", lanes), A::kRegistered);
  EXPECT_EQ(lane_id_availability(workspace, "fix", lanes), A::kRegistered);
  EXPECT_EQ(lane_id_availability(workspace, "no-path", lanes), A::kRegistered);
  EXPECT_EQ(lane_id_availability(workspace, "left-behind", lanes), A::kOnDisk);
  // Without a lanes directory the disk is not consulted, so the same leftover folder no longer
  // counts.
  EXPECT_EQ(lane_id_availability(workspace, "left-behind", std::nullopt), A::kFree);
  EXPECT_EQ(lane_id_availability(workspace, "t232-2", lanes), A::kFree);
}

}  // namespace
}  // namespace varn::cli
