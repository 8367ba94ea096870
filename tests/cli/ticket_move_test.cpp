// `varn ticket move`: a ticket rewritten byte for byte under another space's directory, its old
// files removed, with consent asked wherever the move may widen its readers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "tests/cli/ticket_repo.hpp"

namespace varn::test::ticket_move_verb {
namespace {

namespace fs = std::filesystem;

// It starts with a line break and ends without one, so it can be glued straight after the list of
// written paths, and a following "\nnote: ..." still starts its own line.
const std::string kRidesAlong = "\nit rides along in the open change, like any file you write";

// The shared ticket repository under the given attribute rules.
struct MoveRepo : TicketRepo {
  // The base repository is built first, and the rules are on disk before a test files its first
  // ticket, so each ticket is judged by them from the start.
  explicit MoveRepo(std::string_view rules) { s.write_file(".varnattributes", rules); }
};

// Takes one ticket through a refusal, a publish and a return, comparing the same two snapshots
// along the way: the bytes of `meta`, which must survive each step, and the bytes of the store,
// which must not change at all.
TEST(TicketMove, ToPublishedAndBack) {
  MoveRepo repo("");
  const std::string id = repo.file({"--title", "T"});
  const std::string meta = repo.s.read_file("tickets/" + id + "/meta");
  // Taken after filing and before the first move, so any difference found at the end could only
  // come from the moves.
  const std::map<std::string, std::string> store = store_file_bytes(repo.s.work());

  // A destination under tickets/public/ is accepted only when a rule already publishes it. The
  // refusal must spell out the exact rule line, because the verb leaves the attributes file for
  // the operator to edit.
  expect_refused(
      repo.ticket({"move", id, "--published"}),
      refusal("tickets/public/" + id +
              "/meta would not be published: no rule in .varnattributes matches it. A ticket "
              "under tickets/public/ is published (spec §3), and publishing is the operator's "
              "act, so this verb writes no rule: add the line\n  tickets/public/** published\nto "
              ".varnattributes, and run it again"));
  EXPECT_EQ(repo.s.read_file("tickets/" + id + "/meta"), meta);
  // The refusal has to come before any directory is made: an empty tickets/public left behind
  // would fail here.
  EXPECT_FALSE(repo.exists("tickets/public"));

  // This is the very line the refusal asked for. Nothing else changes between the two runs, so the
  // rule alone turns the refusal into a success.
  repo.s.write_file(".varnattributes", "tickets/public/** published\n");
  const Result published = repo.ticket({"move", id, "--published"});
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.out, "moved " + id + " to public\n");
  // The whole of stderr is compared. The ticket has neither body nor events, so `meta` is the one
  // path in the "wrote" list, and the publish note comes last.
  EXPECT_EQ(published.err, "moved tickets/" + id + " to tickets/public/" + id +
                               ": wrote tickets/public/" + id + "/meta" + kRidesAlong +
                               "\nnote: this file is published, and the capture that records a "
                               "newly published path refuses it until it is consented with "
                               "--allow-publish <path>\n");
  EXPECT_EQ(repo.s.read_file("tickets/public/" + id + "/meta"), meta);
  // The ticket's old directory must go too, not just the files in it.
  EXPECT_FALSE(repo.exists("tickets/" + id));

  // Asking for the space the ticket is already in is an error, not a silent success, so a script
  // can tell a real move from one that had nothing to do.
  expect_refused(repo.ticket({"move", id, "--published"}), refusal(id + " is already public"));

  // No consent flag is needed in this direction, since internal has fewer readers than published.
  // The command warns instead that what was already published cannot be taken back.
  const Result back = repo.ticket({"move", id, "--internal"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "moved " + id + " to internal\n");
  EXPECT_EQ(back.err, "moved tickets/public/" + id + " to tickets/" + id + ": wrote tickets/" + id +
                          "/meta" + kRidesAlong + "\nnote: what of " + id +
                          " was already published stays world-readable forever: a publication "
                          "is per object and is never withdrawn, so this seals only what is "
                          "written from now on, and `varn burn` is the one remedy for bytes "
                          "already disclosed (spec §3)\n");
  EXPECT_EQ(repo.s.read_file("tickets/" + id + "/meta"), meta);
  // The ticket was the only one in the public space, so the emptied parent directory is removed
  // along with the ticket's own.
  EXPECT_FALSE(repo.exists("tickets/public"));
  // The store is as it was: a move records nothing.
  EXPECT_EQ(store_file_bytes(repo.s.work()), store);
}

// Leaving a restricted group for the internal space widens the readers from alice to every member,
// so the move must stop until --allow-demote is given, and must then carry the body and the label
// event as well as `meta`.
TEST(TicketMove, RestrictedToInternalIsADemotion) {
  MoveRepo repo("tickets/ops/** restricted=alice\n");
  repo.s.write_file("body.txt", "the body\n");
  const std::string id =
      repo.file({"--title", "T", "--restricted-to", "ops", "--body-file", "body.txt"});
  // The label adds an event file under l/, which gives the move a nested directory to carry and
  // not only files at the top of the ticket.
  ASSERT_EQ(repo.ticket({"label", id, "x"}).status, 0);
  const std::string old_dir = "tickets/ops/" + id;
  const std::string meta = repo.s.read_file(old_dir + "/meta");

  expect_refused(
      repo.ticket({"move", id, "--internal"}),
      refusal(id + " is restricted to ops, and moving it to internal makes it readable by "
                   "every member of the repo: a demotion. The capture's demotion guard "
                   "compares a path with its own history, and a move gives every file a "
                   "new path, so it would not ask; consent here with --allow-demote"));
  // Consent is asked before anything is touched, so the ticket is still whole in its old place and
  // the same command can be repeated with the flag.
  EXPECT_EQ(repo.s.read_file(old_dir + "/meta"), meta);

  const Result moved = repo.ticket({"move", id, "--internal", "--allow-demote"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "moved " + id + " to internal\n");
  // Only the start is compared, because the label's file name is generated and unknown to the
  // test. The expected text therefore stops at "/l/".
  EXPECT_TRUE(moved.err.starts_with("moved " + old_dir + " to tickets/" + id + ": wrote tickets/" +
                                    id + "/body, tickets/" + id + "/l/"))
      << moved.err;
  EXPECT_EQ(repo.s.read_file("tickets/" + id + "/meta"), meta);
  EXPECT_EQ(repo.s.read_file("tickets/" + id + "/body"), "the body\n");
  // The group directory held this ticket alone, so it goes with it.
  EXPECT_FALSE(repo.exists("tickets/ops"));
}

// Readers are compared by identity, not by group name. Going from a {alice} to b {alice, bob} adds
// bob and needs consent; going back from b to a adds nobody and does not.
TEST(TicketMove, BetweenGroupsAsksWhenTheReadersWiden) {
  MoveRepo repo("tickets/a/** restricted=alice\ntickets/b/** restricted=alice,bob\n");
  const std::string id = repo.file({"--title", "T", "--restricted-to", "a"});
  expect_refused(repo.ticket({"move", id, "--restricted-to", "b"}),
                 refusal(id + " is restricted to a, and moving it to b may let an identity read it "
                              "that could not before: line 2 of .varnattributes (`tickets/b/** "
                              "restricted=alice,bob`) names bob, and line 1 of .varnattributes "
                              "(`tickets/a/** restricted=alice`) does not. The capture's demotion "
                              "guard compares a path with its own history, and a move gives every "
                              "file a new path, so it would not ask; consent here with "
                              "--allow-demote"));
  // The refused move must leave the ticket in group a, since the consented run below starts from
  // there.
  EXPECT_TRUE(repo.exists("tickets/a/" + id + "/meta"));
  EXPECT_EQ(repo.ticket({"move", id, "--restricted-to", "b", "--allow-demote"}).out,
            "moved " + id + " to b\n");
  // Narrowing needs no consent.
  EXPECT_EQ(repo.ticket({"move", id, "--restricted-to", "a"}).out, "moved " + id + " to a\n");
  // Group b held only this ticket, so the move back to a removes its directory again.
  EXPECT_FALSE(repo.exists("tickets/b"));
}

// Guards against losing whatever already stands at a destination path, even when it is not a
// ticket file. The publishing rule is in place from the start, so the missing-rule refusal cannot
// be what stops the move.
TEST(TicketMove, RefusesToOverwriteADestinationEntry) {
  MoveRepo repo("tickets/public/** published\n");
  const std::string id = repo.file({"--title", "T"});
  // A link is no ticket file the loader reads, but it stands where the move would write.
  fs::create_directories(repo.s.work() / "tickets/public" / id);
  // The link's target does not exist. A check that follows links would call the path free, so the
  // refusal shows that the directory entry itself is looked at.
  fs::create_symlink("nowhere", repo.s.work() / "tickets/public" / id / "meta");
  expect_refused(repo.ticket({"move", id, "--published"}),
                 refusal("tickets/public/" + id + "/meta is already on disk, so moving " + id +
                         " there would overwrite it"));
  // The source must survive the refusal; otherwise the ticket would be left with no `meta` in
  // either place.
  EXPECT_TRUE(repo.exists("tickets/" + id + "/meta"));
}

// Every file kept is judged by its own path's rule, not by the space its ticket is in.
TEST(TicketMove, AsksWhenOneFilesReadersWiden) {
  {
    SCOPED_TRACE("an attachment a rule of its own keeps narrower");
    MoveRepo repo("tickets/*/a/** restricted=alice\ntickets/ops/** restricted=alice,bob\n");
    const std::string id = repo.file({"--title", "x"});
    repo.s.write_file("n.txt", "S\n");
    ASSERT_EQ(repo.ticket({"attach", id, "n.txt"}).status, 0);
    ASSERT_EQ(repo.s.run({"new", "-m", "base"}).status, 0);
    std::string attachment;
    // The name the attachment gets on disk is not assumed. Its directory holds exactly one entry,
    // so the loop simply picks that one up.
    for (const auto& entry : fs::directory_iterator(repo.s.work() / "tickets" / id / "a")) {
      attachment = "a/" + entry.path().filename().string();
    }
    // For the ticket as a whole this move narrows, from internal to a group. Only the attachment
    // gains a reader, from alice to alice and bob, so a check made on the spaces alone would let
    // it through.
    const Result refused = repo.ticket({"move", id, "--restricted-to", "ops"});
    expect_refused(
        refused,
        refusal("tickets/" + id + "/" + attachment +
                " is sealed restricted=alice by line 1 of .varnattributes (`tickets/*/a/** "
                "restricted=alice`), and moving " +
                id + " puts it at tickets/ops/" + id + "/" + attachment +
                ", sealed restricted=alice,bob by line 2 of .varnattributes (`tickets/ops/** "
                "restricted=alice,bob`): an identity may read it that could not before. The "
                "capture's demotion guard compares a path with its own history, and a move gives "
                "every file a new path, so it would not ask; consent here with --allow-demote"));
    EXPECT_TRUE(repo.exists("tickets/" + id + "/" + attachment));
    EXPECT_FALSE(repo.exists("tickets/ops"));
    // One bare flag consents for the whole ticket; the attachment does not have to be named.
    const Result moved = repo.ticket({"move", id, "--restricted-to", "ops", "--allow-demote"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_TRUE(repo.exists("tickets/ops/" + id + "/" + attachment));
  }
  {
    // Splits one ticket over two spaces: `meta` in public and the comment still in ops. Public to
    // internal is a narrowing for `meta`, but the comment goes from alice alone to every member,
    // so consent is still required.
    SCOPED_TRACE("a comment left in a restricted space when meta went public by hand");
    MoveRepo repo("tickets/ops/** restricted=alice\ntickets/public/** published\n");
    const std::string id = repo.file({"--title", "x", "--restricted-to", "ops"});
    repo.s.write_file("c.txt", "secret\n");
    ASSERT_EQ(repo.ticket({"comment", id, "--body-file", "c.txt"}).status, 0);
    fs::create_directories(repo.s.work() / "tickets/public" / id);
    // Renames `meta` alone, which leaves the c/ directory behind under tickets/ops.
    fs::rename(repo.s.work() / "tickets/ops" / id / "meta",
               repo.s.work() / "tickets/public" / id / "meta");
    const Result refused = repo.ticket({"move", id, "--internal"});
    EXPECT_NE(refused.status, 0);
    // A fragment is searched for because the comment's file name is generated. The text stops at
    // "/c/", just before that name.
    EXPECT_NE(refused.err.find(" is sealed restricted=alice by line 1 of .varnattributes "
                               "(`tickets/ops/** restricted=alice`), and moving " +
                               id + " puts it at tickets/" + id + "/c/"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(repo.exists("tickets/ops/" + id));
    // No internal directory may appear on refusal, although the move would have had files to bring
    // there from two places.
    EXPECT_FALSE(repo.exists("tickets/" + id));
    const Result moved = repo.ticket({"move", id, "--internal", "--allow-demote"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    // The files were gathered from both spaces, so both of the directories they came from must be
    // gone, not only the one that held `meta`.
    EXPECT_FALSE(repo.exists("tickets/ops"));
    EXPECT_FALSE(repo.exists("tickets/public"));
  }
}

// A move killed at any of its durable steps is finished by running it again, whichever space
// `meta` had reached.
TEST(TicketMove, AKilledMoveIsFinishedByARetry) {
  // Works in two passes. A traced move lists the numbered steps that touch ticket paths; then, for
  // each of those steps, the move is killed there, run again, checked and undone.
  MoveRepo repo("tickets/ops/** restricted=alice\n");
  repo.s.write_file("body.txt", "the body\n");
  const std::string id = repo.file({"--title", "T", "--body-file", "body.txt"});
  ASSERT_EQ(repo.ticket({"label", id, "x"}).status, 0);
  const std::string old_dir = "tickets/" + id;
  std::vector<std::string> names;
  // Walks into subdirectories because the label lies under l/. Names are kept relative to the
  // ticket, so the same list can be looked up under the new directory.
  for (const auto& entry : fs::recursive_directory_iterator(repo.s.work() / old_dir)) {
    if (entry.is_regular_file()) {
      names.push_back(fs::relative(entry.path(), repo.s.work() / old_dir).string());
    }
  }
  std::map<std::string, std::string> bytes;
  for (const std::string& name : names) bytes[name] = repo.s.read_file(old_dir + "/" + name);

  const fs::path trace = repo.s.home().parent_path() / "move-trace";
  // This run is not killed; it only records the steps. The variable is unset straight afterwards
  // so that later moves do not write to the trace.
  repo.s.set_env("VARN_CRASH_TRACE", trace.string());
  ASSERT_EQ(repo.ticket({"move", id, "--restricted-to", "ops"}).status, 0);
  repo.s.unset_env("VARN_CRASH_TRACE");
  // Without a trace there are no step numbers to crash at, so the test reports itself as skipped
  // instead of passing without having tried anything.
  if (!fs::exists(trace)) GTEST_SKIP() << "this build has no crash points";
  // Brings the ticket back to internal, the state the traced move started from, so that the
  // recorded step numbers fit each later run. Going from ops to internal widens the readers, hence
  // the flag.
  ASSERT_EQ(repo.ticket({"move", id, "--internal", "--allow-demote"}).status, 0);
  std::vector<std::size_t> steps;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = tab_fields(line);
    // Keeps lines of three tab-separated fields whose last one is a ticket path, absolute or
    // relative. A line with 7 first and tickets/ops/x last gives step 7; steps on other paths are
    // dropped.
    if (fields.size() == 3 &&
        (fields[2].find("/tickets/") != std::string::npos || fields[2].starts_with("tickets/"))) {
      steps.push_back(std::stoul(fields[0]));
    }
  }
  // With an empty list the loop below would never run and the test would pass without a single
  // crash.
  ASSERT_FALSE(steps.empty());
  for (const std::size_t step : steps) {
    SCOPED_TRACE(step);
    repo.s.set_env("VARN_CRASH_AT", std::to_string(step));
    // A non-zero status shows that the run really was cut short. Had the step not been reached,
    // the move would have succeeded and the retry would prove nothing.
    EXPECT_NE(repo.ticket({"move", id, "--restricted-to", "ops"}).status, 0);
    // Must be cleared before the retry, or the retry would be told to crash at the same step.
    repo.s.unset_env("VARN_CRASH_AT");
    const Result retried = repo.ticket({"move", id, "--restricted-to", "ops"});
    ASSERT_EQ(retried.status, 0) << retried.err;
    // The retry reports the same line as a move that was never interrupted, even if some files had
    // already arrived.
    EXPECT_EQ(retried.out, "moved " + id + " to ops\n");
    EXPECT_FALSE(repo.exists(old_dir));
    for (const std::string& name : names) {
      EXPECT_EQ(repo.s.read_file("tickets/ops/" + id + "/" + name), bytes[name]) << name;
    }
    // A finished move is refused as already done, while the retry of a half-finished one was
    // accepted. This pair shows that nothing was left over for another run to pick up.
    expect_refused(repo.ticket({"move", id, "--restricted-to", "ops"}),
                   refusal(id + " is already ops"));
    // Resets the ticket to internal for the next step. It is an ASSERT because every later round
    // would start from the wrong space if it failed.
    ASSERT_EQ(repo.ticket({"move", id, "--internal", "--allow-demote"}).status, 0);
  }
}

// Nothing records the consent a move takes, so the capture that records it asks again for the
// bytes its recorded tree holds under the stricter seal: the move's note and the capture's
// refusal name the same flags, consent given there is asked no more, and once pushed the moved
// ticket reads for bob, whom the restricted one kept out.
TEST(TicketMove, AConsentedMoveIsRecordedWithTheFlagsItNames) {
  RelayPeers p;
  // Uses EXPECT, so a failed command is reported with both of its streams while the test carries
  // on.
  const auto ok = [](const Result& r) { EXPECT_EQ(r.status, 0) << r.out << r.err; };
  p.s.write_file("alice/.varnattributes", "tickets/ops/** restricted=alice\n");
  p.s.write_file("body.txt", "mk-moved-ticket-body\n");
  // The body file lies in the shared work directory, not in alice's repository, so it is passed by
  // its absolute path.
  const Result filed = p.alice({"ticket", "new", "--title", "T", "--restricted-to", "ops",
                                "--body-file", (p.s.work() / "body.txt").string()});
  ASSERT_EQ(filed.status, 0) << filed.err;
  // The output starts with the ticket id, which is 8 letters long.
  const std::string id = filed.out.substr(0, 8);
  ok(p.alice({"new", "-m", "filed"}));
  ok(p.alice({"push"}));
  ok(p.bob({"pull"}));
  // Sets the baseline: before the move bob receives the ticket but cannot read it. Without this,
  // reading the body at the end would not show that the move changed anything.
  const Result withheld = p.bob({"ticket", "show", id});
  EXPECT_NE(withheld.out.find("this identity holds no key for it"), std::string::npos)
      << withheld.out;
  EXPECT_EQ(withheld.out.find("mk-moved-ticket-body"), std::string::npos);

  const std::string body = "tickets/" + id + "/body";
  const std::string meta = "tickets/" + id + "/meta";
  // The same string is expected in the move's note and in the capture's refusal, so the two cannot
  // drift apart in paths or in order.
  const std::string flags = "--allow-demote " + body + " --allow-demote " + meta;
  // Here the flag stands bare and covers the whole ticket, whereas `varn new` below wants one
  // --allow-demote for each path.
  const Result moved = p.alice({"ticket", "move", id, "--internal", "--allow-demote"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(moved.err.ends_with(
      "\nnote: nothing records the consent given here, and the next capture finds bytes it "
      "recorded under the stricter seal at wider paths, so it asks again: pass `" +
      flags + "` to the next `varn new`\n"))
      << moved.err;

  // Run without consent on purpose. The capture recognises the bytes it recorded under tickets/ops
  // and names the old path of each file, so the reader can see that a move caused the refusal and
  // not a rule change.
  const Result refused = p.alice({"new", "-m", "moved"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err,
            refusal("refusing to demote visibility of " + body + ", " + meta +
                    ": an attributes change would re-seal private content more readably; restore "
                    "the .varnattributes rule, or re-run with `--allow-demote <path>` to demote "
                    "deliberately\ntheir bytes are recorded under a stricter seal at another "
                    "path, and a move or a copy carries that seal with them (" +
                    body + " holds the bytes of tickets/ops/" + id + "/body, " + meta +
                    " holds the bytes of tickets/ops/" + id +
                    "/meta); to record them where they "
                    "are now, re-run with `" +
                    flags +
                    "`, or move them back — this refusal comes from that move or copy, not from "
                    "a .varnattributes change"));
  ok(p.alice({"new", "-m", "moved", "--allow-demote", body, "--allow-demote", meta}));
  // Consent given once stands.
  p.s.write_file("alice/other.txt", "other\n");
  // Records an unrelated file with no flags at all. If the capture still compared the ticket with
  // its old seal, it would refuse here.
  ok(p.alice({"new", "-m", "after"}));
  ok(p.alice({"push"}));

  ok(p.bob({"pull"}));
  const Result shown = p.bob({"ticket", "show", id});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("mk-moved-ticket-body"), std::string::npos) << shown.out;
  // Bob's pull must write the readable body at the new path, and the check after it makes sure no
  // trace of the old group directory stays in his working copy.
  EXPECT_EQ(p.s.read_file("bob/" + body), "mk-moved-ticket-body\n");
  EXPECT_FALSE(std::filesystem::exists(p.s.work() / "bob/tickets/ops"));
}

// Without anything recorded under the old seal, the capture has nothing to ask, and the note
// says nothing of it.
TEST(TicketMove, AConsentedMoveOfAnUnrecordedTicketAsksNoMore) {
  MoveRepo repo("tickets/ops/** restricted=alice\n");
  const std::string id = repo.file({"--title", "T", "--restricted-to", "ops"});
  const Result moved = repo.ticket({"move", id, "--internal", "--allow-demote"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  // Looks for a phrase from the note the previous test expects in full. Its absence shows that the
  // note depends on there being recorded bytes, not on the consent flag alone.
  EXPECT_EQ(moved.err.find("asks again"), std::string::npos) << moved.err;
  // No --allow-demote is passed, so success here means the capture found no stricter seal to
  // compare with.
  const Result recorded = repo.s.run({"new", "-m", "moved"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
}

TEST(TicketMove, Refusals) {
  MoveRepo repo("");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first id has the wrong form; the second is well formed but belongs to no ticket. They must
  // give different messages, so a typing mistake is not reported as a missing ticket.
  const std::vector<Case> cases = {
      {{"move", "abc", "--internal"}, "'abc' is not a ticket id (8 letters of k-z)"},
      {{"move", "kkkkkkkk", "--internal"}, "no ticket kkkkkkkk at this position"},
  };
  for (const Case& c : cases) expect_refused(repo.ticket(c.args), refusal(c.message));
  const std::string id = repo.file({"--title", "T"});
  // A ticket filed without a space option is internal, so this asks for the space it is already
  // in.
  expect_refused(repo.ticket({"move", id, "--internal"}), refusal(id + " is already internal"));
}

}  // namespace
}  // namespace varn::test::ticket_move_verb
