/*
 * Fixes which paths a porcelain row may show and the exact text of each refit record in both
 * machine shapes. Reports are filled by hand with ids that differ in their first byte, then
 * rendered directly or, for a stopped refit, through `RefitReportOutcome`, whose exit status is
 * checked too.
 */
#include "varn-cli/verbs/render/refit_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::cli {
namespace {

// The last byte is set as well, so a hex text cut short would not match.
codec::Oid refit_report_id(std::uint8_t first) {
  codec::Oid id;
  id[0] = first;
  id[31] = 0xff;
  return id;
}

std::string refit_hex64(std::uint8_t first) {
  return codec::hex_encode(refit_report_id(first));
}

TEST(RefitReportCells, APathWithAControlCharacterCannotForgeARow) {
  // The rejected multi-byte cases are UTF-8 for line breaks outside ASCII: c2 85 is U+0085, e2 80
  // a8 is U+2028 and e2 80 a9 is U+2029. Being non-ASCII is not enough to be rejected, as the
  // accented c3 a9 passes, and so does a tab.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"src/a.txt", {"-", "src/a.txt"}},        {"tab\there", {"-", "tab\there"}},
      {"new\nline", {"unprintable", "-"}},      {"del\x7f", {"unprintable", "-"}},
      {"c1\xc2\x85", {"unprintable", "-"}},     {"ls\xe2\x80\xa8", {"unprintable", "-"}},
      {"ps\xe2\x80\xa9", {"unprintable", "-"}}, {"caf\xc3\xa9", {"-", "caf\xc3\xa9"}},
  };
  for (const auto& [path, cell] : cases) {
    // Names the path in a failure message, since the cases share one check.
    SCOPED_TRACE(path);
    EXPECT_EQ(machine_path_cell(path), cell);
  }
}

TEST(RefitReportRender, PorcelainAndJsonOfEachRecordKind) {
  codec::ChangeId change;
  change[0] = 0xab;
  RefitReport report;
  // The fields are change, carried flag, old id, new id. The two rewrites are opposites: the first
  // has a change and is not carried, the second is carried without a change, so both columns are
  // seen filled and as "-".
  report.reanchored = {Rewrite{change, false, refit_report_id(1), refit_report_id(2)},
                       Rewrite{std::nullopt, true, refit_report_id(3), refit_report_id(4)}};
  // The second name is withheld in porcelain, while JSON keeps it with the line feed escaped.
  report.conflicts = {"a.txt", "bad\nname"};
  report.absorbed = {AbsorbedHunk{"tab\tname", refit_report_id(5)}};
  // Rows follow the list's order and are not sorted by reason.
  report.stayed = {StayedHunk{"x", StayReason::kNoAncestor}, StayedHunk{"y", StayReason::kSealed}};
  report.text = "human words\n";

  const std::string change_hex = codec::hex_encode(change);
  EXPECT_EQ(render_refit_report(report, OutputMode::kHuman), "human words\n");
  EXPECT_EQ(render_refit_report(report, OutputMode::kPorcelain),
            "R\t" + refit_hex64(1) + "\t" + refit_hex64(2) + "\t" + change_hex + "\t-\n" +  //
                "R\t" + refit_hex64(3) + "\t" + refit_hex64(4) + "\t-\tcarried\n" +         //
                "C\t-\ta.txt\n" +                                                           //
                "C\tunprintable\t-\n" +                                                     //
                "A\t" + refit_hex64(5) + "\t-\ttab\tname\n" +                               //
                "S\tno-ancestor\t-\tx\n" +                                                  //
                "S\tsealed\t-\ty\n");
  EXPECT_EQ(render_refit_report(report, OutputMode::kJson),
            "{\"contract\":14,\"reanchored\":[{\"from\":\"" + refit_hex64(1) + "\",\"to\":\"" +
                refit_hex64(2) + "\",\"change\":\"" + change_hex +
                "\",\"carried\":false},{\"from\":\"" + refit_hex64(3) + "\",\"to\":\"" +
                refit_hex64(4) +
                "\",\"change\":null,\"carried\":true}],\"conflicts\":[\"a.txt\",\"bad\\nname\"],"
                "\"absorbed\":[{\"into\":\"" +
                refit_hex64(5) +
                "\",\"path\":\"tab\\tname\"}],\"stayed\":[{\"reason\":\"no-ancestor\",\"path\":"
                "\"x\"},{\"reason\":\"sealed\",\"path\":\"y\"}]}\n");
}

TEST(RefitReportRender, AnEmptyReportAndAStoppedFold) {
  // With nothing to report porcelain is empty, but JSON keeps its four arrays, so a reader finds
  // the same members each time.
  const RefitReport empty;
  EXPECT_EQ(render_refit_report(empty, OutputMode::kPorcelain), "");
  EXPECT_EQ(render_refit_report(empty, OutputMode::kJson),
            "{\"contract\":14,\"reanchored\":[],\"conflicts\":[],\"absorbed\":[],\"stayed\":[]}\n");

  // A stop is an answer, not a failure: it exits 0 with its conflict rows.
  RefitReport stopped;
  stopped.conflicts = {"a.txt"};
  const RefitReportOutcome outcome(stopped);
  EXPECT_EQ(outcome.exit_status(), 0);
  EXPECT_FALSE(outcome.note().has_value());
  EXPECT_FALSE(outcome.raw_bytes().has_value());
  EXPECT_EQ(outcome.render(OutputMode::kPorcelain), "C\t-\ta.txt\n");
}

}  // namespace
}  // namespace varn::cli
