/*
 * Pins the exact porcelain and JSON text of the buoy, lane, status, tree and verdict records. Each
 * test builds a record by hand and passes it to `shapes`, which wraps it in a `RecordOutcome` and
 * renders it in the three modes, so the overload picked for the record's type is exercised as
 * well. Expected ids are built with `hex_of` from the same fixture bytes as the records. Moving a
 * column, changing a row letter or reordering JSON members breaks these comparisons.
 */
#include "varn-cli/verbs/render/records.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::cli {
namespace {

using namespace testing;
using codec::Visibility;

// Used for keys as well as object ids: the expected texts rely on `key(n)` and `oid(n)` printing
// the same hex for the same first byte.
std::string hex_of(std::uint8_t first, std::uint8_t fill = 0) {
  return codec::hex_encode(oid(first, fill).span());
}

// `shapes` fills this by position, so the member order must match its return list: human,
// porcelain, JSON.
struct Shapes {
  std::string human, porcelain, json;
};

// Takes the record by value and moves that copy into the outcome, so a caller can render a record,
// alter it and render it again. Each call also checks the outcome's defaults: status 0 when none
// is given, no note and no raw bytes.
template <class Record>
Shapes shapes(Record record) {
  const RecordOutcome<Record> outcome("human\n", std::move(record));
  EXPECT_EQ(outcome.exit_status(), 0);
  EXPECT_FALSE(outcome.note().has_value());
  EXPECT_FALSE(outcome.raw_bytes().has_value());
  return {outcome.render(OutputMode::kHuman), outcome.render(OutputMode::kPorcelain),
          outcome.render(OutputMode::kJson)};
}

TEST(BuoyRecord, ThreeForms) {
  const Shapes none = shapes(BuoyAnswer{"stable", BuoyNone{}});
  EXPECT_EQ(none.human, "human\n");
  // An unresolved role gives no rows at all, so porcelain shows it by empty output and JSON by the
  // status word.
  EXPECT_EQ(none.porcelain, "");
  EXPECT_EQ(none.json, "{\"contract\":14,\"role\":\"stable\",\"status\":\"none\"}\n");

  // The attester reaches JSON only; the B row holds just the buoy and the role.
  const Shapes plain = shapes(BuoyAnswer{"release", BuoyResolved{oid(0xb0), {key(0xa0)}, {}}});
  EXPECT_EQ(plain.porcelain, "B\t" + hex_of(0xb0) + "\trelease\n");
  EXPECT_EQ(plain.json,
            "{\"contract\":14,\"role\":\"release\",\"status\":\"resolved\",\"buoy\":\"" +
                hex_of(0xb0) + "\",\"attesters\":[\"" + hex_of(0xa0) +
                "\"],\"retired\":false,\"retirements\":[]}\n");

  // Each retirement becomes an R row below the B row, repeating the buoy and role. An empty reason
  // is "-" in porcelain but stays an empty string in JSON, and `retired` turns true once the list
  // has an entry.
  const Shapes retired = shapes(
      BuoyAnswer{"release", BuoyResolved{oid(0xb0), {}, {{"", key(1)}, {"moved on", key(2)}}}});
  EXPECT_EQ(retired.porcelain, "B\t" + hex_of(0xb0) + "\trelease\n" + "R\t" + hex_of(0xb0) +
                                   "\trelease\t" + hex_of(1) + "\t-\n" + "R\t" + hex_of(0xb0) +
                                   "\trelease\t" + hex_of(2) + "\tmoved on\n");
  EXPECT_EQ(retired.json,
            "{\"contract\":14,\"role\":\"release\",\"status\":\"resolved\",\"buoy\":\"" +
                hex_of(0xb0) + "\",\"attesters\":[],\"retired\":true,\"retirements\":[" +
                "{\"attester\":\"" + hex_of(1) + "\",\"reason\":\"\"}," + "{\"attester\":\"" +
                hex_of(2) + "\",\"reason\":\"moved on\"}]}\n");

  // A candidate's R rows come before the next candidate's A row, here A c1, R c1, A c2. `retired`
  // is worked out for each candidate: true for the first, false for the second, which has no
  // retirements.
  const Shapes ambiguous = shapes(BuoyAnswer{
      "rc", BuoyAmbiguous{{{oid(0xc1), {key(1)}, {{"why", key(3)}}}, {oid(0xc2), {}, {}}}}});
  EXPECT_EQ(ambiguous.porcelain, "A\t" + hex_of(0xc1) + "\trc\n" + "R\t" + hex_of(0xc1) + "\trc\t" +
                                     hex_of(3) + "\twhy\n" + "A\t" + hex_of(0xc2) + "\trc\n");
  // The second literal is wrapped in `std::string` because C++ cannot add two string literals with
  // `+`.
  EXPECT_EQ(ambiguous.json,
            "{\"contract\":14,\"role\":\"rc\",\"status\":\"ambiguous\",\"candidates\":[" +
                std::string("{\"change\":\"") + hex_of(0xc1) + "\",\"attesters\":[\"" + hex_of(1) +
                "\"],\"retired\":true,\"retirements\":[{\"attester\":\"" + hex_of(3) +
                "\",\"reason\":\"why\"}]}," + "{\"change\":\"" + hex_of(0xc2) +
                "\",\"attesters\":[],\"retired\":false,\"retirements\":[]}]}\n");
}

TEST(LaneRecord, AbsentValuesAndFlags) {
  // Filled by position: after the heartbeat age of 42 come landed, stale and unsealed. Reordering
  // the struct's booleans would still compile and silently change what this row tests.
  LaneStatusRow bare{"lane1",
                     std::nullopt,
                     "/work/lanes/one",
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     Dirtiness::kUnknown,
                     42,
                     false,
                     false,
                     false};
  // Two flags are set, so the last column joins them as "landed,unsealed"; with no flag it is "-".
  // The heartbeat age of 0 is a real value and prints as "0".
  LaneStatusRow full{
      "lane2", "feature", "/work/lanes/two", oid(0x7e), "kkkk", 17, Dirtiness::kDirty, 0, true,
      false,   true};
  // With this row the three dirtiness values are covered: unknown, dirty and clean give "-",
  // "dirty" and "clean" in porcelain, and null, true and false in JSON.
  LaneStatusRow clean = bare;
  clean.dirty = Dirtiness::kClean;
  clean.stale = true;
  const Shapes s = shapes(std::vector<LaneStatusRow>{bare, full, clean});
  EXPECT_EQ(s.porcelain,
            "L\tlane1\t-\t/work/lanes/one\t-\t-\t-\t-\t42\t-\n"
            "L\tlane2\tfeature\t/work/lanes/two\t" +
                hex_of(0x7e) + "\tkkkk\t17\tdirty\t0\tlanded,unsealed\n" +
                "L\tlane1\t-\t/work/lanes/one\t-\t-\t-\tclean\t42\tstale\n");
  EXPECT_EQ(s.json,
            "{\"contract\":14,\"lanes\":["
            "{\"id\":\"lane1\",\"name\":null,\"path\":\"/work/lanes/one\",\"tip\":null,"
            "\"change\":null,\"pr\":null,\"dirty\":null,\"heartbeat_age\":42,\"landed\":false,"
            "\"stale\":false,\"unsealed\":false},"
            "{\"id\":\"lane2\",\"name\":\"feature\",\"path\":\"/work/lanes/two\",\"tip\":\"" +
                hex_of(0x7e) +
                "\",\"change\":\"kkkk\",\"pr\":17,\"dirty\":true,\"heartbeat_age\":0,"
                "\"landed\":true,\"stale\":false,\"unsealed\":true},"
                "{\"id\":\"lane1\",\"name\":null,\"path\":\"/work/lanes/one\",\"tip\":null,"
                "\"change\":null,\"pr\":null,\"dirty\":false,\"heartbeat_age\":42,"
                "\"landed\":false,\"stale\":true,\"unsealed\":false}]}\n");
  // An empty list has no rows, yet JSON still is a full document with an empty array.
  const Shapes empty = shapes(std::vector<LaneStatusRow>{});
  EXPECT_EQ(empty.porcelain, "");
  EXPECT_EQ(empty.json, "{\"contract\":14,\"lanes\":[]}\n");
}

TEST(StatusRecord, ChangeIdAsHexWorkingRowsAndRemote) {
  // The @ row is written even when nothing is known, with "-" for the change and the version; an
  // absent remote adds no R row but is null in JSON.
  const Shapes bare = shapes(StatusAnswer{});
  EXPECT_EQ(bare.porcelain, "@\t-\t-\n");
  EXPECT_EQ(bare.json,
            "{\"contract\":14,\"change\":null,\"version\":null,\"working\":[],\"remote\":null}\n");

  StatusAnswer s;
  s.change = change_id(0x1f, 0x01);
  s.version = oid(0x2e);
  // `published` takes precedence over the visibility: the second row is internal, yet both shapes
  // print "published".
  s.working = {{"src/a.rs", Visibility::restricted({"alice", "bob"}), false},
               {"www/index.html", Visibility::internal(), true}};
  // The `why` text appears in JSON only; the R row ends after the three counts, each "-" while
  // unknown.
  s.remote = RemoteProbe{"origin",     RemoteProbe::State::kOffline,   std::nullopt, std::nullopt,
                         std::nullopt, "could not reach relay.example"};
  // The expected change id is 16 bytes, one 1f followed by fifteen 01, so 32 hex digits.
  std::string change_hex = "1f";
  for (int i = 0; i < 15; ++i) change_hex += "01";
  const Shapes full = shapes(s);
  EXPECT_EQ(full.porcelain, "@\t" + change_hex + "\t" + hex_of(0x2e) + "\n" +
                                "~\tsrc/a.rs\trestricted=alice,bob\n" +
                                "~\twww/index.html\tpublished\n" + "R\torigin\toffline\t-\t-\t-\n");
  EXPECT_EQ(full.json, "{\"contract\":14,\"change\":\"" + change_hex + "\",\"version\":\"" +
                           hex_of(0x2e) +
                           "\",\"working\":[{\"path\":\"src/a.rs\",\"visibility\":\"restricted="
                           "alice,bob\"},{\"path\":\"www/index.html\",\"visibility\":"
                           "\"published\"}],\"remote\":{\"name\":\"origin\",\"state\":\"offline\","
                           "\"unpushed\":null,\"unpulled\":null,\"unheld_heads\":null,\"why\":"
                           "\"could not reach relay.example\"}}\n");

  // The different counts 3, 0 and 1 fix the column order as unpushed, unpulled, unheld heads, and
  // show that a known zero prints as "0", not "-".
  s.working.clear();
  s.remote = RemoteProbe{"o", RemoteProbe::State::kDeclared, 3, 0, 1, ""};
  EXPECT_EQ(shapes(s).porcelain,
            "@\t" + change_hex + "\t" + hex_of(0x2e) + "\nR\to\tdeclared\t3\t0\t1\n");
}

// The same `TreeRow` type starts with S here and with ~ inside a status answer, so the row letter
// depends on the record around it.
TEST(TreeRecord, Rows) {
  const Shapes s = shapes(std::vector<TreeRow>{{"a", Visibility::embargoed(7), false},
                                               {"b", Visibility::internal(), false}});
  EXPECT_EQ(s.porcelain, "S\ta\tembargoed@7\nS\tb\tinternal\n");
  EXPECT_EQ(s.json,
            "{\"contract\":14,\"tree\":[{\"path\":\"a\",\"visibility\":\"embargoed@7\"},"
            "{\"path\":\"b\",\"visibility\":\"internal\"}]}\n");
}

TEST(VerdictRecord, OnlyConflictsCarryAddresses) {
  const std::vector<PathVerdict> verdicts{
      {"same", PathOutcome::kConverged, oid(1), oid(2)},  // addresses ignored: not a conflict
      {"m", PathOutcome::kMerged, std::nullopt, std::nullopt},
      {"r", PathOutcome::kRelayed, std::nullopt, std::nullopt},
      {"c", PathOutcome::kConflict, oid(0xba), oid(0x1c)},
  };
  const Shapes s = shapes(verdicts);
  // The kind alone decides whether addresses are shown: `same` holds two, yet prints "-" twice and
  // gives null twice in JSON. JSON's `status` reuses the porcelain row letter.
  EXPECT_EQ(s.porcelain, "=\tsame\t-\t-\nM\tm\t-\t-\nR\tr\t-\t-\nC\tc\t" + hex_of(0xba) + "\t" +
                             hex_of(0x1c) + "\n");
  EXPECT_EQ(s.json,
            "{\"contract\":14,\"verdicts\":["
            "{\"status\":\"=\",\"path\":\"same\",\"base\":null,\"incoming\":null},"
            "{\"status\":\"M\",\"path\":\"m\",\"base\":null,\"incoming\":null},"
            "{\"status\":\"R\",\"path\":\"r\",\"base\":null,\"incoming\":null},"
            "{\"status\":\"C\",\"path\":\"c\",\"base\":\"" +
                hex_of(0xba) + "\",\"incoming\":\"" + hex_of(0x1c) + "\"}]}\n");
  const Shapes empty = shapes(std::vector<PathVerdict>{});
  EXPECT_EQ(empty.porcelain, "");
  EXPECT_EQ(empty.json, "{\"contract\":14,\"verdicts\":[]}\n");
}

// A name holding a tab or a line break would split a porcelain row; it is written as "-", while
// JSON carries it whole, escaped.
TEST(PorcelainRecords, NamesNeverForgeRowsOrFields) {
  // Written raw, the second path would add a line of its own reading C, tab, forged. With "-" in
  // its place each verdict stays one row of four columns.
  const Shapes verdicts = shapes(
      std::vector<PathVerdict>{{"a\tb", PathOutcome::kMerged, std::nullopt, std::nullopt},
                               {"x\nC\tforged", PathOutcome::kMerged, std::nullopt, std::nullopt}});
  EXPECT_EQ(verdicts.porcelain, "M\t-\t-\t-\nM\t-\t-\t-\n");
  EXPECT_NE(verdicts.json.find("\"path\":\"x\\nC\\tforged\""), std::string::npos);

  // The visibility column is guarded too, since it holds audience names. One bad name replaces
  // that whole column while the path "ok" beside it stays; in the second row an escape byte
  // replaces only the path.
  const Shapes tree =
      shapes(std::vector<TreeRow>{{"ok", Visibility::restricted({"eve\n~\tfake"}), false},
                                  {"p\x1b", Visibility::internal(), false}});
  EXPECT_EQ(tree.porcelain, "S\tok\t-\nS\t-\tinternal\n");

  // The role is repeated in the B and R rows, so it has to be replaced in both; the tab in the
  // reason is caught in its own column.
  const Shapes buoy = shapes(BuoyAnswer{"r\nB", BuoyResolved{oid(1), {}, {{"a\tb", key(2)}}}});
  EXPECT_EQ(buoy.porcelain,
            "B\t" + hex_of(1) + "\t-\nR\t" + hex_of(1) + "\t-\t" + hex_of(2) + "\t-\n");

  // U+2028 is a line separator outside ASCII and still turns the path into "-". The tip and PR are
  // "-" because they are absent, so porcelain cannot tell a missing value from a replaced one.
  LaneStatusRow lane{
      "id\n", "na\tme", "/p\u2028q", std::nullopt, "c\r", std::nullopt, Dirtiness::kUnknown,
      1,      false,    false,       false};
  EXPECT_EQ(shapes(std::vector<LaneStatusRow>{lane}).porcelain, "L\t-\t-\t-\t-\t-\t-\t-\t1\t-\n");

  // The line feed in `why` cannot split the R row, which has no column for it; only the remote's
  // name is replaced.
  StatusAnswer s;
  s.remote = RemoteProbe{
      "ori\tgin", RemoteProbe::State::kUnusable, std::nullopt, std::nullopt, std::nullopt, "why\n"};
  EXPECT_EQ(shapes(s).porcelain, "@\t-\t-\nR\t-\tunusable\t-\t-\t-\n");
}

// The last value is the largest 64-bit unsigned number, which a detour through a signed type would
// print as negative.
TEST(PorcelainRecords, OptCountOrDash) {
  EXPECT_EQ(opt_count_or_dash(std::nullopt), "-");
  EXPECT_EQ(opt_count_or_dash(0), "0");
  EXPECT_EQ(opt_count_or_dash(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
}  // namespace varn::cli
