/*
 * Checks the machine shapes of a difference from end to end: fixture rows go through
 * build_diff_machine_row and disclosure_tally into a DiffReport, whose rendered text is compared
 * whole. One set of eight rows serves all three modes, so the porcelain and JSON expectations can
 * be read side by side. Further tests cover an empty report and the optional count writer.
 */
#include "varn-cli/verbs/render/diff_machine.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::cli {
namespace {

using namespace testing;
using codec::Visibility;

// Must match the address that the fixture rows carry, since no test here sets one.
const std::string kOid = "ab" + std::string(62, '1');

std::string report(const std::vector<DeltaRow>& rows, OutputMode mode) {
  std::vector<DiffMachineRow> machine;
  for (const auto& r : rows) machine.push_back(build_diff_machine_row(r));
  return DiffReport("human text\n", std::move(machine), disclosure_tally(rows)).render(mode);
}

// path, from_path and from_visibility are inserted as raw JSON, so the caller passes quoted text
// or null; cls, visibility and rung get their quotes here. flags and counts are ready-made runs of
// members.
std::string json_row(const std::string& cls, const std::string& path, const std::string& from_path,
                     const std::string& visibility, const std::string& from_visibility,
                     const std::string& flags, const std::string& rung, const std::string& counts) {
  return "{\"class\":\"" + cls + "\",\"path\":" + path + ",\"from_path\":" + from_path +
         ",\"oid\":\"" + kOid + "\",\"visibility\":\"" + visibility +
         "\",\"from_visibility\":" + from_visibility + "," + flags + ",\"rung\":\"" + rung + "\"," +
         counts + "}";
}

TEST(DiffMachine, RowsInBothShapes) {
  // The change has a path and holder names, and neither may show in the output: the path becomes
  // null and both visibilities read "restricted".
  DeltaRow sealed = rung_row("secret", UnreadableRung{UnreadableRung::Reason::kSealed});
  sealed.change.visibility = Visibility::restricted({"alice"});
  sealed.change.sealed = true;
  sealed.from_visibility = Visibility::restricted({"bob"});
  DeltaRow newline = rung_row("bad\nname", IdenticalRung{});
  DeltaRow tab = rung_row("tab\tname", BinaryRung{});
  // An empty path prints as an unflagged dash in porcelain but stays "" in JSON.
  DeltaRow empty_path = rung_row("", EmptyRung{true});
  empty_path.change.delta_class = DeltaClass::kAdded;
  // The rung's time and the policy's time differ, so a mix-up would show: 1700000000 must reach
  // reveal_at and 1800000000 the visibility label.
  DeltaRow embargoed =
      rung_row("news", UnreadableRung{UnreadableRung::Reason::kEmbargoed, 1700000000});
  embargoed.change.visibility = Visibility::embargoed(1800000000);
  // The two sides differ only in the final line feed, which yields no hunks and so
  // "no-line-change" with counts of 0.
  DeltaRow renamed = text_row("new", "a\n", "a");
  renamed.change.delta_class = DeltaClass::kRenamedModified;
  renamed.change.old_path = "old";
  renamed.change.published = true;
  renamed.from_visibility = Visibility::internal();
  DeltaRow holder_tab = rung_row("h", TooLargeRung{1, 2});
  // The tab in the holder name turns the visibility column into a dash in porcelain; JSON keeps
  // the name, escaped.
  holder_tab.change.visibility = Visibility::restricted({"ev\til"});

  // Replacing b with c and d makes two added lines and one deleted.
  const std::vector<DeltaRow> rows{text_row("src/a.rs", "a\nb\n", "a\nc\nd\n"),
                                   sealed,
                                   newline,
                                   tab,
                                   empty_path,
                                   embargoed,
                                   renamed,
                                   holder_tab};
  const std::string none = "\"sealed\":false,\"published\":false,\"modified\":false";
  const std::string no_counts = "\"reveal_at\":null,\"added\":null,\"deleted\":null";
  const std::string zero_counts = "\"reveal_at\":null,\"added\":0,\"deleted\":0";

  // The closing tally is not a row count: these eight rows give 1 clear and 2 unreadable.
  EXPECT_EQ(report(rows, OutputMode::kPorcelain),
            "M\t" + kOid + "\tinternal\tlines\t2\t1\t-\tsrc/a.rs\n" + "M\t" + kOid +
                "\trestricted\tsealed\t-\t-\tsealed\t-\n" + "M\t" + kOid +
                "\tinternal\tidentical\t0\t0\tunprintable\t-\n" + "M\t" + kOid +
                "\tinternal\tbinary\t-\t-\t-\ttab\tname\n" + "+\t" + kOid +
                "\tinternal\tempty\t0\t0\t-\t-\n" + "M\t" + kOid +
                "\tembargoed@1800000000\tembargoed\t-\t-\t-\tnews\n" + "R\t" + kOid +
                "\tpublished\tno-line-change\t0\t0\tpublished,modified\tnew\n" + "M\t" + kOid +
                "\t-\ttoo-large\t-\t-\t-\th\n" + "%\t1\t0\t0\t2\n");

  EXPECT_EQ(
      report(rows, OutputMode::kJson),
      "{\"contract\":14,\"rows\":[" +
          json_row("M", "\"src/a.rs\"", "null", "internal", "null", none, "lines",
                   "\"reveal_at\":null,\"added\":2,\"deleted\":1") +
          "," +
          json_row("M", "null", "null", "restricted", "\"restricted\"",
                   "\"sealed\":true,\"published\":false,\"modified\":false", "sealed", no_counts) +
          "," +
          json_row("M", "\"bad\\nname\"", "null", "internal", "null", none, "identical",
                   zero_counts) +
          "," +
          json_row("M", "\"tab\\tname\"", "null", "internal", "null", none, "binary", no_counts) +
          "," + json_row("+", "\"\"", "null", "internal", "null", none, "empty", zero_counts) +
          "," +
          json_row("M", "\"news\"", "null", "embargoed@1800000000", "null", none, "embargoed",
                   "\"reveal_at\":1700000000,\"added\":null,\"deleted\":null") +
          "," +
          json_row("R", "\"new\"", "\"old\"", "published", "\"internal\"",
                   "\"sealed\":false,\"published\":true,\"modified\":true", "no-line-change",
                   zero_counts) +
          "," +
          json_row("M", "\"h\"", "null", "restricted=ev\\til", "null", none, "too-large",
                   no_counts) +
          "],\"disclosure\":{\"clear\":1,\"restricted\":0,\"embargoed\":0,\"unreadable\":2}}\n");

  EXPECT_EQ(report(rows, OutputMode::kHuman), "human text\n");
}

TEST(DiffMachine, NoRows) {
  // With no rows the tally still appears, all zeros.
  EXPECT_EQ(report({}, OutputMode::kPorcelain), "%\t0\t0\t0\t0\n");
  EXPECT_EQ(report({}, OutputMode::kJson),
            "{\"contract\":14,\"rows\":[],\"disclosure\":{\"clear\":0,\"restricted\":0,"
            "\"embargoed\":0,\"unreadable\":0}}\n");
}

TEST(DiffMachine, OptionalCount) {
  std::string out;
  write_optional_count(true, 0, out);
  out += ',';
  // The 7 must not appear, because an absent value is written as null whatever number comes with
  // it.
  write_optional_count(false, 7, out);
  EXPECT_EQ(out, "0,null");
}

}  // namespace
}  // namespace varn::cli
