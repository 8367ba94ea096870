// `varn ferry` projecting signed history into a git mirror, read back with git itself: the
// refusals, the commits git gets (subjects, trailers, times, author, signature), the references,
// the mirror's files, and what never crosses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/conflict_fixture.hpp"
#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Git reading the mirror, from the working tree.
std::string git_out(const Session& s, const std::string& args) {
  // This serves the tests that bind `mirror.git` inside the working tree; git_in serves those with
  // a repository elsewhere. `args` reaches the shell unquoted, so a caller quotes a format that
  // holds parentheses.
  const Result r = s.run_shell("git -C mirror.git " + args, s.work());
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  return r.out;
}

// Git reading the repository at `dir` (relative to the working tree).
std::string git_in(const Session& s, const std::string& dir, const std::string& args) {
  const Result r = s.run_shell("git -C '" + dir + "' " + args, s.work());
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  return r.out;
}

// Every regular file under `root` with its bytes, keyed by its path from `root`, less `skip`.
std::map<std::string, std::string> files_under(const std::filesystem::path& root,
                                               const std::string& skip = "") {
  std::map<std::string, std::string> files;
  // The iterator is advanced by hand because skipping a directory needs disable_recursion_pending,
  // a member of the iterator that a range-based for would hide.
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The name is matched at any depth, not just directly under `root`. For a directory,
    // everything below it is left out as well.
    if (!skip.empty() && it->path().filename() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(it->path(), root).generic_string()] = bytes.str();
  }
  return files;
}

// Two signed changes and a described edit in the working change after them, which is never
// projected.
struct FerryTwoChanges {
  Session s;
  // Both members hold the first 8 characters of a version, cut from what `new` prints, so tests
  // compare them by prefix with the 64-character versions in git's trailers.
  std::string c1;
  std::string c2;

  FerryTwoChanges() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    c1 = word_after(s.run({"new", "-m", "first change"}).out, "finalized working change ", 8);
    s.write_file("a.txt", "two\n");
    c2 = word_after(s.run({"new", "-m", "second change\n\nbody line"}).out,
                    "finalized working change ", 8);
    s.write_file("a.txt", "working, never projected\n");
    EXPECT_EQ(s.run({"describe", "-m", "described work, never projected"}).status, 0);
  }
};

TEST(Ferry, RefusesWithoutABindingAndAnyDockButMain) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // `Main` is refused while `main` is accepted further down, so the case of the dock name matters.
  expect_refused(s.run({"ferry", "--git-dir", "mirror.git", "--dock", "Main"}),
                 refusal("designating dock 'Main' for git-main is retired (#253/ADR 0034) — "
                         "git-main tracks the primary. Drop `--dock Main`."));
  // The refusal must come before any write. Neither the mirror nor the binding's directory exists
  // after it, which is why the next run still finds no mirror bound.
  EXPECT_FALSE(std::filesystem::exists(s.work() / "mirror.git"));
  EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn" / "git-mirror"));
  expect_refused(s.run({"ferry", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"git_mirror\",\"message\":\"no mirror "
                 "bound — run `varn ferry --git-dir <path>` once to bind one\"}}\n");
  const Result docked = s.run({"ferry", "--git-dir", "mirror.git", "--dock", "main"});
  EXPECT_EQ(docked.status, 0) << docked.err;
  EXPECT_NE(s.read_file(".varn/git-mirror/config").find("dock = main\n"), std::string::npos);
}

TEST(Ferry, ProjectsTwoSignedChangesThatGitReadsAndVerifies) {
  FerryTwoChanges f;
  Session& s = f.s;
  const Result first = s.run({"ferry", "--git-dir", "mirror.git"});
  EXPECT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> lines = text_lines(first.out);
  ASSERT_EQ(lines.size(), 2U) << first.out;
  EXPECT_TRUE(lines[0].starts_with("note: initialized bare mirror at ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("mirror.git")) << lines[0];
  EXPECT_EQ(lines[1], "ferry: ingested 0 git commit(s), projected 2 varn change(s)");
  // The setting is read back through the mirror because a user's global autocrlf could otherwise
  // make git convert line endings.
  EXPECT_EQ(git_out(s, "config --bool core.autocrlf"), "false\n");
  EXPECT_EQ(git_out(s, "log --format=%s main"), "second change\nfirst change\n");
  EXPECT_EQ(git_out(s, "log -1 '--format=%an%x20<%ae>%n%cn%x20<%ce>' main"),
            "alice <alice@varn.invalid>\nalice <alice@varn.invalid>\n");
  const std::vector<std::string> keys =
      text_lines(git_out(s, "log -1 '--format=%(trailers:only,unfold)' main"));
  ASSERT_GE(keys.size(), 3U);
  EXPECT_TRUE(keys[0].starts_with("Varn-Change-Id: " + f.c2)) << keys[0];
  EXPECT_TRUE(keys[1].starts_with("Varn-Author: ")) << keys[1];
  EXPECT_TRUE(keys[2].starts_with("Varn-Signature: ")) << keys[2];
  // The position is worked out: "second change" has 13 characters and the blank line adds two
  // newlines, so the body must start at 15.
  EXPECT_EQ(git_out(s, "log -1 --format=%B main").find("body line"),
            std::string("second change\n\n").size());
  const std::vector<std::string> times = text_lines(git_out(s, "log '--format=%at%x20%ct' main"));
  ASSERT_EQ(times.size(), 2U);
  // Git logs the newest commit first, so times[1] is the older one. The lines are compared as
  // text, which agrees with numeric order while both hold the same number of digits. The
  // comparison is strict: two changes signed within one second must still get different times.
  EXPECT_LT(times[1], times[0]);
  const Result fsck = s.run_shell("git -C mirror.git fsck --strict", s.work());
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  // Git checks an SSH signature against a list of allowed signers, here the one kept with ferry's
  // own files. The path is made absolute because `-C mirror.git` changes the directory git works
  // in.
  const Result verify = s.run_shell(
      "git -C mirror.git -c gpg.ssh.allowedSignersFile=" +
          (std::filesystem::canonical(s.work()) / ".varn/git-mirror/allowed-signers").string() +
          " verify-commit main",
      s.work());
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // The only head is the described working change, which has no mirrored commit: no head ref.
  EXPECT_EQ(git_out(s, "for-each-ref '--format=%(refname)' refs/varn/heads/"), "");
  const std::vector<std::string> marks = text_lines(s.read_file(".varn/git-mirror/marks"));
  ASSERT_EQ(marks.size(), 2U);
  // A mark is a 40-digit commit, a 64-digit version and the word `varn`, joined by two spaces: 40
  // + 1 + 64 + 1 + 4 = 110 characters. The last word tells where the commit came from; a baseline
  // adopted from git ends in `git` instead.
  for (const std::string& line : marks) {
    EXPECT_EQ(line.size(), 40U + 1 + 64 + 1 + 4) << line;
    EXPECT_TRUE(line.ends_with(" varn")) << line;
  }
  EXPECT_TRUE(s.read_file(".varn/git-mirror/state")
                  .starts_with("git-main " + git_out(s, "rev-parse main").substr(0, 40)));
  EXPECT_NE(s.read_file(".varn/git-mirror/identity").find(" = alice <alice@varn.invalid>\n"),
            std::string::npos);

  // The log is copied after the projecting run, which records one operation with its counts. The
  // three runs that follow find nothing to do, whatever the output form, and must add no entry.
  const std::string ops_before = s.run({"op", "log"}).out;
  EXPECT_NE(ops_before.find("ferry (+0 ingested, +2 projected)"), std::string::npos) << ops_before;
  expect_ok(s.run({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
  expect_ok(s.run({"ferry", "--porcelain"}), "");
  expect_ok(s.run({"ferry", "--json"}), "{\"contract\":14,\"verdicts\":[]}\n");
  EXPECT_EQ(s.run({"op", "log"}).out, ops_before);
  EXPECT_EQ(git_out(s, "log --format=%s main"), "second change\nfirst change\n");
}

TEST(Ferry, RebuildsLostMarksFromTrailersWithoutReprojecting) {
  FerryTwoChanges f;
  Session& s = f.s;
  ASSERT_EQ(s.run({"ferry", "--git-dir", "mirror.git"}).status, 0);
  // The copy is taken before the deletion so that the rebuilt file can be compared byte for byte,
  // the order of its lines included.
  const std::string marks = s.read_file(".varn/git-mirror/marks");
  std::filesystem::remove(s.work() / ".varn/git-mirror/marks");
  // Each projected commit names its version in the Varn-Change-Id trailer, which is enough to
  // restore the marks. The commit count below shows that no change was projected a second time.
  expect_ok(s.run({"ferry"}),
            "note: rebuilt 2 mark(s) from commit trailers\n"
            "ferry: up to date (nothing to ingest or project)\n");
  EXPECT_EQ(s.read_file(".varn/git-mirror/marks"), marks);
  EXPECT_EQ(git_out(s, "rev-list --count --all"), "2\n");
}

// Plaintext that must never reach git: a restricted file, an embargoed one and a ticket.
constexpr std::string_view kSecretText = "only alice may read this\n";
constexpr std::string_view kLateText = "not before the embargo lifts\n";
constexpr std::string_view kTicketText = "ticket body stays in varn\n";

// This is the whole tree a clone must show. The fixture writes two of these files from the map
// itself, so input and expected value cannot drift apart. The attributes file names both sealed
// files and is still published.
const std::map<std::string, std::string> kPublished = {
    {".varnattributes", "secret.txt restricted=alice\nlate.txt embargoed=1900000000\n"},
    {"a.txt", "a\nand more\n"},
    {"docs/guide.md", "# guide\n"},
};

// Three signed changes, the last adding a restricted file, an embargoed one and a ticket beside an
// edit git carries; the mirror lives beside the working tree, so no later capture takes it in.
struct FerrySealed {
  Session s;
  // It is set last in the constructor and built from the parent directory, since nothing exists at
  // the mirror's own path until a test runs the first ferry, and canonical would throw there.
  std::filesystem::path mirror;

  FerrySealed() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    // The rules are finalized in the first change, before the files they name exist, so those
    // files are sealed from their first capture on.
    s.write_file(".varnattributes", kPublished.at(".varnattributes"));
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first change"}).status, 0);
    s.make_dir("docs");
    s.write_file("docs/guide.md", "# guide\n");
    EXPECT_EQ(s.run({"new", "-m", "second change"}).status, 0);
    s.write_file("a.txt", kPublished.at("a.txt"));
    s.write_file("secret.txt", kSecretText);
    s.write_file("late.txt", kLateText);
    s.make_dir("tickets");
    s.write_file("tickets/t1.md", kTicketText);
    EXPECT_EQ(s.run({"new", "-m", "sealed and tickets"}).status, 0);
    mirror = std::filesystem::canonical(s.work()).parent_path() / "mirror.git";
  }
  std::string git(const std::string& args) const { return git_in(s, "../mirror.git", args); }
  // The version a projected commit names, from its trailer.
  std::string version_of(const std::string& rev) const {
    return git("log -1 '--format=%(trailers:key=Varn-Change-Id,valueonly,unfold)' " + rev)
        .substr(0, 64);
  }
};

void expect_no_secret_bytes(const std::string& where, const std::string& bytes) {
  // Each text is searched without its final newline, so it is also found where something else
  // follows it.
  for (const std::string_view secret : {kSecretText, kLateText, kTicketText}) {
    EXPECT_EQ(bytes.find(secret.substr(0, secret.size() - 1)), std::string::npos)
        << where << " holds " << secret;
  }
}

TEST(Ferry, RestrictedEmbargoedAndTicketBytesNeverReachGit) {
  FerrySealed f;
  Session& s = f.s;
  const Result first = s.run({"ferry", "--git-dir", "../mirror.git"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> lines = text_lines(first.out);
  ASSERT_EQ(lines.size(), 3U) << first.out;
  EXPECT_TRUE(lines[0].starts_with("note: initialized bare mirror at ")) << lines[0];
  // The names come sorted, and the ticket is neither counted nor named. The two earlier changes
  // hold no sealed path and so print no such note.
  EXPECT_EQ(lines[1], "note: publication of " + f.version_of("main").substr(0, 16) +
                          " omitted 2 sealed path(s): late.txt, secret.txt");
  EXPECT_EQ(lines[2], "ferry: ingested 0 git commit(s), projected 3 varn change(s)");

  for (const char* rev : {"main", "main~1", "main~2"}) {
    const std::string listed = f.git(std::string("ls-tree -r --name-only ") + rev);
    for (const char* hidden : {"secret.txt", "late.txt", "tickets"}) {
      EXPECT_EQ(listed.find(hidden), std::string::npos) << rev << " lists " << hidden;
    }
  }
  EXPECT_EQ(f.git("ls-tree -r --name-only main"), ".varnattributes\na.txt\ndocs/guide.md\n");
  // Git stores objects compressed, so a search of the files on disk would miss text inside them.
  // cat-file prints the content of all objects, including those no ref reaches. The loops below
  // then search the mirror's files as they lie on disk, and ferry's own records.
  expect_no_secret_bytes("the object store", f.git("cat-file --batch-all-objects --batch"));
  for (const auto& [path, bytes] : files_under(f.mirror)) expect_no_secret_bytes(path, bytes);
  for (const auto& [path, bytes] : files_under(s.work() / ".varn" / "git-mirror")) {
    expect_no_secret_bytes(path, bytes);
  }

  const Result cloned = s.run_shell("git clone -q ../mirror.git ../clone", s.work());
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  // Comparing whole maps fails on a missing file, an extra one and a changed byte alike. `.git` is
  // skipped because it holds the clone's own data.
  EXPECT_EQ(files_under(s.work().parent_path() / "clone", ".git"), kPublished);
}

TEST(Ferry, RebuildsThreeMarksThenATicketOnlyChangeMakesNoCommit) {
  FerrySealed f;
  Session& s = f.s;
  ASSERT_EQ(s.run({"ferry", "--git-dir", "../mirror.git"}).status, 0);
  const std::string marks = s.read_file(".varn/git-mirror/marks");
  std::filesystem::remove(s.work() / ".varn/git-mirror/marks");
  expect_ok(s.run({"ferry"}),
            "note: rebuilt 3 mark(s) from commit trailers\n"
            "ferry: up to date (nothing to ingest or project)\n");
  EXPECT_EQ(s.read_file(".varn/git-mirror/marks"), marks);

  const std::string main_before = f.git("rev-parse main");
  s.write_file("tickets/t2.md", "a second ticket\n");
  const std::string ticket_only =
      word_after(s.run({"new", "-m", "tickets only"}).out, "finalized working change ", 8);
  // The change is counted apart from the projected ones: without its ticket it would add nothing
  // to git's tree, so no commit is made and `main` stays where it was.
  expect_ok(s.run({"ferry"}),
            "ferry: ingested 0 git commit(s), projected 0 varn change(s); 1 made no commit, since "
            "what they would add to git is tickets, which never reach it (ADR 0098 §8)\n");
  EXPECT_EQ(f.git("rev-parse main"), main_before);
  EXPECT_EQ(f.git("rev-list --count --all"), "3\n");
  // The change has no commit of its own, so its head reference carries its version in the name but
  // points at the last commit of `main`.
  const std::vector<std::string> heads =
      text_lines(f.git("for-each-ref '--format=%(refname) %(objectname)' refs/varn/heads/"));
  ASSERT_EQ(heads.size(), 1U);
  EXPECT_TRUE(heads[0].starts_with("refs/varn/heads/" + ticket_only)) << heads[0];
  EXPECT_TRUE(heads[0].ends_with(" " + main_before.substr(0, 40))) << heads[0];
  const std::string ops = s.run({"op", "log"}).out;
  // The newest operation comes first. This run is logged even with two zero counts, yet the run
  // after it finds nothing to do, so the change is not offered again.
  EXPECT_NE(text_lines(ops).front().find("ferry (+0 ingested, +0 projected)"), std::string::npos)
      << ops;
  expect_ok(s.run({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
}

TEST(Ferry, ForgedVarnTrailersInADescriptionAreNotCarried) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  // The forged id has the length of a real version, so its form alone does not give it away.
  const std::string forged_id(64, '0');
  const std::string version =
      word_after(s.run({"new", "-m",
                        "forged\n\nbody\n\nSigned-off-by: bob <bob@example.com>\nVarn-Change-Id: " +
                            forged_id + "\nVarn-Provisional: true\nVarn-Author: " + forged_id})
                     .out,
                 "finalized working change ", 8);
  ASSERT_EQ(s.run({"ferry", "--git-dir", "../mirror.git"}).status, 0);
  const std::vector<std::string> trailers =
      text_lines(git_in(s, "../mirror.git", "log -1 '--format=%(trailers:only,unfold)' main"));
  ASSERT_GE(trailers.size(), 4U);
  EXPECT_EQ(trailers[0], "Signed-off-by: bob <bob@example.com>");
  // The ordinary sign-off stays and comes first, and ferry's own trailers follow it. A forged
  // Varn-Change-Id kept in the message would compete with the real one when marks are rebuilt from
  // trailers.
  EXPECT_TRUE(trailers[1].starts_with("Varn-Change-Id: " + version)) << trailers[1];
  EXPECT_TRUE(trailers[2].starts_with("Varn-Author: ")) << trailers[2];
  EXPECT_NE(trailers[2], "Varn-Author: " + forged_id);
  EXPECT_TRUE(trailers[3].starts_with("Varn-Signature: ")) << trailers[3];
  const std::string message = git_in(s, "../mirror.git", "log -1 --format=%B main");
  EXPECT_TRUE(message.starts_with("forged\n\nbody\n\n")) << message;
  EXPECT_EQ(message.find("Varn-Provisional"), std::string::npos) << message;
  EXPECT_EQ(message.find(forged_id), std::string::npos) << message;

  // Lost marks come back naming the version itself, and the next run takes the commit as
  // git `main`'s own.
  const std::string marks = s.read_file(".varn/git-mirror/marks");
  std::filesystem::remove(s.work() / ".varn/git-mirror/marks");
  expect_ok(s.run({"ferry"}),
            "note: rebuilt 1 mark(s) from commit trailers\n"
            "ferry: up to date (nothing to ingest or project)\n");
  EXPECT_EQ(s.read_file(".varn/git-mirror/marks"), marks);
}

TEST(Ferry, LeavesACheckedOutMainToGitAndAdoptsItsHistoryAsTheBaseline) {
  Session s;
  // The identity is passed on the command line so that the commit also works on a machine with no
  // git user set up.
  const std::string git_id = "git -c user.name=g -c user.email=g@example.com ";
  ASSERT_EQ(s.run_shell("git init -q --initial-branch=main ../checkout && echo hi > "
                        "../checkout/g.txt && " +
                            git_id + "-C ../checkout add g.txt && " + git_id +
                            "-C ../checkout commit -qm 'git root'",
                        s.work())
                .status,
            0);
  const std::string root = git_in(s, "../checkout", "rev-parse main").substr(0, 40);
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "first change"}).status, 0);
  // A checked-out branch is left where it is: moving it from outside would leave the checkout's
  // index and files behind the new tip. The projected line is reached through refs/varn instead.
  const std::string checked_out =
      "note: main is checked out in the mirror — left to git (refs/varn/* updated)\n";
  // The first change gets no commit: git's root is adopted as the baseline in its place, so the
  // pass ends with nothing to project.
  expect_ok(s.run({"ferry", "--git-dir", "../checkout"}),
            "note: pinned mirror core.autocrlf=false (byte-faithful, ADR 0028; #934)\n"
            "note: adopted existing git history at " +
                root.substr(0, 12) + " as the pre-bridge baseline (not ingested)\n" + checked_out +
                "ferry: up to date (nothing to ingest or project)\n");
  const std::vector<std::string> marks = text_lines(s.read_file(".varn/git-mirror/marks"));
  ASSERT_EQ(marks.size(), 1U);
  EXPECT_TRUE(marks[0].starts_with(root + " ")) << marks[0];
  EXPECT_TRUE(marks[0].ends_with(" git")) << marks[0];

  s.write_file("a.txt", "two\n");
  const std::string second =
      word_after(s.run({"new", "-m", "second change"}).out, "finalized working change ", 8);
  expect_ok(s.run({"ferry"}),
            checked_out + "ferry: ingested 0 git commit(s), projected 1 varn change(s)\n");
  EXPECT_EQ(git_in(s, "../checkout", "rev-parse main").substr(0, 40), root);
  EXPECT_EQ(git_in(s, "../checkout", "status --porcelain"), "");
  const std::string head_ref =
      text_lines(git_in(s, "../checkout", "for-each-ref '--format=%(refname)' refs/varn/heads/"))
          .at(0);
  EXPECT_TRUE(head_ref.starts_with("refs/varn/heads/" + second)) << head_ref;
  // The second change's commit has git's root as its parent, so the baseline stands where a commit
  // for the first change would have been.
  EXPECT_EQ(git_in(s, "../checkout", "log --format=%s " + head_ref), "second change\ngit root\n");
}

TEST(Ferry, RefusesToProjectALanesUnlandedLine) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "first change"}).status, 0);
  ASSERT_EQ(s.run({"ferry", "--git-dir", "../mirror.git"}).status, 0);
  const std::string main_before = git_in(s, "../mirror.git", "rev-parse main");
  const std::string refs_before = git_in(s, "../mirror.git", "for-each-ref");
  const std::string marks_before = s.read_file(".varn/git-mirror/marks");
  const Result spawned = s.run({"lane", "new", "--at", "../ln"});
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const std::filesystem::path lane = s.work().parent_path() / "ln";
  s.write_file(lane / "b.txt", "lane work\n");
  const Result made = s.run({"new", "-m", "lane work"}, {}, lane);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string ops_before = s.run({"op", "log"}, {}, lane).out;
  const std::string lane_version = word_after(made.out, "finalized working change ", 8);

  const Result refused = s.run({"ferry"}, {}, lane);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // lane_version is the first 8 characters of the id, while the message prints 16. The expected
  // text therefore breaks off in mid-id, and the closing parenthesis is looked for 8 characters
  // further on.
  const std::string expected_start =
      "varn: refusing to project from a lane: this pass would move the mirror's `main` onto 1 "
      "change(s) no land has carried (" +
      lane_version;
  EXPECT_TRUE(refused.err.starts_with(expected_start)) << refused.err;
  EXPECT_NE(refused.err.find(
                "), and the mirror is shared, so the next land from any position would push them "
                "to git `main` whether or not a PR reviewed them (#2366). This pass projected "
                "nothing.\n  a lane's line reaches `main` through `varn-first land`: to land it "
                "through review, redo the work in a fresh lane: `varn lane new` from the primary, "
                "copy across the files this lane changed (first checking that landed main has not "
                "changed them beyond what this lane holds), then `varn describe -m`, `varn-first "
                "review`, and land the new PR (#962).\n"),
            std::string::npos)
      << refused.err;
  // The short id is the version's first 16 hex digits, closed by the parenthesis.
  EXPECT_EQ(refused.err.find(')', expected_start.size()), expected_start.size() + 8) << refused.err;
  EXPECT_EQ(git_in(s, "../mirror.git", "rev-parse main"), main_before);
  // The listing covers refs/varn as well as `main`, so a head reference made for the lane's change
  // would show too.
  EXPECT_EQ(git_in(s, "../mirror.git", "for-each-ref"), refs_before);
  EXPECT_EQ(s.read_file(".varn/git-mirror/marks"), marks_before);
  EXPECT_EQ(s.run({"op", "log"}, {}, lane).out, ops_before);
}

TEST(Ferry, RefusesOverOpenConflictsNamingEachPath) {
  ConflictRepo r;
  r.write_conflicts(r.both());
  // The refusal comes after the mirror is set up: the note about the new bare repository closes
  // the error text, but the mirror gets no `main`.
  const Result refused = r.s.run({"ferry", "--git-dir", "../mirror.git"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with(
      "varn: refusing to project over 2 open conflict(s) — resolving them is what decides which "
      "side lands:\n  a.txt\n  b.txt\n`varn resolve <path> <file>` each one (`varn diff "
      "--conflict <path>` shows every side), then re-run. Resolving is the forward remedy; a view "
      "step (`varn undo` / `varn op restore`) also clears the set, by moving off the state that "
      "recorded it rather than by answering it.\n  note: initialized bare mirror at "))
      << refused.err;
  // A non-zero exit is expected here, so git is run directly and not through git_in, which would
  // fail the test.
  const Result no_main =
      r.s.run_shell("git -C ../mirror.git rev-parse --verify -q refs/heads/main", r.s.work());
  EXPECT_NE(no_main.status, 0) << no_main.out;
}

TEST(Ferry, HeadsAndAdoptReadTheProjectedMain) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "first change"}).status, 0);
  s.write_file("a.txt", "two\n");
  const std::string second =
      word_after(s.run({"new", "-m", "second change"}).out, "finalized working change ", 8);
  // With no mirror bound, `heads` has nothing to compare with and says so; after the ferry the
  // same command names landed main.
  EXPECT_NE(s.run({"heads"}).out.find("no mirror main to compare against"), std::string::npos);
  ASSERT_EQ(s.run({"ferry", "--git-dir", "../mirror.git"}).status, 0);
  const std::string heads = s.run({"heads"}).out;
  EXPECT_NE(heads.find(" · landed main · "), std::string::npos) << heads;
  EXPECT_EQ(heads.find("no mirror main"), std::string::npos) << heads;

  // A line past the projected main, then settling back onto it.
  s.write_file("a.txt", "three\n");
  // The third change is finalized but not ferried, so the mirror's `main` still stands at the
  // second and this line is one change ahead.
  ASSERT_EQ(s.run({"new", "-m", "third change"}).status, 0);
  // `adopt` accepts the 8-character short version. It moves the position there and gives up the
  // later line without deleting it, and a.txt goes back to "two".
  expect_ok(s.run({"adopt", second}),
            "adopted " + second +
                " — the dock now sits on it, no merge\n"
                "  discarded the divergent line (1 head(s) abandoned)\n"
                "  nothing was deleted; `varn undo` brings the line back (see `varn op log`)\n");
  EXPECT_EQ(s.read_file("a.txt"), "two\n");
  const std::string settled = s.run({"heads"}).out;
  // `@` marks the current position, which must be the adopted version itself and not a merge on
  // top of it.
  EXPECT_NE(settled.find("@ " + second + "  second change\n"), std::string::npos) << settled;
  EXPECT_NE(settled.find(" · landed main · "), std::string::npos) << settled;
}

}  // namespace
}  // namespace varn::test
