/*
 * Pins the exact text archive_report_text gives for hand-built tallies, so that paths missing for
 * different reasons stay apart in the report: burned, sealed, or left out by the pathspec. No
 * workspace or file is involved; the counts alone drive the wording.
 */
#include "varn-work/export/archive.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::work {
namespace {

TEST(ArchiveReport, ShortfallsAreReportedApart) {
  // The parameters follow the fields' n, S and M: written, kept by the pathspec, total. The rest
  // is fixed; the 3072 bytes print as 3.0 KiB in each expectation.
  const auto tally = [](std::vector<std::string> burned, std::uint64_t n, std::uint64_t s,
                        std::uint64_t m, std::vector<std::string> pathspec) {
    return ArchiveTally{.output = "out.tar",
                        .burned = std::move(burned),
                        .members = n,
                        .kept = s,
                        .total = m,
                        .version_hex8 = "0123abcd",
                        .size = 3072,
                        .identity = "alice",
                        .pathspec = std::move(pathspec)};
  };
  struct Case {
    std::string label;
    ArchiveTally tally;
    std::string want;
  };
  // The expected counts are differences. In the burned and sealed case, 4 kept less 1 written
  // gives 3 not readable, and taking off the 1 burned gives 2 sealed. With a pathspec, 9 in total
  // less 2 kept gives 7 left out, which the text does not mix with the unreadable ones.
  const Case cases[] = {
      {"everything readable", tally({}, 4, 4, 4, {}),
       "wrote out.tar: 4 path(s) at 0123abcd (3.0 KiB), as alice\n"},
      // A burned path is counted as not readable, but not as sealed.
      {"one burned", tally({"dir/gone.txt"}, 3, 4, 4, {}),
       "  dir/gone.txt                    ' burned (bytes destroyed — ADR 0038)\n"
       "wrote out.tar: 3 of 4 path(s) at 0123abcd (3.0 KiB), as alice; 1 not readable, so the "
       "archive is partial\n"},
      {"burned and sealed", tally({"gone"}, 1, 4, 4, {}),
       "  gone                            ' burned (bytes destroyed — ADR 0038)\n"
       "  (2 sealed path(s) omitted — not readable by alice; request a grant to access them)\n"
       "wrote out.tar: 1 of 4 path(s) at 0123abcd (3.0 KiB), as alice; 3 not readable, so the "
       "archive is partial\n"},
      {"pathspec, all readable", tally({}, 2, 2, 9, {"docs", "*.md"}),
       "wrote out.tar: 2 selected path(s) at 0123abcd (3.0 KiB), as alice; the pathspec docs, "
       "*.md left out 7 of the change's 9 path(s) — by request, not unreadable\n"},
      {"pathspec and sealed", tally({}, 1, 2, 9, {"docs"}),
       "  (1 sealed path(s) omitted — not readable by alice; request a grant to access them)\n"
       "wrote out.tar: 1 of 2 selected path(s) at 0123abcd (3.0 KiB), as alice; 1 not readable, "
       "so the archive is partial; the pathspec docs left out 7 of the change's 9 path(s) — by "
       "request, not unreadable\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_report_text(c.tally), c.want) << c.label;
}

}  // namespace
}  // namespace varn::work
