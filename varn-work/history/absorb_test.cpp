/*
 * Pins the exact text absorb_report_text prints for a finished absorb: the absorbed hunks with
 * their ancestors, the count of changes carried along, and the stays with their reasons. The
 * reports are written by hand, while the ancestors' names are looked up in a small graph.
 */
#include "varn-work/history/absorb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

using testing::cid;
using testing::vid;

TEST(AbsorbReportText, NamesEachAncestorAndSaysWhyTheRestStayed) {
  testing::HistoryGraph g;
  // One ancestor with a change id, one the graph holds without one, one it does not hold.
  const codec::Oid named = g.node(vid(0x12), {.change = cid(0x01)});
  // Without a change id the report falls back to the first eight hex digits of the version, and so
  // it does for an id the graph does not hold.
  const codec::Oid bare = g.node(vid(0xab), {});
  const codec::Oid unknown = vid(0xcd);
  // The flag decides what is counted: the report with both rewrites says 1 re-anchored change, and
  // the one with only received prints no such line.
  const Rewrite carried{cid(0x02), true, vid(0x20), vid(0x21)};
  const Rewrite received{cid(0x01), false, named, vid(0x13)};

  struct Case {
    const char* name;
    AbsorbReport report;
    std::string text;
  };
  // The escape byte in the second path must come out as the visible symbol U+241B, so that a file
  // name cannot drive the terminal.
  const std::vector<Case> cases = {
      {"absorbed into three ancestors, one change carried",
       {{{"a.txt", named}, {"a.txt", bare}, {"b\x1b[2J.txt", unknown}}, {}, {received, carried}},
       "absorbed 3 hunk(s) into their nearest ancestor:\n"
       "  a.txt -> klkkkkkk\n"
       "  a.txt -> ab000000\n"
       "  b\u241b[2J.txt -> cd000000\n"
       "  re-anchored 1 intervening change(s)\n"},
      {"absorbed with stays, nothing carried",
       {{{"a.txt", named}}, {{"s.txt", StayReason::kSealed}}, {received}},
       "absorbed 1 hunk(s) into their nearest ancestor:\n"
       "  a.txt -> klkkkkkk\n"
       "1 hunk(s) stayed in the working change:\n"
       "  s.txt — the owning ancestor is sealed to you — no key to read it\n"},
      {"nothing absorbed",
       {{}, {{"n.txt", StayReason::kNoAncestor}, {"s.txt", StayReason::kSealed}}, {}},
       "absorb: no hunk had a clear ancestor to fold into — the working change is unchanged\n"
       "2 hunk(s) stayed in the working change:\n"
       "  n.txt — no ancestor owns these lines (new file or novel lines)\n"
       "  s.txt — the owning ancestor is sealed to you — no key to read it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(absorb_report_text(c.report, g.handle.engine), c.text);
  }
}

}  // namespace
}  // namespace varn::work
