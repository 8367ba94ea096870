/*
 * Runs the `varn restore` command in throwaway repositories and compares its reports, its exit
 * status and the files left on disk. A `Restorable` supplies a `Session` with one signed change
 * whose id is kept in `base`. The tests then spoil the working tree, run the command, and build
 * the expected text around that id. Reading the files back after each run matters as much as the
 * text, because a refusal or a dry run must leave the spoiled content in place. The cases cover
 * plain restore, `--source`, `--delete-absent`, the `-p` picker, bad arguments, and links or
 * directories that block a write.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Shared by the expected texts of the plain and `-p` runs, so a change of wording in the command
// is followed here once. It is a `string_view`, hence the `std::string(...)` around it wherever it
// is joined with `+`.
constexpr std::string_view kRecoveryBase =
    "Nothing ever recorded them, so neither `varn undo` nor `varn op restore` can bring them back "
    "— an uncaptured edit is not in the operation log, in a change, or in an object, which is "
    "what makes it uncaptured.";
// The `--source` counterpart of the text above: what gets overwritten there may be content a
// change records, so the advice splits into a recoverable and an unrecoverable case.
constexpr std::string_view kRecoverySource =
    "Where that is content a change records, `varn cat <path>` still prints it and `varn restore "
    "<path>` (no --source) puts it back; where it is an uncaptured edit, nothing ever recorded it "
    "and nothing — not `varn undo`, not `varn op restore` — can bring it back.";

// The short version id a signing reports on standard error.
std::string restore_signed_hex8(const Result& r) {
  // The trailing space belongs to the marker, so the id starts 7 characters after the match: in
  // "signed 01234567..." the result is characters 7 to 14. Without a match the result is empty,
  // and a shorter remainder gives fewer than eight characters; the size check in `Restorable`
  // catches both.
  const std::string marker = "signed ";
  const std::size_t at = r.err.find(marker);
  return at == std::string::npos ? std::string() : r.err.substr(at + marker.size(), 8);
}

// alice's repository with one signed change: a.txt (fifteen numbered lines), b.txt and
// deep/dir/c.txt.
struct Restorable {
  Session s;
  // Eight-character id of the first change. The expected reports are built from it, since the id
  // is only known once the change has been signed.
  std::string base;
  // Static, so a test can ask for the recorded content of a.txt without going through a
  // repository.
  static std::string numbered() {
    std::string text;
    for (int i = 1; i <= 15; ++i) text += std::to_string(i) + "\n";
    return text;
  }
  // Uses `EXPECT_*` because the fatal `ASSERT_*` macros return from the enclosing function and
  // cannot be used in a constructor. A failed setup is therefore reported, but the test body still
  // runs.
  Restorable() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", numbered());
    s.write_file("b.txt", "bee\n");
    s.write_file("deep/dir/c.txt", "sea\n");
    const Result first = s.run({"new", "-m", "first"});
    EXPECT_EQ(first.status, 0) << first.err;
    base = restore_signed_hex8(first);
    EXPECT_EQ(base.size(), 8u) << first.err;
  }
  std::string with_two_edits() const {
    std::string text = numbered();
    text.replace(text.find("2\n"), 2, "TWO\n");
    text.replace(text.find("14\n"), 3, "FOURTEEN\n");
    return text;
  }
};

TEST(Restore, DiscardsEditsAndPutsBackDeletedFilesLeavingUnnamedPathsAlone) {
  Restorable r;
  // Three kinds of damage: an edit that will be named, an edit that will not be named, and a
  // deleted file together with its parent directories.
  r.s.write_file("a.txt", "scribbled\n");
  r.s.write_file("b.txt", "also scribbled\n");
  fs::remove_all(r.s.work() / "deep");

  // b.txt is edited too but not named, so the count has to be 2 and the report must not list it.
  const Result dry = r.s.run({"restore", "a.txt", "deep/dir/c.txt", "--dry-run"});
  expect_ok(dry, "varn restore --dry-run: 2 paths would be returned to what " + r.base +
                     " records:\n"
                     "  would discard the uncaptured edit to a.txt\n"
                     "  would put back the file deleted on disk: deep/dir/c.txt\n"
                     "\nNothing was written and no snapshot was taken. Running this without "
                     "--dry-run DESTROYS those uncaptured edits. " +
                     std::string(kRecoveryBase) + "\n");
  // The dry run must leave both the edit and the missing directory as they were; otherwise the
  // real run below would have nothing left to prove.
  EXPECT_EQ(r.s.read_file("a.txt"), "scribbled\n");
  EXPECT_FALSE(fs::exists(r.s.work() / "deep"));

  // From a subdirectory the words are read relative to it.
  r.s.make_dir("deep");
  // The working directory for this run is deep, which was removed above and has to exist again.
  // From there `../a.txt` means a.txt and `dir/c.txt` means deep/dir/c.txt, and the report names
  // both relative to the repository root.
  const Result done = r.s.run({"restore", "../a.txt", "dir/c.txt"}, {}, "deep");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "varn restore: 2 paths returned to what " + r.base +
                          " records:\n"
                          "  discarded the uncaptured edit to a.txt\n"
                          "  put back the file deleted on disk: deep/dir/c.txt\n"
                          "\nThose uncaptured edits are gone. " +
                          std::string(kRecoveryBase) +
                          " Paths you did not name were not touched, their own uncaptured edits "
                          "included.\n")
      << done.err;
  EXPECT_EQ(r.s.read_file("a.txt"), Restorable::numbered());
  EXPECT_EQ(r.s.read_file("deep/dir/c.txt"), "sea\n");
  // The unnamed path keeps its edit, as the report just claimed.
  EXPECT_EQ(r.s.read_file("b.txt"), "also scribbled\n");

  // a.txt now equals what the change records, so naming it again is a successful no-op rather than
  // a refusal.
  const Result again = r.s.run({"restore", "a.txt"});
  expect_ok(again,
            "varn restore: nothing to discard — no named path holds an uncaptured edit.\n"
            "  no-op: a.txt holds no uncaptured edit — nothing to discard, and it was not "
            "rewritten\n");

  // Nothing was recorded: the disk still differs from the change in b.txt alone.
  const Result diff = r.s.run({"diff"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_NE(diff.out.find("b.txt"), std::string::npos) << diff.out;
  // a.txt must be missing from the diff: it matches the change again, while b.txt still carries
  // its edit.
  EXPECT_EQ(diff.out.find("a.txt"), std::string::npos) << diff.out;
}

// The command is all or nothing: one path that cannot be restored holds back the paths that could
// be. a.txt comes first on the command line, so writing while still checking the list would
// already have destroyed its edit.
TEST(Restore, OneRefusedPathAndNothingIsWritten) {
  Restorable r;
  r.s.write_file("a.txt", "scribbled\n");
  // Exists on disk but in no change, so there is no recorded content to return it to.
  r.s.write_file("new.txt", "never captured\n");
  const Result refused = r.s.run({"restore", "a.txt", "new.txt"});
  expect_refused(
      refused,
      refusal("varn restore wrote nothing: 1 of the 2 named paths cannot be restored.\n"
              "  new.txt\n"
              "    new.txt is not recorded at " +
              r.base +
              " — there is nothing to return it to. `varn restore` puts back content a change "
              "holds, and this change holds none for this path: an uncaptured file is discarded "
              "with `rm`, which says what it is doing.\n"
              "\nThe 1 restorable path was left alone as well: a partial run would have "
              "destroyed that path's uncaptured edit while the refusal above still stood, and "
              "that is the half nothing can bring back. " +
              std::string(kRecoveryBase)));
  // Both files must keep their uncaptured text, the restorable one included.
  EXPECT_EQ(r.s.read_file("a.txt"), "scribbled\n");
  EXPECT_EQ(r.s.read_file("new.txt"), "never captured\n");

  // A directory is no recorded file, and neither is a misspelling.
  const Result dir = r.s.run({"restore", "deep", "a.txt", "b.txt"});
  EXPECT_EQ(dir.status, 1);
  // The count shows that only one of the three names is refused, and the next line of the message
  // shows that it is the directory, although a recorded file lies beneath it.
  EXPECT_NE(dir.err.find("1 of the 3 named paths cannot be restored.\n  deep\n"), std::string::npos)
      << dir.err;
  EXPECT_EQ(r.s.read_file("a.txt"), "scribbled\n");
}

// Walks one path, later.txt, through the states it can have when the source change lacks it: kept
// by default, announced in a dry run, deleted on request, and finally refused once it is gone from
// disk too.
TEST(Restore, SourceWritesWhatTheChangeRecordsAndHandlesPathsItLacks) {
  Restorable r;
  r.s.write_file("a.txt", "second\n");
  r.s.write_file("later.txt", "later\n");
  // After this second change `HEAD~1` names the first one, which is why the reports below still
  // print `base`. An `ASSERT_*` stops the test here, because without the second change the
  // selector would mean something else.
  ASSERT_EQ(r.s.run({"new", "-m", "second"}).status, 0);
  const std::string prefix = "varn restore --source";
  // Expected only from the run that writes content. The dry run and the deletion below write none,
  // so their expected texts leave it out.
  const std::string seal_paragraph =
      "\nThe content came from " + r.base +
      "; the SEAL did not. Every path above is re-sealed by your next capture under the "
      ".varnattributes in your working tree RIGHT NOW — never the one " +
      r.base + " carried — and the tier named on each line is that standing policy's.\n";

  // One path for each outcome: a.txt differs and is overwritten, b.txt already matches, and
  // later.txt is not recorded there. Only the first counts as written, so the headline says 1
  // path.
  const Result written = r.s.run({"restore", "--source", "HEAD~1", "a.txt", "b.txt", "later.txt"});
  expect_ok(written,
            prefix + ": 1 path written from what " + r.base +
                " records:\n"
                "  overwrote a.txt — re-sealed internal under today's .varnattributes\n"
                "  no-op: b.txt already holds what " +
                r.base +
                " records — it was not rewritten\n"
                "  absent at " +
                r.base +
                ": later.txt is not recorded there, so nothing was written for it — your local "
                "copy is untouched. Pass --delete-absent to delete it instead.\n" +
                seal_paragraph + "What those paths held on disk is gone. " +
                std::string(kRecoverySource) +
                " Your position and your working change did not move, and no path you did not "
                "name was touched.\n");
  EXPECT_EQ(r.s.read_file("a.txt"), Restorable::numbered());
  EXPECT_TRUE(fs::exists(r.s.work() / "later.txt"));

  const Result dry =
      r.s.run({"restore", "--source", "HEAD~1", "later.txt", "--delete-absent", "--dry-run"});
  expect_ok(dry, prefix + " --dry-run: nothing to write — no named path differs from what " +
                     r.base + " records.\n  absent at " + r.base +
                     ": later.txt is not recorded there — --delete-absent WOULD DELETE your "
                     "local copy.\n");
  // The file must survive the dry run, or the real deletion below would meet the "exists nowhere"
  // refusal instead.
  EXPECT_TRUE(fs::exists(r.s.work() / "later.txt"));

  // The headline still says there is nothing to write: a deletion is reported on its own line and
  // is not counted as a written path.
  const Result deleted = r.s.run({"restore", "--source", "HEAD~1", "later.txt", "--delete-absent"});
  expect_ok(deleted, prefix + ": nothing to write — no named path differs from what " + r.base +
                         " records.\n  absent at " + r.base +
                         ": later.txt is not recorded there — deleted your local copy "
                         "(--delete-absent).\n");
  EXPECT_FALSE(fs::exists(r.s.work() / "later.txt"));

  // Gone from the source and from the disk: a path that exists nowhere, --delete-absent or not.
  const Result nowhere = r.s.run({"restore", "--source", "HEAD~1", "later.txt", "--delete-absent"});
  // The same command that just succeeded is now refused, because the deletion removed the last
  // copy. With neither a record nor a local file, the path is treated as a likely misspelling.
  expect_refused(nowhere,
                 refusal("varn restore wrote nothing: 1 of the 1 named path cannot be restored.\n"
                         "  later.txt\n"
                         "    later.txt is not recorded at " +
                         r.base +
                         " and is not in your working tree either — there is nothing to write "
                         "and no local copy to delete, so this is a path that exists nowhere "
                         "rather than a path that change predates. Check the spelling, or name a "
                         "selector that records it (`varn log --path later.txt` shows where it "
                         "was).\n"));
}

// Checks that argument errors are found before a repository is looked for, so the session starts
// without one and `init` is run only near the end.
TEST(Restore, RefusesBadWordsBeforeOpeningAnything) {
  Session s;  // no repository: every refusal here comes first
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"restore"},
       "usage: varn restore [--source <selector>] <path>... [--dry-run] [--delete-absent]"},
      {{"restore", "-p", "a.txt", "--dry-run"},
       "`-p` and `--dry-run` do not go together: `-p` already shows you each hunk and asks "
       "before anything is written, and a dry run would ask you the whole set of questions to "
       "then write nothing — the answers are not kept, so the run you were shown is not the run "
       "you would get. Use one or the other."},
      {{"restore", "--delete-absent", "a.txt"},
       "`--delete-absent` needs `--source <selector>`: it deletes a named path's local copy when "
       "the SOURCE change does not record it, and without a source the base is the change your "
       "working tree already mirrors — a path that base does not record is an uncaptured file, "
       "which `varn restore` refuses to delete for you. Use `rm`, which says what it is doing."},
      // From a pipe the picker refuses rather than wait for answers that never come.
      {{"restore", "--patch", "a.txt"},
       "varn restore -p asks you about each hunk and reads the answer from stdin, and this run "
       "has no terminal on stdin and stdout — a pipe, a redirect, a captured subprocess, or CI. "
       "Refusing rather than hanging on an answer that is never coming, and rather than taking "
       "everything, which would be a selection nobody made. Run it from a terminal, or use "
       "`varn restore <path>... --dry-run`, which asks nothing."},
  };
  // Passes two "y" answers to each run. The `--patch` case must refuse even though answers are
  // available, since what counts is the lack of a terminal.
  for (const Case& c : cases) expect_refused(s.run(c.args, "y\ny\n"), refusal(c.message));

  const Result json = s.run({"restore", "a.txt", "--json"});
  EXPECT_EQ(json.status, 1);
  // Looks for the quoted error code alone, so the rest of the JSON can change without breaking the
  // test.
  EXPECT_NE(json.err.find("\"unknown_flag\""), std::string::npos) << json.err;

  // From here on a repository exists but holds no change, which leads to a different refusal: the
  // arguments are fine, yet there is no base to restore to.
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  expect_refused(s.run({"restore", "a.txt"}),
                 refusal("nothing to restore to (no changes recorded)"));
}

TEST(Restore, WritesReplaceLinksInsteadOfFollowingThem) {
  Restorable r;
  const fs::path outside = r.s.home() / "outside.txt";
  r.s.write_file(outside, "precious\n");
  // The name has to be free first, since `create_symlink` fails on an existing path.
  fs::remove(r.s.work() / "b.txt");
  fs::create_symlink(outside, r.s.work() / "b.txt");

  const Result done = r.s.run({"restore", "b.txt"});
  EXPECT_EQ(done.status, 0) << done.err;
  // A write that followed the link would have put "bee\n" here.
  EXPECT_EQ(r.s.read_file(outside), "precious\n");
  // `symlink_status` looks at the entry itself. Plain `status` would follow the link and never
  // report one, so the check would pass whatever the command did.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(r.s.work() / "b.txt")));
  EXPECT_EQ(r.s.read_file("b.txt"), "bee\n");
}

// What would stop a run part-way is found before its first write, and nothing is written at all,
// through a link or anywhere else. Each way is named by the failure its write would meet.
TEST(Restore, AWayBlockedOnDiskIsRefusedBeforeAnyWrite) {
  // `what` labels the trace, `block` puts the obstacle in place, and `reason` is the text expected
  // after the path. The lambdas capture nothing, so they convert to the plain function pointer.
  struct Case {
    std::string what;
    void (*block)(const Session&);
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"deep/ is a link to a directory outside",
       [](const Session& s) {
         const fs::path outside = s.home() / "elsewhere";
         // Creates the dir subdirectory behind the link, so deep/dir resolves and a write through
         // the link would succeed. The refusal then cannot come from a missing directory.
         fs::create_directories(outside / "dir");
         fs::remove_all(s.work() / "deep");
         fs::create_directory_symlink(outside, s.work() / "deep");
       },
       "deep is a symbolic link, and nothing is written through one"},
      {"deep is a file, so deep/dir cannot be created",
       [](const Session& s) {
         // The directory has to go before a regular file can take its name.
         fs::remove_all(s.work() / "deep");
         s.write_file("deep", "a file\n");
       },
       "create ./deep/dir: Not a directory"},
      {"a directory stands where the file goes",
       [](const Session& s) {
         fs::remove(s.work() / "deep/dir/c.txt");
         s.make_dir("deep/dir/c.txt");
       },
       "write ./deep/dir/c.txt: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new repository for each case, because `block` damages the tree in ways the next case must
    // not inherit.
    Restorable r;
    r.s.write_file("a.txt", "scribbled\n");
    r.s.write_file("b.txt", "scribbled\n");
    c.block(r.s);
    // The blocked path stands between two writable ones, so a run that wrote in order until it
    // failed would have changed a.txt.
    const Result refused = r.s.run({"restore", "a.txt", "deep/dir/c.txt", "b.txt"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // The capture ahead of the writes may warn about a link on its way first.
    EXPECT_TRUE(refused.err.ends_with(
        "varn: varn restore wrote nothing: 1 of the 3 paths it would write is blocked on disk:\n"
        "  deep/dir/c.txt — " +
        c.reason + "\nMove what stands in the way and re-run.\n"))
        << refused.err;
    EXPECT_EQ(r.s.read_file("a.txt"), "scribbled\n");
    EXPECT_EQ(r.s.read_file("b.txt"), "scribbled\n");
    // Guards the link case, where this is the place a followed link would lead to. The other two
    // cases never create elsewhere.
    EXPECT_FALSE(fs::exists(r.s.home() / "elsewhere" / "dir" / "c.txt"));
  }
}

// Answering y discards the edit in that hunk and n keeps it. Messages are looked for in `out`
// here, errors included.
TEST(Restore, PatchAsksAtATerminalAndDiscardsOnlyTheChosenHunks) {
  Restorable r;
  r.s.write_file("a.txt", r.with_two_edits());

  // End of input at the second question is a quit: nothing is written.
  const Result quit = r.s.run_under_script({"restore", "-p", "a.txt"}, "y\n");
  EXPECT_EQ(quit.status, 1) << quit.out;
  // "(2/2)" shows that the first y was accepted and that the second question was reached before
  // the input ended.
  EXPECT_NE(quit.out.find("(2/2) discard this hunk? [y,n,a,d,q,?] "), std::string::npos)
      << quit.out;
  EXPECT_NE(quit.out.find("varn: varn restore -p abandoned — you quit the picker, so nothing "
                          "was selected. Nothing was captured, nothing was recorded, and your "
                          "working tree is exactly as it was.\n"),
            std::string::npos)
      << quit.out;
  // The y given to the first hunk must have no effect, because answers are applied only when the
  // picker is finished.
  EXPECT_EQ(r.s.read_file("a.txt"), r.with_two_edits());

  const Result picked = r.s.run_under_script({"restore", "-p", "a.txt"}, "n\ny\n");
  EXPECT_EQ(picked.status, 0) << picked.out;
  EXPECT_NE(picked.out.find("hunk 1 of 2\n@@ -1,5 +1,5 @@\n"), std::string::npos) << picked.out;
  const std::string report =
      "varn restore -p: discarded selected hunks at 1 of 1 path, "
      "returning them to their content at " +
      r.base + "\n  a.txt   1 of 2 hunks discarded\n\n" + std::string(kRecoveryBase) + "\n";
  // Needed before the subtraction below: with shorter output the unsigned difference would wrap
  // around, and `substr` would throw instead of giving a readable failure.
  ASSERT_GE(picked.out.size(), report.size());
  // Compares the tail only, since the prompts and hunks come first in the same output.
  EXPECT_EQ(picked.out.substr(picked.out.size() - report.size()), report) << picked.out;
  std::string expected = Restorable::numbered();
  expected.replace(expected.find("2\n"), 2, "TWO\n");
  EXPECT_EQ(r.s.read_file("a.txt"), expected);
}

}  // namespace
}  // namespace varn::test
