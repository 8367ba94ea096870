// A merging verb that stopped on conflicts, as a user meets it: the stop flags' refusals, the
// `--continue` that closes a stop, the `--abort` that puts the view and the working tree back,
// and the line `status` shows while a stop stands. No verb records a stop yet, so each session
// writes the position's `in-progress` and `conflicts` files by hand in their layouts.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Little-endian bytes of the position files, written the way their layouts list them.
struct StopFileBytes {
  std::string bytes{"\x0e\x00", 2};
  StopFileBytes& u8(std::uint8_t v) {
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  StopFileBytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  StopFileBytes& text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    bytes += t;
    return *this;
  }
  StopFileBytes& id(std::uint8_t fill) {
    bytes.append(32, static_cast<char>(fill));
    return *this;
  }
};

// An `in-progress` record: verb, detail, the operation to return to, and a target byte with the
// target's fill when it names one; both maps empty.
std::string stop_record(std::string_view verb, std::string_view detail, std::uint32_t op,
                        std::optional<std::uint8_t> target = std::nullopt) {
  StopFileBytes b;
  b.text(verb).text(detail).u32(op);
  if (target) {
    b.u8(1).id(*target);
  } else {
    b.u8(0);
  }
  return b.u32(0).u32(0).bytes;
}

// A `conflicts` file with one base-less conflict per path.
std::string stop_conflicts(const std::vector<std::string>& paths) {
  StopFileBytes b;
  b.u32(static_cast<std::uint32_t>(paths.size()));
  std::uint8_t fill = 1;
  for (const std::string& path : paths) {
    b.text(path).u8(0).id(fill).id(static_cast<std::uint8_t>(fill + 1));
    fill = static_cast<std::uint8_t>(fill + 2);
  }
  return b.bytes;
}

const std::string kSquashHint =
    "once `varn conflicts` is empty, `varn squash --continue` CLOSES the stop without performing "
    "the squash — each resolution is signed as it is made and is all that lands — or `varn "
    "squash --abort` to back out";

// A repository with three operations (init, describe, new recording a.txt).
struct StopRepo {
  Session s;
  StopRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"describe", "-m", "first"}).status, 0);
    EXPECT_EQ(s.run({"new"}).status, 0);
  }
  void stop(const std::string& record) const { s.write_file(".varn/in-progress", record); }
  bool stopped() const { return fs::exists(s.work() / ".varn" / "in-progress"); }
  std::vector<core::OpRecord> ops() const {
    return core::load_op_log(core::StoreLayout::primary(s.work() / ".varn")).value();
  }
  std::string head(std::size_t n) const {
    const std::vector<codec::Oid> heads = core::op_heads(ops().at(n - 1));
    EXPECT_EQ(heads.size(), 1u);
    return heads.empty() ? "" : codec::hex_encode(heads[0].span().first(4));
  }
};

TEST(StopFlags, RefusedBeforeAnyRepositoryIsOpened) {
  Session s;  // no repository here
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"merge", "--abort", "--continue"},
       "varn merge: --abort and --continue are opposites — pass one"},
      {{"cherry-pick", "x", "--continue", "--abort", "--force"},
       "varn cherry-pick: --abort and --continue are opposites — pass one"},
      {{"merge", "--continue", "--force"},
       "varn merge: --force says what to do about uncaptured edits an --abort would overwrite, so "
       "it means nothing on its own — pass it with --abort"},
      {{"apply-patch", "p.patch", "--force"},
       "varn apply-patch: --force says what to do about uncaptured edits an --abort would "
       "overwrite, so it means nothing on its own — pass it with --abort"},
      // `move` reads its own arguments before looking for a repository.
      {{"move", "--onto", "x"},
       "usage: varn move <selector> --onto <selector> [--branch]\n"
       "   or: varn move <selector> --before <selector>"},
      {{"squash", "--into"}, "--into was given without a value"},
      // The checks of `edit` and `abandon` come before the repository too.
      {{"edit"}, "usage: varn edit <change-id>"},
      {{"abandon"}, "usage: varn abandon <selector>"},
      {{"abandon", "--head", "--force"}, "usage: varn abandon --head <selector>"},
  };
  for (const auto& c : cases) {
    expect_refused(s.run(c.args), refusal(c.message));
  }

  // `--abort` needs no `<file>`, and does need a repository.
  const Result outside = s.run({"apply", "--abort"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_NE(outside.err.find("not a varn repo"), std::string::npos) << outside.err;
  EXPECT_EQ(s.run({"edit", "abc"}).err, outside.err);
  EXPECT_EQ(s.run({"abandon", "--head", "abc"}).err, outside.err);
  const Result json = s.run({"revert", "--continue", "--json"});
  EXPECT_NE(json.err.find("\"code\":\"no_repo\""), std::string::npos) << json.err;
}

TEST(StopFlags, TheVerbsOfARepositoryWithoutAStop) {
  StopRepo r;
  expect_refused(r.s.run({"apply", "--abort"}),
                 refusal("no operation is in progress — `varn apply --abort` and `--continue` "
                         "act on a apply that stopped on a conflict, and nothing has"));
  expect_refused(r.s.run({"move", "--continue"}),
                 refusal("no operation is in progress — `varn move --abort` and `--continue` "
                         "act on a move that stopped on a conflict, and nothing has"));
  expect_refused(r.s.run({"edit", "abc"}), refusal("no change id matching 'abc'"));
  expect_refused(r.s.run({"abandon", "--head", "abc0abc0abc0"}),
                 refusal("no live version matching 'abc0abc0abc0'"));
  expect_refused(r.s.run({"merge", "feature"}),
                 refusal("'feature' is not a valid selector — use @ (working change), HEAD, "
                         "HEAD~<n>, a version-id prefix (hex digits), or a change-id prefix "
                         "(letters k–z)"));
}

TEST(StopContinue, RefusesAnotherVerbsStopAndOpenConflicts) {
  StopRepo r;
  r.stop(stop_record("cherry-pick", "HEAD~1", 3, 0x42));
  expect_refused(
      r.s.run({"revert", "--continue"}),
      refusal("no revert is in progress — what stopped here is `cherry-pick HEAD~1`: once `varn "
              "conflicts` is empty, `varn cherry-pick --continue` REPLAYS the cherry-pick, taking "
              "each resolution given at this stop as its path's answer and asking again about any "
              "path changed since — or `varn cherry-pick --abort` to back out"));
  // With nothing left to resolve the record is replayed, and one naming a version this
  // repository does not hold is refused by name rather than closed as done.
  expect_refused(r.s.run({"cherry-pick", "--continue"}),
                 refusal("cannot continue `cherry-pick HEAD~1`: its record names version 42424242 "
                         "to replay, and this repository does not hold it — `varn cherry-pick "
                         "--abort` backs the operation out"));
  EXPECT_TRUE(r.stopped());

  r.stop(stop_record("squash", "", 3));
  r.s.write_file(".varn/conflicts", stop_conflicts({"src/a.txt"}));
  expect_refused(r.s.run({"squash", "--continue"}),
                 refusal("cannot continue `squash`: 1 path(s) still need resolution — `varn "
                         "conflicts` lists them, `varn resolve <path> <file>` settles each, and "
                         "`varn squash --abort` backs the whole operation out"));
  r.s.write_file(".varn/conflicts", stop_conflicts({"a", "b"}));
  r.stop(stop_record("merge", "feature", 3));
  EXPECT_NE(r.s.run({"merge", "--continue"}).err.find("`merge feature`: 2 path(s)"),
            std::string::npos);
  EXPECT_TRUE(r.stopped());

  // A record that names a version to replay under a verb that replays none is refused by name.
  fs::remove(r.s.work() / ".varn" / "conflicts");
  r.stop(stop_record("squash", "", 3, 0x42));
  expect_refused(r.s.run({"squash", "--continue"}),
                 refusal("cannot continue `squash`: its record names a version to replay, and "
                         "`squash` is not a verb that replays one — `varn squash --abort` backs "
                         "the operation out"));
  EXPECT_TRUE(r.stopped());
}

TEST(StopContinue, ClosesAStopWhoseConflictsAreAllResolved) {
  StopRepo r;
  r.stop(stop_record("squash", "", 3));
  expect_ok(r.s.run({"squash", "--continue"}),
            "continued squash — every conflict it recorded is resolved, so the operation is "
            "closed\n"
            "  each resolution was signed as it was made (`varn log`)\n"
            "  ⚠ the squash itself applied nothing — its stop is what the conflicts were recorded "
            "from, and the resolutions above are the only content that landed\n");
  EXPECT_FALSE(r.stopped());
  std::vector<core::OpRecord> ops = r.ops();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops.back().kind, "continue");
  EXPECT_EQ(ops.back().description, "continue squash");
  EXPECT_FALSE(ops.back().barrier);

  // An empty conflict record is no conflict; `merge` has no third line.
  r.s.write_file(".varn/conflicts", stop_conflicts({}));
  r.stop(stop_record("merge", "feature", 3));
  expect_ok(r.s.run({"merge", "--continue", "--json"}),
            "continued merge feature — every conflict it recorded is resolved, so the operation "
            "is closed\n"
            "  each resolution was signed as it was made (`varn log`)\n");
  EXPECT_FALSE(r.stopped());
  ops = r.ops();
  EXPECT_EQ(ops.back().description, "continue merge feature");

  // A record that ends right after its operation number (the short form) has no target.
  StopFileBytes short_form;
  short_form.text("apply-patch").text("fix.patch").u32(3);
  r.stop(short_form.bytes);
  const Result closed = r.s.run({"apply-patch", "--continue"});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_TRUE(closed.out.starts_with("continued apply-patch fix.patch — every conflict"));
  EXPECT_NE(closed.out.find("⚠ the apply-patch itself applied nothing"), std::string::npos);
  EXPECT_FALSE(r.stopped());
}

TEST(StopAbort, PutsTheViewAndTheTreeBackWhereTheVerbStarted) {
  StopRepo r;
  const std::string h3 = r.head(3);
  // What the stopped verb did after operation 3: a second change recording b.txt.
  r.s.write_file("b.txt", "b\n");
  ASSERT_EQ(r.s.run({"new", "-m", "second"}).status, 0);
  const std::string h4 = r.head(4);
  ASSERT_NE(h4, h3);
  r.s.write_file(".varn/conflicts", stop_conflicts({"b.txt"}));
  r.stop(stop_record("squash", "", 3));

  // Uncaptured edits refuse the restore and leave the stop standing.
  r.s.write_file("a.txt", "edited\n");
  const Result guarded = r.s.run({"squash", "--abort"});
  EXPECT_EQ(guarded.status, 1);
  EXPECT_NE(guarded.err.find("refusing to move the working tree"), std::string::npos)
      << guarded.err;
  EXPECT_TRUE(r.stopped());
  EXPECT_EQ(r.ops().size(), 4u);

  expect_ok(r.s.run({"squash", "--abort", "--force"}),
            "aborted squash — the view and the working tree are back where it started\n"
            "restored to op 3 — now at op 3, head " +
                h3 + "\n  pruned 1 path off disk:\n    b.txt\n  took 1 captured edit of change " +
                h4 + " off disk:\n    b.txt\n  `varn op restore 4` brings it back\n");
  EXPECT_FALSE(r.stopped());
  EXPECT_FALSE(fs::exists(r.s.work() / "b.txt"));
  EXPECT_EQ(r.s.read_file("a.txt"), "a\n");
  const std::vector<core::OpRecord> ops = r.ops();
  ASSERT_GE(ops.size(), 2u);
  const core::OpRecord& abort = ops.back();
  EXPECT_EQ(abort.kind, "abort");
  EXPECT_EQ(abort.description, "abort squash");
  EXPECT_FALSE(abort.barrier);
  EXPECT_EQ(abort.view, ops[2].view);
  // The conflict record went back with the view: a new stop closes at once.
  r.stop(stop_record("squash", "", 3));
  EXPECT_EQ(r.s.run({"squash", "--continue"}).status, 0);
  // Nothing stopped is left to act on.
  expect_refused(r.s.run({"squash", "--continue"}),
                 refusal("no operation is in progress — `varn squash --abort` and `--continue` "
                         "act on a squash that stopped on a conflict, and nothing has"));
}

TEST(StopAbort, RefusedWhenTheLogHeldNothingBeforeTheStop) {
  StopRepo r;
  r.stop(stop_record("move", "", 0));
  expect_refused(
      r.s.run({"move", "--abort"}),
      refusal("cannot abort `move`: this position's operation log holds nothing before it, so "
              "there is no recorded view to put back — the log is lane-owned and a lane's starts "
              "EMPTY (only `varn init` plants a floor op), so the first view-changing command run "
              "in a fresh lane has no predecessor to restore. Resolve what `varn conflicts` lists "
              "instead, and then `varn move --continue` CLOSES the stop without performing the "
              "move — each resolution is signed as it is made and is all that lands; `varn op "
              "log` shows what this position can restore to"));
  EXPECT_TRUE(r.stopped());
  r.stop(stop_record("revert", "abc", 0, 0x42));
  const Result revert = r.s.run({"revert", "--abort", "--force"});
  EXPECT_NE(revert.err.find("and then `varn revert --continue` REPLAYS the revert, taking"),
            std::string::npos)
      << revert.err;
}

TEST(StopRecord, ADamagedRecordIsRefusedWithItsKind) {
  StopRepo r;
  StopFileBytes tag_two;
  tag_two.text("merge").text("feature").u32(3).u8(2).u32(0).u32(0);
  r.stop(tag_two.bytes);
  // The refusal names the damaged file.
  const std::string tag = refusal("backend error: ./.varn/in-progress: in-progress target tag 2");
  for (const char* verb : {"merge", "apply"}) expect_refused(r.s.run({verb, "--continue"}), tag);
  expect_refused(r.s.run({"status"}), tag);
  const Result json = r.s.run({"merge", "--abort", "--json"});
  EXPECT_NE(json.err.find("\"code\":\"backend\""), std::string::npos) << json.err;
  const Result status_json = r.s.run({"status", "--json"});
  EXPECT_EQ(status_json.status, 1);
  EXPECT_NE(status_json.err.find("\"code\":\"backend\""), std::string::npos) << status_json.err;

  r.stop(std::string("\x0e\x00\x05\x00", 4));
  expect_refused(r.s.run({"merge", "--continue"}),
                 refusal("backend error: ./.varn/in-progress: bundle truncated"));
}

TEST(StopStatus, ShowsTheStoppedOperationInTheHumanShapeOnly) {
  StopRepo r;
  const Result before = r.s.run({"status"});
  const Result porcelain = r.s.run({"status", "--porcelain"});
  const Result json = r.s.run({"status", "--json"});
  ASSERT_EQ(before.status, 0) << before.err;

  r.stop(stop_record("squash", "", 3));
  expect_ok(r.s.run({"status"}), "squash in progress — " + kSquashHint + "\n" + before.out);
  expect_ok(r.s.run({"status", "--porcelain"}), porcelain.out);
  expect_ok(r.s.run({"status", "--json"}), json.out);

  r.stop(stop_record("merge", "feature", 3));
  expect_ok(r.s.run({"status"}),
            "merge feature in progress — once `varn conflicts` is empty, `varn merge "
            "--continue` closes the stop — or `varn merge --abort` to back out\n" +
                before.out);

  // A detail is whatever was typed: a control character in it never reaches the terminal raw.
  r.stop(stop_record("merge", "h\x1b[2J\nx", 3));
  const Result caged = r.s.run({"status"});
  EXPECT_EQ(caged.out.find('\x1b'), std::string::npos) << caged.out;
  EXPECT_TRUE(caged.out.starts_with("merge h")) << caged.out;
  EXPECT_NE(caged.out.find(" in progress — once"), std::string::npos) << caged.out;
  r.stop(stop_record("merge", "feature", 3));

  // Above a named working change and its rows too.
  r.s.write_file("c.txt", "c\n");
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  const Result wip = r.s.run({"status"});
  EXPECT_TRUE(wip.out.starts_with("merge feature in progress — once")) << wip.out;
  EXPECT_NE(wip.out.find("\nworking change "), std::string::npos) << wip.out;
}

}  // namespace
}  // namespace varn::test
