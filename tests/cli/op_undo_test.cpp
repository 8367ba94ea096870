// `varn op log`, `varn undo` and `varn op restore`, as a user runs them: the log's listing, the
// walk back and forth through recorded views with the working tree following, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// A repository with three operations: init, then `new` recording a.txt, then `new` recording
// b.txt.
struct OpRepo {
  Session s;
  OpRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
    s.write_file("b.txt", "b\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
  }
  std::vector<core::OpRecord> ops() const {
    return core::load_op_log(core::StoreLayout::primary(s.work() / ".varn")).value();
  }
  // The 8-digit head of operation n's view, as every listing writes it.
  std::string head(std::size_t n) const {
    const std::vector<codec::Oid> heads = core::op_heads(ops().at(n - 1));
    EXPECT_EQ(heads.size(), 1u);
    return heads.empty() ? "" : codec::hex_encode(heads[0].span().first(4));
  }
  bool on_disk(const char* path) const { return fs::exists(s.work() / path); }
};

TEST(OpLog, ListsNewestFirstWithHeadsAndBarriers) {
  OpRepo r;
  const std::string h2 = r.head(2);
  const std::string h3 = r.head(3);
  const std::string listing = "op 3    new         finalize " + h3 + "  heads {" + h3 + "}\n" +
                              "op 2    new         finalize " + h2 + "  heads {" + h2 + "}\n" +
                              "op 1    init        initialized repo\n";
  expect_ok(r.s.run({"op", "log"}), listing);
  expect_ok(r.s.run({"op"}), listing);

  r.s.write_file("junk", "j");
  ASSERT_EQ(r.s.run({"clean", "--force"}).status, 0);
  expect_ok(r.s.run({"op", "log"}), "op 4    clean       clean (1 path(s) removed)  heads {" + h3 +
                                        "}  ⚠ barrier\n" + listing);
}

TEST(OpLog, AnEmptyLogAndAnUnreadableOne) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  expect_ok(s.run({"op", "log"}), "op 1    init        initialized repo\n");
  fs::remove(s.work() / ".varn" / "ops");
  expect_ok(s.run({"op", "log"}), "no operations recorded yet\n");
  expect_refused(s.run({"undo"}), refusal("nothing to undo — no operations recorded yet"));
  expect_refused(s.run({"op", "restore", "1"}),
                 refusal("no operation 1 in the log (see `varn op log`)"));

  s.write_file(".varn/ops", std::string("\x63\x00", 2));
  const Result listed = s.run({"op", "log"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find("unsupported"), std::string::npos) << listed.err;
  const Result undone = s.run({"undo"});
  EXPECT_EQ(undone.status, 1);
  EXPECT_EQ(undone.err, listed.err);
}

TEST(Undo, WalksBackOneOperationAtATimeAndRestoreRedoes) {
  OpRepo r;
  const std::string h2 = r.head(2);
  const std::string h3 = r.head(3);
  // The step leaves "second" behind, and b.txt, which it recorded, with it.
  const std::string b_off_disk = "  took 1 captured edit of change " + h3 +
                                 " off disk:\n    b.txt\n  `varn op restore 3` brings it back\n";
  expect_ok(r.s.run({"undo"}), "undid op 3 (new) — now at op 2, head " + h2 +
                                   "\n  pruned 1 path off disk:\n    b.txt\n" + b_off_disk);
  EXPECT_FALSE(r.on_disk("b.txt"));
  EXPECT_EQ(r.s.read_file("a.txt"), "a\n");
  expect_ok(r.s.run({"undo"}), "undid op 2 (new) — now at op 1, head ∅\n");
  expect_refused(r.s.run({"undo"}), refusal("nothing to undo — already at the initial operation"));

  expect_ok(r.s.run({"op", "restore", "3"}), "restored to op 3 — now at op 3, head " + h3 + "\n");
  EXPECT_EQ(r.s.read_file("b.txt"), "b\n");
  // An undo after a restore steps back from the restored operation.
  expect_ok(r.s.run({"undo"}), "undid op 3 (new) — now at op 2, head " + h2 +
                                   "\n  pruned 1 path off disk:\n    b.txt\n" + b_off_disk);

  const std::vector<core::OpRecord> ops = r.ops();
  ASSERT_EQ(ops.size(), 7u);
  const struct {
    const char* kind;
    const char* description;
    std::uint32_t view_op;
  } expected[] = {{"undo", "undid op 3 (new)", 2},
                  {"undo", "undid op 2 (new)", 1},
                  {"restore", "restored to op 3", 3},
                  {"undo", "undid op 3 (new)", 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    const core::OpRecord& op = ops[3 + i];
    EXPECT_EQ(op.number, 4 + i);
    EXPECT_EQ(op.kind, expected[i].kind);
    EXPECT_EQ(op.description, expected[i].description);
    EXPECT_EQ(op.view_op, expected[i].view_op);
    EXPECT_FALSE(op.barrier);
    EXPECT_EQ(op.view, ops[expected[i].view_op - 1].view);
  }
}

TEST(Undo, ReportsTheWorkingChangeTheRestoredViewRecords) {
  OpRepo r;
  r.s.write_file("c.txt", "c\n");
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  const std::string wip = r.head(4);
  expect_ok(r.s.run({"undo"}), "undid op 4 (describe) — now at op 3, head " + r.head(3) +
                                   "\n  pruned 1 path off disk:\n    c.txt\n"
                                   "  took 1 captured edit of working change " +
                                   wip +
                                   " off disk:\n    c.txt\n"
                                   "  `varn op restore 4` brings it back\n");
  EXPECT_FALSE(r.on_disk("c.txt"));
  expect_ok(r.s.run({"op", "restore", "+4"}),
            "restored to op 4 — now at op 4, head " + wip + "\n  working change " + wip + "\n");
  EXPECT_EQ(r.s.read_file("c.txt"), "c\n");
}

// Edits captured into the working change and then taken off disk by a step live on only in the
// operation log: the step names them and the `op restore` that brings them back. A step that
// leaves them on disk says nothing of them.
TEST(Undo, AStepThatTakesCapturedEditsOffDiskSaysHowToBringThemBack) {
  struct Case {
    const char* name;
    std::vector<std::string> step;
    // What follows the describe of op 4 before the step.
    bool renamed_again;
    std::vector<std::string> off_disk;
    // Whether the `op restore` back takes b.txt off disk again.
    bool restore_prunes_b;
  };
  const std::vector<Case> cases = {
      {"undo", {"undo"}, false, {"a.txt", "b.txt", "c.txt"}, true},
      // Op 2 holds no b.txt either: its removal is no edit the disk lost.
      {"op restore back over it", {"op", "restore", "2"}, false, {"a.txt", "c.txt"}, false},
      {"undo of a rename that kept the tree", {"undo"}, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRepo r;
    r.s.write_file("a.txt", "a, edited\n");
    fs::remove(r.s.work() / "b.txt");
    r.s.write_file("c.txt", "c\n");
    ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
    std::uint32_t back_at = 4;
    if (c.renamed_again) {
      ASSERT_EQ(r.s.run({"describe", "-m", "wip, renamed"}).status, 0);
      back_at = 5;
    }
    const std::string working = r.head(back_at);
    const Result stepped = r.s.run(c.step);
    ASSERT_EQ(stepped.status, 0) << stepped.err;
    std::string said;
    if (!c.off_disk.empty()) {
      const bool one = c.off_disk.size() == 1;
      said = "  took " + std::to_string(c.off_disk.size()) + " captured edit" + (one ? "" : "s") +
             " of working change " + working + " off disk:\n";
      for (const std::string& path : c.off_disk) said += "    " + path + "\n";
      said += "  `varn op restore " + std::to_string(back_at) + "` brings " +
              (one ? "it" : "them") + " back\n";
    }
    EXPECT_TRUE(stepped.out.ends_with(said)) << stepped.out;
    if (c.off_disk.empty()) {
      EXPECT_EQ(stepped.out.find("captured edit"), std::string::npos) << stepped.out;
    }

    expect_ok(r.s.run({"op", "restore", std::to_string(back_at)}),
              "restored to op " + std::to_string(back_at) + " — now at op " +
                  std::to_string(back_at) + ", head " + working + "\n  working change " + working +
                  "\n" + (c.restore_prunes_b ? "  pruned 1 path off disk:\n    b.txt\n" : ""));
    EXPECT_EQ(r.s.read_file("a.txt"), "a, edited\n");
    EXPECT_FALSE(r.on_disk("b.txt"));
    EXPECT_EQ(r.s.read_file("c.txt"), "c\n");
  }
}

// Content a finalized change records is captured as surely as a working change's: a step that
// leaves that change behind and takes its content off disk, rewriting a file or removing it,
// names each path and the `op restore` that brings them back, whichever way it moves.
TEST(Undo, AStepThatTakesAFinalizedChangesContentOffDiskSaysHowToBringItBack) {
  OpRepo r;
  r.s.write_file("a.txt", "a\nb\n");
  r.s.write_file("n.txt", "n\n");
  ASSERT_EQ(r.s.run({"new", "-m", "third"}).status, 0);
  const std::string h3 = r.head(3);
  const std::string h4 = r.head(4);
  const struct {
    std::vector<std::string> step;
    std::string said;  // after the step's first line
    std::string a_txt;
    bool n_on_disk;
  } steps[] = {
      {{"undo"},
       "  pruned 1 path off disk:\n    n.txt\n  took 2 captured edits of change " + h4 +
           " off disk:\n    a.txt\n    n.txt\n  `varn op restore 4` brings them back\n",
       "a\n",
       false},
      // Forward again: the change left before is below what the view shows, and nothing is lost.
      {{"op", "restore", "4"}, "", "a\nb\n", true},
      // Op 5's view is op 3's: the step back to it leaves the restored change behind again, and
      // the way back names the operation whose view the step left.
      {{"op", "restore", "5"},
       "  pruned 1 path off disk:\n    n.txt\n  took 2 captured edits of change " + h4 +
           " off disk:\n    a.txt\n    n.txt\n  `varn op restore 4` brings them back\n",
       "a\n",
       false},
      {{"op", "restore", "2"},
       "  pruned 1 path off disk:\n    b.txt\n  took 1 captured edit of change " + h3 +
           " off disk:\n    b.txt\n  `varn op restore 5` brings it back\n",
       "a\n",
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step.back());
    const Result stepped = r.s.run(step.step);
    ASSERT_EQ(stepped.status, 0) << stepped.err;
    const std::size_t first = stepped.out.find('\n');
    ASSERT_NE(first, std::string::npos) << stepped.out;
    EXPECT_EQ(stepped.out.substr(first + 1), step.said) << stepped.out;
    EXPECT_EQ(r.s.read_file("a.txt"), step.a_txt);
    EXPECT_EQ(r.on_disk("n.txt"), step.n_on_disk);
  }
}

// Across a fork, a step leaves the line it moves off behind only down to where the two lines
// meet, whichever of them the store recorded first: what it names is what that line alone
// recorded.
TEST(Undo, AStepAcrossAForkNamesWhatTheLineItLeavesRecorded) {
  OpRepo r;
  // Op 4 goes back to op 2's view; ops 5 and 6 record a second line from there, over the first.
  ASSERT_EQ(r.s.run({"op", "restore", "2"}).status, 0);
  r.s.write_file("c.txt", "c\n");
  ASSERT_EQ(r.s.run({"new", "-m", "third"}).status, 0);
  r.s.write_file("d.txt", "d\n");
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  const std::string second = r.head(3);
  const std::string third = r.head(5);
  const std::string wip = r.head(6);
  const struct {
    std::vector<std::string> step;
    std::string said;  // after the step's first line
    std::vector<std::string> on_disk;
  } steps[] = {
      {{"op", "restore", "3"},
       "  pruned 2 paths off disk:\n    c.txt\n    d.txt\n" +
           ("  took 2 captured edits of working change " + wip) +
           " off disk:\n    c.txt\n    d.txt\n  `varn op restore 6` brings them back\n",
       {"a.txt", "b.txt"}},
      // Over to the line the store recorded later: the first line is left down to op 2's change.
      {{"op", "restore", "6"},
       "  working change " + wip + "\n  pruned 1 path off disk:\n    b.txt\n" +
           "  took 1 captured edit of change " + second +
           " off disk:\n    b.txt\n  `varn op restore 3` brings it back\n",
       {"a.txt", "c.txt", "d.txt"}},
      {{"undo"},
       "  pruned 1 path off disk:\n    d.txt\n  took 1 captured edit of working change " + wip +
           " off disk:\n    d.txt\n  `varn op restore 6` brings it back\n",
       {"a.txt", "c.txt"}},
      {{"op", "restore", "5"}, "", {"a.txt", "c.txt"}},
      {{"undo"},
       "  pruned 1 path off disk:\n    c.txt\n  took 1 captured edit of change " + third +
           " off disk:\n    c.txt\n  `varn op restore 5` brings it back\n",
       {"a.txt"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step.back());
    const Result stepped = r.s.run(step.step);
    ASSERT_EQ(stepped.status, 0) << stepped.err;
    const std::size_t first = stepped.out.find('\n');
    ASSERT_NE(first, std::string::npos) << stepped.out;
    EXPECT_EQ(stepped.out.substr(first + 1), step.said) << stepped.out;
    for (const char* path : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      EXPECT_EQ(r.on_disk(path), std::ranges::find(step.on_disk, path) != step.on_disk.end())
          << path;
    }
  }
}

TEST(Undo, RefusesOverUncapturedEditsUnlessForced) {
  OpRepo r;
  const std::size_t before = r.ops().size();
  r.s.write_file("a.txt", "edited\n");
  const std::string guard =
      "refusing to move the working tree: 1 path holds edits no change records, and "
      "re-materializing would destroy them\n  a.txt\ncapture them first (`varn describe -m "
      "\"<subject>\"`) and the move becomes reversible — `varn op restore` walks back to them. To "
      "discard them deliberately, re-run with --force.";
  expect_refused(r.s.run({"undo"}), refusal(guard));
  expect_refused(r.s.run({"op", "restore", "2"}), refusal(guard));
  EXPECT_EQ(r.s.read_file("a.txt"), "edited\n");
  EXPECT_EQ(r.ops().size(), before);

  // The forced edit was never captured, so only what "second" recorded is named.
  expect_ok(r.s.run({"undo", "--force"}),
            "undid op 3 (new) — now at op 2, head " + r.head(2) +
                "\n  pruned 1 path off disk:\n    b.txt\n  took 1 captured edit of change " +
                r.head(3) + " off disk:\n    b.txt\n  `varn op restore 3` brings it back\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "a\n");
}

// A file the user created after the move took the path off disk is recorded nowhere: bringing
// back the version that holds the path would overwrite it for good.
TEST(Undo, RefusesToOverwriteFilesOnlyTheDiskHoldsUnlessForced) {
  OpRepo r;
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  r.s.write_file("b.txt", "precious\n");
  const Result log_before = r.s.run({"op", "log"});
  ASSERT_EQ(log_before.status, 0);
  const std::vector<core::OpRecord> ops_before = r.ops();
  const std::string refused =
      "refusing to move the working tree: 1 path holds a file no change records, and "
      "re-materializing would overwrite it\n  b.txt\nmove it outside the repo and re-run. To "
      "discard it deliberately, re-run with --force.";
  expect_refused(r.s.run({"op", "restore", "3"}), refusal(refused));
  EXPECT_EQ(r.s.read_file("b.txt"), "precious\n");
  EXPECT_EQ(r.ops(), ops_before);
  expect_ok(r.s.run({"op", "log"}), log_before.out);

  expect_ok(r.s.run({"op", "restore", "3", "--force"}),
            "restored to op 3 — now at op 3, head " + r.head(3) + "\n");
  EXPECT_EQ(r.s.read_file("b.txt"), "b\n");

  // The same bytes the version records lose nothing.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  r.s.write_file("b.txt", "b\n");
  expect_ok(r.s.run({"op", "restore", "3"}),
            "restored to op 3 — now at op 3, head " + r.head(3) + "\n");
  EXPECT_EQ(r.s.read_file("b.txt"), "b\n");
}

TEST(Undo, RefusesOverFilesOnlyTheDiskHoldsWhereTheWorkingChangeRecordsThem) {
  OpRepo r;
  r.s.write_file("c.txt", "c\n");
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  r.s.write_file("c.txt", "mine\n");
  const std::size_t before = r.ops().size();
  expect_refused(r.s.run({"op", "restore", "4"}),
                 refusal("refusing to move the working tree: 1 path holds a file no change "
                         "records, and re-materializing would overwrite it\n  c.txt\nmove it "
                         "outside the repo and re-run. To discard it deliberately, re-run with "
                         "--force."));
  EXPECT_EQ(r.s.read_file("c.txt"), "mine\n");
  EXPECT_EQ(r.ops().size(), before);
}

TEST(Undo, NamesTenOverwrittenFilesAndCountsTheRest) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  std::string listed;
  for (int i = 10; i < 22; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    s.write_file(name, "recorded\n");
    if (i < 20) listed += "  " + name + "\n";
  }
  ASSERT_EQ(s.run({"new", "-m", "many"}).status, 0);
  ASSERT_EQ(s.run({"undo"}).status, 0);
  for (int i = 10; i < 22; ++i) s.write_file("f" + std::to_string(i) + ".txt", "mine\n");
  expect_refused(s.run({"op", "restore", "3"}),
                 refusal("refusing to move the working tree: 12 paths hold files no change "
                         "records, and re-materializing would overwrite them\n" +
                         listed +
                         "  … and 2 more\nmove them outside the repo and re-run. To discard them "
                         "deliberately, re-run with --force."));
  EXPECT_EQ(s.read_file("f21.txt"), "mine\n");
}

TEST(Undo, RefusesAcrossTheBarrierACleanLeaves) {
  OpRepo r;
  ASSERT_EQ(r.s.run({"clean", "--force"}).status, 0);
  const std::size_t before = r.ops().size();
  const std::string barrier =
      "refusing to undo across a barrier (op 4, clean (0 path(s) removed)).\n      this operation "
      "changed permission or key state that undo cannot retract.";
  expect_refused(r.s.run({"undo"}), refusal(barrier));
  expect_refused(r.s.run({"op", "restore", "2"}), refusal(barrier));
  EXPECT_EQ(r.ops().size(), before);
  EXPECT_TRUE(r.on_disk("b.txt"));
  // Restoring to the barrier's own view crosses nothing.
  expect_ok(r.s.run({"op", "restore", "4"}),
            "restored to op 4 — now at op 4, head " + r.head(3) + "\n");
}

// The step is logged before the working tree moves: when the move fails, running the step again
// would take another step, so the error says the step is done and how to bring the disk along.
TEST(Undo, AWorkingTreeMoveThatFailsAfterTheStepSaysTheStepStandsAndSurfaceFinishesIt) {
  const struct {
    std::vector<std::string> args;
    std::string done;
    std::string not_again;
  } cases[] = {
      {{"undo"},
       "undid op 3 (new)",
       "not `varn undo` again — that would step back one more operation"},
      {{"op", "restore", "2"},
       "restored to op 2",
       "not `varn op restore` again — that would log the same step a second time"},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    s.write_file("d/x.txt", "x\n");
    ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
    fs::remove_all(s.work() / "d");
    ASSERT_EQ(s.run({"new", "-m", "second"}).status, 0);
    // A file no change records, where op 2's view needs a directory.
    s.write_file("d", "mine\n");

    expect_refused(
        s.run(c.args),
        refusal(c.done +
                " — now at op 2, but the working tree was not moved there: cannot write d/x.txt: "
                "d stands in its way, and the tree being replaced does not record it — move it "
                "aside, then re-run\n  the step itself is done: the view is op 2's and the "
                "operation log records the step as op 4; only the disk lags behind it. Clear "
                "what the error names, then run `varn surface` to write the view's files (" +
                c.not_again + ")."));
    const std::vector<core::OpRecord> ops =
        core::load_op_log(core::StoreLayout::primary(s.work() / ".varn")).value();
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops.back().view_op, 2u);
    EXPECT_EQ(s.read_file("d"), "mine\n");

    fs::remove(s.work() / "d");
    const Result surfaced = s.run({"surface"});
    EXPECT_EQ(surfaced.status, 0) << surfaced.err;
    EXPECT_EQ(s.read_file("d/x.txt"), "x\n");
    // The step counted once: the next undo steps back from op 2.
    const Result next = s.run({"undo"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out.rfind("undid op 2 (new) — now at op 1,", 0), 0u) << next.out;
  }
}

// The change ids of the listing's rows of one kind ("*" a version, "~" the working change).
std::vector<std::string> undo_listed_changes(const Session& s, std::string_view mark) {
  const Result listed = s.run({"log", "--porcelain"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> changes;
  for (const std::string& line : text_lines(listed.out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() > 2 && fields[0] == mark) changes.push_back(fields[2]);
  }
  return changes;
}

// A view stepped back past a change's first recording holds that change's id as the next one,
// while the change's versions stay in the store: a change recorded there takes a fresh id instead
// of forging a second line of the old one.
TEST(Undo, AChangeRecordedAfterStepsBackNeverTakesAnIdTheStoreHolds) {
  OpRepo r;
  const std::vector<std::string> recorded = undo_listed_changes(r.s, "*");
  ASSERT_EQ(recorded.size(), 2u);

  // At op 2 the pending id is the one "second" carries, and no head of that view reaches it.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  r.s.write_file("c.txt", "c\n");
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  const std::vector<std::string> working = undo_listed_changes(r.s, "~");
  ASSERT_EQ(working.size(), 1u);
  EXPECT_NE(working[0], recorded[0]);
  EXPECT_NE(working[0], recorded[1]);

  // At op 1 the pending id is the one "first" carries.
  ASSERT_EQ(r.s.run({"op", "restore", "1", "--force"}).status, 0);
  r.s.write_file("c.txt", "c2\n");
  ASSERT_EQ(r.s.run({"new", "-m", "third"}).status, 0);
  std::vector<std::string> all = undo_listed_changes(r.s, "*");
  ASSERT_EQ(all.size(), 3u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  const Result json = r.s.run({"log", "--json"});
  EXPECT_EQ(json.out.find("\"divergent\":true"), std::string::npos) << json.out;
  const Result heads = r.s.run({"heads"});
  EXPECT_EQ(heads.out.rfind("1 head\n", 0), 0u) << heads.out;
}

TEST(OpVerb, RefusesMalformedWords) {
  OpRepo r;
  const std::size_t before = r.ops().size();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"op", "restore", "9"}, "no operation 9 in the log (see `varn op log`)"},
      {{"op", "restore", "0"}, "no operation 0 in the log (see `varn op log`)"},
      {{"op", "restore", "5x"}, "op restore expects an operation number, got '5x'"},
      {{"op", "restore", "4294967296"}, "op restore expects an operation number, got '4294967296'"},
      {{"op", "restore", "+"}, "op restore expects an operation number, got '+'"},
      {{"op", "restore"}, "usage: varn op restore <op-number> [--force]"},
      {{"op", "restore", "--force"}, "usage: varn op restore <op-number> [--force]"},
      // The command frame reads any word of two bytes or more that begins with "-" as a flag.
      {{"op", "restore", "-1"},
       "unknown flag '-1' — `varn op restore` accepts: --force\n\nrun `varn --help` for usage"},
      // An unknown flag is answered by the sub-command, as its other refusals are.
      {{"op", "restore", "1", "--bogus"},
       "unknown flag '--bogus' — `varn op restore` accepts: --force\n\nrun `varn --help` for "
       "usage"},
      {{"op", "log", "--force"},
       "unknown flag '--force' — `varn op log` takes no flags; `--force` belongs to `varn op "
       "restore`\n\nrun `varn --help` for usage"},
      // Words typed back cannot start a line of their own.
      {{"op", "restore", "1\nvarn: ok"},
       "op restore expects an operation number, got '1\u240avarn: ok'"},
      {{"op", "show"}, "unknown op subcommand 'show' — use `varn op log` or `varn op restore <n>`"},
  };
  for (const Case& c : cases) expect_refused(r.s.run(c.args), refusal(c.message));
  EXPECT_EQ(r.ops().size(), before);
  EXPECT_EQ(r.s.run({"op", "log", "--json"}).status, 1);
  EXPECT_EQ(r.s.run({"undo", "--porcelain"}).status, 1);
}

}  // namespace
}  // namespace varn::test
