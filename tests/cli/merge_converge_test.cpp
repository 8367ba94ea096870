// `varn merge <head>` and `varn converge` after a `fetch` from a relay that `varn serve` runs on
// 127.0.0.1 left two heads in bob's position: the report and rows in each shape, the operation
// each records, the head refusals, a conflicting head's stop, and a converge deferred by a
// working change, then run, then with nothing left to do.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/merge/in_progress.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// alice's head adds c.txt and carries a.txt as both sides have it.
constexpr std::string_view kRows =
    "  a.txt                    converged\n"
    "  c.txt                    converged\n";
constexpr std::string_view kUndoLine =
    "  `varn undo` steps back before the merge (see `varn op log`)\n";

// alice/ and bob/ with one relay as `origin`, and what the cases read back from bob.
struct Peers : RelayPeers {
  // The 64 hex digits of alice's finalized version with the subject.
  std::string alice_version(std::string_view subject) const {
    for (const std::string& line : text_lines(alice({"log", "--porcelain"}).out)) {
      const std::vector<std::string> fields = tab_fields(line);
      if (fields.size() > 3 && fields[0] == "*" && fields.back() == subject) return fields[1];
    }
    ADD_FAILURE() << "alice has no version '" << subject << "'";
    return std::string(64, '0');
  }
  std::string bob_ops() const { return bob({"op", "log"}).out; }
  bool bob_stopped() const { return fs::exists(s.work() / "bob" / ".varn" / "in-progress"); }
};

// bob holds alice's "base" (a.txt) and has signed a change of his own over it; then alice pushes
// one more and bob fetches it: two heads stand.
struct TwoHeads : Peers {
  // bob's change writes `bob_file`, alice's next one `alice_file` (the same path conflicts).
  TwoHeads(std::string_view bob_file, std::string_view alice_file) {
    alice_pushes("a.txt", "one\n", "base");
    EXPECT_EQ(bob({"pull"}).status, 0);
    s.write_file(fs::path("bob") / bob_file, "bob's\n");
    const Result signed_change = bob({"new", "-m", "bob's"});
    EXPECT_EQ(signed_change.status, 0) << signed_change.err;
    alice_pushes(alice_file, "alice's\n", "next");
    const Result fetched = bob({"fetch"});
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_NE(fetched.out.find("integrating: 2 head(s) stand"), std::string::npos) << fetched.out;
  }
};

std::string merged_report(const std::string& head, std::string_view rows) {
  return "merging head " + head + " into this line as bob:\n" + std::string(rows) + "merged head " +
         head + "; every other head is untouched (`varn heads`)\n" + std::string(kUndoLine);
}

TEST(Merge, FoldsTheNamedHeadAndCanBeUndone) {
  TwoHeads h("b.txt", "c.txt");
  const std::string next = h.alice_version("next").substr(0, 8);
  expect_ok(h.bob({"merge", next}), merged_report(next, kRows));
  EXPECT_EQ(h.s.read_file("bob/c.txt"), "alice's\n");
  EXPECT_EQ(h.s.read_file("bob/b.txt"), "bob's\n");
  EXPECT_NE(h.bob_ops().find("merge head " + next + " (2 path(s))"), std::string::npos)
      << h.bob_ops();
  EXPECT_FALSE(h.bob_stopped());

  // The head is folded now, so naming it again is refused; the line's own head has nothing to
  // merge.
  expect_refused(h.bob({"merge", next}),
                 refusal("version " + next +
                         " is not a live head of this position — `varn heads` lists the heads "
                         "`varn merge` can fold, and `varn converge` folds all of them"));
  // The merge version is signed under its own description, and HEAD names it.
  std::string line;
  for (const std::string& row : text_lines(h.bob({"log", "--porcelain"}).out)) {
    const std::vector<std::string> fields = tab_fields(row);
    if (fields.size() > 3 && fields[0] == "*" &&
        fields.back() == "merge head " + next + " into 'main'") {
      line = fields[1].substr(0, 8);
    }
  }
  ASSERT_EQ(line.size(), 8u);
  expect_ok(h.bob({"merge", "HEAD"}), "already on head " + line + " — nothing to merge\n");
  expect_ok(h.bob({"converge"}), "already on one line — nothing to converge\n");

  const Result undone = h.bob({"undo"});
  ASSERT_EQ(undone.status, 0) << undone.err;
  EXPECT_FALSE(fs::exists(h.s.work() / "bob" / "c.txt"));
  expect_ok(h.bob({"merge", next}), merged_report(next, kRows));
}

// A file this identity may not read never reaches its disk: that is no merge left half done, so
// naming the merged head again is refused like any version that is no head, and records nothing.
TEST(Merge, AHeadMergedOverAFileThisIdentityCannotReadIsNoHeadAnyMore) {
  Peers p;
  p.s.write_file("alice/.varnattributes", "s.txt restricted=alice\n");
  p.s.write_file("alice/s.txt", "alice's secret\n");
  p.alice_pushes("a.txt", "one\n", "base");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  ASSERT_FALSE(fs::exists(p.s.work() / "bob" / "s.txt"));
  p.s.write_file("bob/b.txt", "bob's\n");
  ASSERT_EQ(p.bob({"new", "-m", "bob's"}).status, 0);
  p.alice_pushes("c.txt", "alice's\n", "next");
  ASSERT_EQ(p.bob({"fetch"}).status, 0);
  const std::string next = p.alice_version("next").substr(0, 8);
  const Result merged = p.bob({"merge", next});
  ASSERT_EQ(merged.status, 0) << merged.err;
  ASSERT_EQ(p.s.read_file("bob/c.txt"), "alice's\n");

  const std::string ops = p.bob_ops();
  for (int again = 0; again < 2; ++again) {
    expect_refused(p.bob({"merge", next}),
                   refusal("version " + next +
                           " is not a live head of this position — `varn heads` lists the heads "
                           "`varn merge` can fold, and `varn converge` folds all of them"));
  }
  EXPECT_EQ(p.bob_ops(), ops);
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "s.txt"));
}

TEST(Merge, RefusesWhatIsNoHeadItMayFold) {
  TwoHeads h("b.txt", "c.txt");
  const std::string base = h.alice_version("base").substr(0, 8);
  const std::string ops = h.bob_ops();
  const auto before = store_file_bytes(h.s.work() / "bob");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"merge"}, "usage: varn merge <head>"},
      {{"merge", base},
       "version " + base +
           " is not a live head of this position — `varn heads` lists the heads `varn merge` "
           "can fold, and `varn converge` folds all of them"},
      {{"merge", "heads()"},
       "'heads()' is not a valid selector — use @ (working change), HEAD, HEAD~<n>, a "
       "version-id prefix (hex digits), or a change-id prefix (letters k–z)"},
      {{"merge", "--force"},
       "varn merge: --force says what to do about uncaptured edits an --abort would overwrite, "
       "so it means nothing on its own — pass it with --abort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_refused(h.bob(c.args), refusal(c.message));
  }
  EXPECT_EQ(h.bob_ops(), ops);
  auto after = store_file_bytes(h.s.work() / "bob");
  after.erase(".varn/stat-cache");
  auto kept = before;
  kept.erase(".varn/stat-cache");
  EXPECT_EQ(after, kept);
}

TEST(Merge, AConflictingHeadStopsUntilResolvedOrAborted) {
  TwoHeads h("a.txt", "a.txt");
  const std::string next = h.alice_version("next").substr(0, 8);
  const Result porcelain = h.bob({"merge", next, "--porcelain"});
  ASSERT_EQ(porcelain.status, 0) << porcelain.err;
  EXPECT_TRUE(
      std::regex_match(porcelain.out, std::regex("C\ta\\.txt\t[0-9a-f]{64}\t[0-9a-f]{64}\n")))
      << porcelain.out;
  EXPECT_TRUE(h.bob_stopped());
  const std::string stop_label = "merge " + next;
  // Another merge waits for this stop to close.
  const Result again = h.bob({"merge", "HEAD"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("cannot run while `" + stop_label + "` is stopped"), std::string::npos)
      << again.err;

  const Result aborted = h.bob({"merge", "--abort"});
  ASSERT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_EQ(aborted.out.rfind("aborted " + stop_label +
                                  " — the view and the working tree are back where it started\n",
                              0),
            0u)
      << aborted.out;
  EXPECT_EQ(h.s.read_file("bob/a.txt"), "bob's\n");
  EXPECT_FALSE(h.bob_stopped());
  EXPECT_EQ(text_lines(h.bob({"heads", "--porcelain"}).out).size(), 2u);

  // A run killed after it saved its stop, before the merge was kept, leaves that stop over a head
  // still standing: the same merge run again takes it up rather than refusing.
  const std::string last_op = h.bob_ops().substr(3, h.bob_ops().find(' ', 3) - 3);
  const codec::Bytes stop =
      core::encode_in_progress(core::in_progress_new("merge", next, std::stoul(last_op)));
  h.s.write_file("bob/.varn/in-progress", std::string(stop.begin(), stop.end()));
  // Again in human mode, this time resolved and continued.
  expect_ok(h.bob({"merge", next}),
            "merging head " + next +
                " into this line as bob:\n"
                "  a.txt                    conflict (needs resolution)\n"
                "  1 path(s) need resolution — `varn resolve <path> <file>` (`varn conflicts` "
                "lists them)\n"
                "merged head " +
                next +
                "; every other head is untouched (`varn heads`)\n"
                "  once `varn conflicts` is empty, `varn merge --continue` closes the stop — or "
                "`varn merge --abort` to back out\n" +
                std::string(kUndoLine));
  EXPECT_NE(h.bob_ops().find("merge head " + next + " (1 path(s))"), std::string::npos)
      << h.bob_ops();
  // That run went to its end: its stop stands to be resolved or aborted, and the same merge run
  // again says so rather than finishing a run that was never cut short.
  const std::string ops_at_stop = h.bob_ops();
  const Result rerun = h.bob({"merge", next});
  EXPECT_EQ(rerun.status, 1) << rerun.out;
  EXPECT_NE(rerun.err.find("cannot run while `" + stop_label + "` is stopped"), std::string::npos)
      << rerun.err;
  EXPECT_NE(rerun.err.find("`varn merge --abort`"), std::string::npos) << rerun.err;
  EXPECT_EQ(h.bob_ops(), ops_at_stop);
  expect_refused(h.bob({"merge", "--continue"}),
                 refusal("cannot continue `" + stop_label +
                         "`: 1 path(s) still need resolution — `varn conflicts` lists them, `varn "
                         "resolve <path> <file>` settles each, and `varn merge --abort` backs the "
                         "whole operation out"));
  h.s.write_file("resolved.txt", "both\n");
  const Result resolved = h.bob({"resolve", "a.txt", "../resolved.txt"});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  expect_ok(h.bob({"merge", "--continue"}),
            "continued " + stop_label +
                " — every conflict it recorded is resolved, so the operation is closed\n"
                "  each resolution was signed as it was made (`varn log`)\n");
  EXPECT_FALSE(h.bob_stopped());
  EXPECT_EQ(h.s.read_file("bob/a.txt"), "both\n");
}

// An edit no change records waits in a working change; the merge names the head as typed in
// what to re-run, and runs once the change is finalized.
TEST(Merge, AWorkingChangeDefersItThenTheRowsComeInEachShape) {
  TwoHeads h("b.txt", "c.txt");
  const std::string next = h.alice_version("next").substr(0, 8);
  h.s.write_file("bob/wip.txt", "unfinished\n");
  const Result deferred = h.bob({"merge", next});
  ASSERT_EQ(deferred.status, 0) << deferred.err;
  EXPECT_TRUE(std::regex_match(
      deferred.out, std::regex("captured working change [0-9a-f]{8}; heads left unconverged — "
                               "finalize \\(`varn new`\\) then re-run `varn merge " +
                               next + "` to converge\n")))
      << deferred.out;
  EXPECT_FALSE(fs::exists(h.s.work() / "bob" / "c.txt"));
  EXPECT_NE(h.bob_ops().find("merge head " + next + " (0 path(s))"), std::string::npos)
      << h.bob_ops();

  ASSERT_EQ(h.bob({"new", "-m", "wip"}).status, 0);
  expect_ok(h.bob({"merge", next, "--json"}),
            "{\"contract\":14,\"verdicts\":[{\"status\":\"=\",\"path\":\"a.txt\",\"base\":null,"
            "\"incoming\":null},{\"status\":\"=\",\"path\":\"c.txt\",\"base\":null,"
            "\"incoming\":null}]}\n");
}

TEST(Converge, WaitsForAWorkingChangeThenFoldsTheHeadsOnce) {
  TwoHeads h("b.txt", "c.txt");
  h.s.write_file("bob/wip.txt", "unfinished\n");
  const Result deferred = h.bob({"converge"});
  ASSERT_EQ(deferred.status, 0) << deferred.err;
  EXPECT_TRUE(std::regex_match(
      deferred.out,
      std::regex("converging local heads as bob:\ncaptured working change [0-9a-f]{8}; heads "
                 "left unconverged — finalize \\(`varn new`\\) then re-run `varn converge` to "
                 "converge\n")))
      << deferred.out;
  EXPECT_FALSE(fs::exists(h.s.work() / "bob" / "c.txt"));
  EXPECT_NE(h.bob_ops().find("converge local heads (0 path(s), 0 head(s) retired)"),
            std::string::npos)
      << h.bob_ops();

  ASSERT_EQ(h.bob({"new", "-m", "wip"}).status, 0);
  expect_ok(h.bob({"converge"}),
            "converging local heads as bob:\n" + std::string(kRows) + "converged onto one line\n");
  EXPECT_EQ(h.s.read_file("bob/c.txt"), "alice's\n");
  EXPECT_EQ(h.s.read_file("bob/wip.txt"), "unfinished\n");
  const std::string ops = h.bob_ops();
  EXPECT_NE(ops.find("converge local heads (2 path(s), 0 head(s) retired)"), std::string::npos)
      << ops;

  expect_ok(h.bob({"converge", "--porcelain"}), "");
  expect_ok(h.bob({"converge"}), "already on one line — nothing to converge\n");
  EXPECT_EQ(h.bob_ops(), ops);
}

// alice amends the version bob already holds: the old one is superseded, so converge retires it
// and merges nothing.
TEST(Converge, RetiresAHeadALaterVersionOfItsChangeSupersedes) {
  Peers p;
  p.alice_pushes("a.txt", "one\n", "base");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  const std::string old_version = p.alice_version("base").substr(0, 8);
  std::string change;
  for (const std::string& line : text_lines(p.alice({"log", "--porcelain"}).out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() > 3 && fields[0] == "*" && fields.back() == "base") change = fields[2];
  }
  ASSERT_EQ(change.size(), 32u);
  ASSERT_EQ(p.alice({"edit", change_letters(change)}).status, 0);
  p.alice_pushes("a.txt", "uno\n", "base, amended");
  ASSERT_EQ(p.bob({"fetch"}).status, 0);

  expect_ok(p.bob({"converge"}),
            "converging local heads as bob:\n"
            "retired head " +
                old_version +
                " — superseded by a later version of the same change; nothing merged (`varn "
                "evolog` shows the line)\n"
                "converged onto one line\n");
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "uno\n");
  EXPECT_NE(p.bob_ops().find("converge local heads (0 path(s), 1 head(s) retired)"),
            std::string::npos)
      << p.bob_ops();
  expect_ok(p.bob({"converge"}), "already on one line — nothing to converge\n");
}

// alice and bob each started a history of their own and pushed it to the one relay: a pull or a
// converge on either side takes the other's in, leaves its head standing and names it, and only a
// merge that names it folds it in. The other side's newer versions keep standing apart, while
// this line's own move it on.
TEST(Converge, AnotherHistoryOnTheRelayStandsUntilAMergeNamesIt) {
  Peers p;
  p.alice_pushes("a.txt", "alice's\n", "alice's start");
  p.s.write_file("bob/z.txt", "bob's\n");
  ASSERT_EQ(p.bob({"new", "-m", "bob's start"}).status, 0);
  ASSERT_EQ(p.bob({"push"}).status, 0);
  const std::string bobs = p.bob({"log", "--porcelain"}).out;
  std::string bob_head;
  for (const std::string& line : text_lines(bobs)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() > 3 && fields[0] == "*") bob_head = fields[1].substr(0, 8);
  }
  ASSERT_EQ(bob_head.size(), 8u) << bobs;
  const std::string standing = "head " + bob_head +
                               " shares no ancestor with this line, so it was left standing — "
                               "`varn merge " +
                               bob_head + "` folds it in if that history belongs here\n";

  const Result fetched = p.alice({"fetch"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_NE(fetched.out.find("integrating: 2 head(s) stand; `varn converge` mints no merge "
                             "(fast-forward), and leaves 1 head(s) standing that share no "
                             "ancestor with this line (`varn merge <head>` folds one in by name) "
                             "— 2 head(s) after\n"),
            std::string::npos)
      << fetched.out;
  const std::string ops = p.alice({"op", "log"}).out;
  expect_ok(p.alice({"converge"}), "already on one line — nothing to converge\n" + standing);
  EXPECT_EQ(p.alice({"op", "log"}).out, ops);
  // A pull after the fetch brings nothing new, and still names the head it leaves standing.
  expect_ok(p.alice({"pull"}), "pulled from " + p.url + " as alice:\n" + standing);
  EXPECT_FALSE(fs::exists(p.s.work() / "alice" / "z.txt"));
  EXPECT_EQ(p.s.read_file("alice/a.txt"), "alice's\n");
  EXPECT_TRUE(p.alice({"heads"}).out.starts_with("2 heads\n"));

  // bob's side of the same: alice's history stands beside his, which his disk keeps showing.
  const Result bob_pulled = p.bob({"pull"});
  ASSERT_EQ(bob_pulled.status, 0) << bob_pulled.err;
  EXPECT_NE(bob_pulled.out.find("shares no ancestor with this line, so it was left standing"),
            std::string::npos)
      << bob_pulled.out;
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));
  EXPECT_EQ(p.s.read_file("bob/z.txt"), "bob's\n");

  // alice's next version moves her line on; bob's head still stands apart, named again.
  p.alice_pushes("a.txt", "alice's, twice\n", "alice again");
  const Result moved = p.bob({"pull"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));
  const Result alice_moved = p.alice({"pull"});
  ASSERT_EQ(alice_moved.status, 0) << alice_moved.err;
  EXPECT_EQ(p.s.read_file("alice/a.txt"), "alice's, twice\n");
  EXPECT_FALSE(fs::exists(p.s.work() / "alice" / "z.txt"));

  // Named, it is folded in.
  const Result merged = p.alice({"merge", bob_head});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("merged head " + bob_head + "; every other head is untouched"),
            std::string::npos)
      << merged.out;
  EXPECT_EQ(p.s.read_file("alice/z.txt"), "bob's\n");
  EXPECT_EQ(p.s.read_file("alice/a.txt"), "alice's, twice\n");
  EXPECT_TRUE(p.alice({"heads"}).out.starts_with("1 head\n"));
}

// The other history holds a file of this line's name with other bytes, and files this line never
// had: nothing of it is compared with this line until a merge names it. The pull records no
// conflict and reports no row for it, only the head it leaves standing, and `log` says how to
// take it in.
TEST(Converge, AnotherHistoryRaisesNoConflictBeforeAMergeNamesIt) {
  Peers p;
  p.alice_pushes("README.txt", "ours\n", "alice's start");
  p.s.write_file("bob/README.txt", "theirs\n");
  p.s.write_file("bob/other.txt", "o\n");
  ASSERT_EQ(p.bob({"new", "-m", "bob's start"}).status, 0);
  ASSERT_EQ(p.bob({"push"}).status, 0);
  std::string bob_head;
  for (const std::string& line : text_lines(p.bob({"log", "--porcelain"}).out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() > 3 && fields[0] == "*") bob_head = fields[1].substr(0, 8);
  }
  ASSERT_EQ(bob_head.size(), 8u);
  const std::string standing = "head " + bob_head +
                               " shares no ancestor with this line, so it was left standing — "
                               "`varn merge " +
                               bob_head + "` folds it in if that history belongs here\n";

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    expect_ok(p.alice({"pull"}), "pulled from " + p.url + " as alice:\n" + standing);
  }
  EXPECT_EQ(p.s.read_file("alice/README.txt"), "ours\n");
  EXPECT_FALSE(fs::exists(p.s.work() / "alice" / "other.txt"));
  const Result status = p.alice({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find("unresolved conflict"), std::string::npos) << status.out;
  EXPECT_EQ(p.alice({"conflicts", "--porcelain"}).out, "");
  EXPECT_TRUE(p.alice({"log", "--oneline"})
                  .out.starts_with("2 heads — diverged; head " + bob_head +
                                   " shares no ancestor with this line — `varn merge " + bob_head +
                                   "` folds it in if that history belongs here\n"));

  // Named, it is merged, and only then do the two READMEs meet.
  const Result merged = p.alice({"merge", bob_head});
  EXPECT_NE(merged.out.find("README.txt"), std::string::npos) << merged.out << merged.err;
  EXPECT_EQ(p.s.read_file("alice/other.txt"), "o\n");
}

}  // namespace
}  // namespace varn::test
