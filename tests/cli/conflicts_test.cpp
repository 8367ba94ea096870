// `varn conflicts`: the open conflicts of the position in its three shapes, headed by the
// operation that stopped on them when one is recorded.

#include <gtest/gtest.h>

#include <string>

#include "tests/cli/conflict_fixture.hpp"
#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// The text ends in a newline, so putting it in front of a listing gives the exact output expected.
// No label stands between "squash" and "in progress", because the stop below is recorded with an
// empty one.
constexpr std::string_view kSquashStopLine =
    "squash in progress — once `varn conflicts` is empty, `varn squash --continue` CLOSES the "
    "stop without performing the squash — each resolution is signed as it is made and is all "
    "that lands — or `varn squash --abort` to back out\n";

TEST(Conflicts, ListsEachConflictsSidesInThreeShapes) {
  ConflictRepo r;
  r.write_conflicts(r.both());
  using R = ConflictRepo;
  // Only a.txt has a base, so only its block has a base line; for b.txt the line is left out, not
  // printed empty. Ids are shortened here and full in the machine shapes.
  const std::string listing =
      "conflict at a.txt\n  base:   " + R::hex8(r.base) + "\n  ours:   " + R::hex8(r.ours) +
      "\n  theirs: " + R::hex8(r.theirs) + "\nconflict at b.txt\n  ours:   " + R::hex8(r.b_ours) +
      "\n  theirs: " + R::hex8(r.b_theirs) + "\n";
  // A porcelain row is C, path, ours, theirs, separated by tabs. It carries no base, not even for
  // a.txt, which has one.
  const std::string rows = "C\ta.txt\t" + R::hex(r.ours) + "\t" + R::hex(r.theirs) +
                           "\nC\tb.txt\t" + R::hex(r.b_ours) + "\t" + R::hex(r.b_theirs) + "\n";
  // The JSON key "base" holds the ours id and "incoming" the theirs id. It is not r.base, which
  // the human listing prints under the same word and which appears nowhere in this shape.
  const std::string json =
      "{\"contract\":14,\"verdicts\":[{\"status\":\"C\",\"path\":\"a.txt\","
      "\"base\":\"" +
      R::hex(r.ours) + "\",\"incoming\":\"" + R::hex(r.theirs) +
      "\"},{\"status\":\"C\",\"path\":\"b.txt\",\"base\":\"" + R::hex(r.b_ours) +
      "\",\"incoming\":\"" + R::hex(r.b_theirs) + "\"}]}\n";
  expect_ok(r.s.run({"conflicts"}), listing);
  expect_ok(r.s.run({"conflicts", "--porcelain"}), rows);
  expect_ok(r.s.run({"conflicts", "--json"}), json);

  // A stop heads the human listing; the machine shapes keep to their rows.
  r.write_stop("squash", "", 2, std::nullopt);
  expect_ok(r.s.run({"conflicts"}), std::string(kSquashStopLine) + listing);
  expect_ok(r.s.run({"conflicts", "--porcelain"}), rows);
  // With both machine flags given, the JSON shape wins.
  expect_ok(r.s.run({"conflicts", "--json", "--porcelain"}), json);
}

TEST(Conflicts, NothingOpenSaysSoAndAStopStillShows) {
  ConflictRepo r;
  expect_ok(r.s.run({"conflicts"}), "no conflicts\n");
  expect_ok(r.s.run({"conflicts", "--porcelain"}), "");
  // JSON keeps its envelope around an empty array, while porcelain prints nothing at all.
  expect_ok(r.s.run({"conflicts", "--json"}), "{\"contract\":14,\"verdicts\":[]}\n");

  // A replaying stop names its label and the replay.
  r.write_stop("cherry-pick", "HEAD~1", 2, r.version);
  expect_ok(r.s.run({"conflicts"}),
            "cherry-pick HEAD~1 in progress — once `varn conflicts` is empty, `varn cherry-pick "
            "--continue` REPLAYS the cherry-pick, taking each resolution given at this stop as its "
            "path's answer and asking again about any path changed since — or `varn cherry-pick "
            "--abort` to back out\nno conflicts\n");
  // JSON gives no hint of the recorded stop, so its output equals that of a position without one.
  expect_ok(r.s.run({"conflicts", "--json"}), "{\"contract\":14,\"verdicts\":[]}\n");
}

TEST(Conflicts, AControlCharacterInAPathForgesNoLine) {
  ConflictRepo r;
  r.write_conflicts({{"x\ny", std::nullopt, r.ours, r.theirs}});
  const Result human = r.s.run({"conflicts"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out.find("conflict at x\ny"), std::string::npos);
  // Three lines are the heading, ours and theirs, since the record has no base. A raw newline in
  // the path would make four.
  EXPECT_EQ(text_lines(human.out).size(), 3u) << human.out;
  const Result rows = r.s.run({"conflicts", "--porcelain"});
  EXPECT_EQ(text_lines(rows.out).size(), 1u) << rows.out;
}

TEST(Conflicts, DamagedRecordsAreRefusedAndNoRepositoryIsNoRepository) {
  ConflictRepo r;
  // The length is passed because the literal contains a zero byte, where a plain string
  // constructor would stop.
  r.s.write_file(".varn/conflicts", std::string("\x0e\x00\x01", 3));
  const Result truncated = r.s.run({"conflicts"});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_EQ(truncated.out, "");
  EXPECT_NE(truncated.err.find("bundle truncated"), std::string::npos) << truncated.err;

  // An empty but well-formed conflict record replaces the damaged one, so the next refusal has to
  // come from the in-progress record.
  r.write_conflicts({});
  r.s.write_file(".varn/in-progress", std::string("\x0e\x00", 2));
  const Result stop = r.s.run({"conflicts"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("bundle truncated"), std::string::npos) << stop.err;

  const Result outside = r.s.run({"conflicts"}, {}, r.s.home());
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
}

}  // namespace
}  // namespace varn::test
