// `varn ticket comment`, `resolve`, `label`, `wait` and `attach`: each adds exactly one event file
// to a ticket in the working tree and rewrites none.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/ticket_repo.hpp"

namespace varn::test::ticket_event_verbs {
namespace {

namespace fs = std::filesystem;

// The leading newline ends the "wrote <path>" line and the trailing one ends the whole message.
// Where a note follows, the tests cut the last character with substr and start the note with its
// own newline, so the pieces join without a blank line.
const std::string kRidesAlong = "\nit rides along in the open change, like any file you write\n";

// The shared ticket repository, and the event files its runs name.
struct EventRepo : TicketRepo {
  // The event file a writing run names on standard error, checked to be its only path.
  std::string written(const Result& r, const std::string& dir, char letter) const {
    // The letter is the subdirectory that holds one kind of event: l for labels, w for waits, r
    // for resolutions, c for comments, a for attachments. A record filed under the wrong kind
    // fails here.
    const std::string prefix = "wrote " + dir + "/" + letter + "/";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
    // void. A mismatch is recorded and a path is still returned to the caller.
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    // 6 is the length of "wrote ", and 19 is a slash, the letter, another slash and a 16-character
    // file name. For "tickets/" plus an 8-letter id, dir is 16 characters and the path 35. A name
    // of another length shifts the cut and fails the next check.
    const std::string path = r.err.substr(6, dir.size() + 19);
    // A prefix check, since notes may follow the sentence. Callers that need to prove that no note
    // was printed compare the whole of standard error themselves.
    EXPECT_TRUE(r.err.substr(6 + path.size()).starts_with(kRidesAlong)) << r.err;
    return path;
  }
  // Counts regular files at any depth, `meta` included, so a freshly filed ticket counts 1 and
  // each event adds 1. Directories are skipped, and a dir that does not exist makes the iterator
  // throw rather than return 0.
  std::size_t files_under(const std::string& dir) const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(s.work() / dir)) {
      count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
  }
};

TEST(TicketLabel, AddsAndRemovesByOneFileEach) {
  EventRepo repo;
  const std::string id = repo.file({"--title", "t"});
  const std::string dir = "tickets/" + id;
  // Taken after the ticket is filed, so the comparison at the end covers just the label runs,
  // refused ones included.
  const std::map<std::string, std::string> store = store_file_bytes(repo.s.work());

  const Result added = repo.ticket({"label", id, "ux"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "labelled " + id + " ux\n");
  const std::string add_path = repo.written(added, dir, 'l');
  // Full equality, where the helper checked only a prefix: a plain label must print no note after
  // the sentence.
  EXPECT_EQ(added.err, "wrote " + add_path + kRidesAlong);
  EXPECT_EQ(repo.s.read_file(add_path), "author " + repo.author() + "\nlabel ux\nop add\n");

  const Result removed = repo.ticket({"label", id, "ux", "--remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed label ux from " + id + "\n");
  const std::string remove_path = repo.written(removed, dir, 'l');
  // A removal is a second file with the opposite op. Were both runs to share a name, the removal
  // would overwrite the add.
  EXPECT_NE(remove_path, add_path);
  EXPECT_EQ(repo.s.read_file(remove_path), "author " + repo.author() + "\nlabel ux\nop remove\n");
  // The add is untouched beside the removal: 2 events and `meta`.
  EXPECT_EQ(repo.s.read_file(add_path), "author " + repo.author() + "\nlabel ux\nop add\n");
  EXPECT_EQ(repo.files_under(dir), 3u);

  // One value for each way to break the rule: a comma, the lone hyphen that stands for no labels,
  // and a space.
  for (const std::string bad : {"a,b", "-", "two words"}) {
    expect_refused(repo.ticket({"label", id, bad}),
                   refusal("'" + bad +
                           "' is not a label: a label is one word with no comma, and not -, "
                           "because a porcelain row joins labels with commas and spells none as "
                           "- (spec §7.1)"));
  }
  // The count is the same as before the loop, so no refused label left a file behind.
  EXPECT_EQ(repo.files_under(dir), 3u);
  // Nothing is captured or persisted.
  EXPECT_EQ(store_file_bytes(repo.s.work()), store);
}

TEST(TicketWait, AddsClearsAndRefusesItself) {
  EventRepo repo;
  const std::string id = repo.file({"--title", "t"});
  const std::string other = repo.file({"--title", "o"});
  const std::string dir = "tickets/" + id;

  // zzzzzzzz is well formed, eight letters within k-z, but names no ticket. Waiting on it is
  // accepted with a note, so a wait can be recorded before its target exists.
  const Result on_missing = repo.ticket({"wait", id, "--on", "zzzzzzzz"});
  ASSERT_EQ(on_missing.status, 0) << on_missing.err;
  EXPECT_EQ(on_missing.out, id + " waits on zzzzzzzz\n");
  const std::string first = repo.written(on_missing, dir, 'w');
  EXPECT_EQ(on_missing.err, "wrote " + first + kRidesAlong.substr(0, kRidesAlong.size() - 1) +
                                "\nnote: zzzzzzzz is not a ticket at this position yet, and " + id +
                                " waits on it until it is filed and resolved\n");
  EXPECT_EQ(repo.s.read_file(first), "author " + repo.author() + "\non zzzzzzzz\nop add\n");

  // A ticket here draws no note.
  const Result on_ticket = repo.ticket({"wait", id, "--on", other});
  EXPECT_EQ(on_ticket.out, id + " waits on " + other + "\n");
  EXPECT_EQ(on_ticket.err, "wrote " + repo.written(on_ticket, dir, 'w') + kRidesAlong);

  // Clearing an edge that was never added still writes its tombstone, and draws no note.
  const Result cleared = repo.ticket({"wait", id, "--clear", "yyyyyyyy"});
  EXPECT_EQ(cleared.out, id + " no longer waits on yyyyyyyy\n");
  const std::string tombstone = repo.written(cleared, dir, 'w');
  EXPECT_EQ(cleared.err, "wrote " + tombstone + kRidesAlong);
  EXPECT_EQ(repo.s.read_file(tombstone), "author " + repo.author() + "\non yyyyyyyy\nop remove\n");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Both flags share the checks on self-reference and id form. The last two rows concern the
  // waiting ticket itself: unlike the target of --on, it must exist, and a capital K falls outside
  // k-z.
  const std::vector<Case> cases = {
      {{"wait", id, "--on", id}, id + " cannot wait on itself"},
      {{"wait", id, "--clear", id}, id + " cannot wait on itself"},
      {{"wait", id, "--on", "abc"}, "--on 'abc' is not a ticket id (8 letters of k-z)"},
      {{"wait", id, "--clear", "abc"}, "--clear 'abc' is not a ticket id (8 letters of k-z)"},
      {{"wait", "kkkkkkkk", "--on", id}, "no ticket kkkkkkkk at this position"},
      {{"wait", "Kkkkkkkk", "--on", id}, "'Kkkkkkkk' is not a ticket id (8 letters of k-z)"},
  };
  for (const Case& c : cases) expect_refused(repo.ticket(c.args), refusal(c.message));
  // `meta` plus the three accepted waits, two adds and one remove. The six refusals added nothing.
  EXPECT_EQ(repo.files_under(dir), 4u);
}

TEST(TicketResolve, NamesWhatItUnblocksOnlyForTheFirstAnswer) {
  EventRepo repo;
  const std::string a = repo.file({"--title", "A"});
  const std::string b = repo.file({"--title", "B", "--on", a});
  // Waits on a and on an open ticket: stays blocked.
  const std::string open = repo.file({"--title", "Open"});
  // The id is not kept because C must not show up: resolving a leaves it waiting on the open
  // ticket, and the exact output expected below would fail if C were listed as unblocked.
  repo.file({"--title", "C", "--on", a + "," + open});
  // The blank lines around the text are deliberate: they show further down that the body is stored
  // without trimming, while the padded gist is trimmed.
  repo.s.write_file("answer.txt", "\nthe answer\n\n");

  const Result first = repo.ticket({"resolve", a, "--gist", "  ok ", "--body-file", "answer.txt"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "resolved " + a + ": ok\nunblocked " + b + "  B\n");
  const std::string answer = repo.written(first, "tickets/" + a, 'r');
  EXPECT_EQ(first.err, "wrote " + answer + kRidesAlong);
  // One newline ends the gist line, the next is the empty line that closes the header, and the
  // third is the body's own first character. The comparison includes created-at, so it relies on
  // the clock reading the same in each run.
  EXPECT_EQ(repo.s.read_file(answer), "author " + repo.author() +
                                          "\ncreated-at 1970-01-02T00:00:00Z\ngist ok\n\n\nthe "
                                          "answer\n\n");

  // Once captured, a second answer unblocks nothing and is kept beside the first.
  ASSERT_EQ(repo.s.run({"new", "-m", "tickets"}).status, 0);
  repo.s.write_file("again.txt", "another answer\n");
  const Result second = repo.ticket({"resolve", a, "--gist", "again", "--body-file", "again.txt"});
  ASSERT_EQ(second.status, 0) << second.err;
  // Exact equality proves that the "unblocked" line is gone: B was released by the first answer
  // and is not announced again.
  EXPECT_EQ(second.out, "resolved " + a + ": again\n");
  const std::string further = repo.written(second, "tickets/" + a, 'r');
  EXPECT_EQ(second.err, "wrote " + further + kRidesAlong.substr(0, kRidesAlong.size() - 1) +
                            "\nnote: " + a +
                            " was already resolved, so this is kept as a further answer: the "
                            "causally first stays the answer\n");
  // The first record must keep its own gist; the second answer went to a separate file.
  EXPECT_NE(repo.s.read_file(answer).find("gist ok\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The gist is judged before the body.
      {{"resolve", b, "--gist", "   ", "--body-file", "blank.txt"}, "--gist may not be empty"},
      {{"resolve", b, "--gist", "g", "--body-file", "blank.txt"},
       "a resolution needs a body, the answer itself: --body-file <file>, or - for stdin"},
  };
  // The cases above hold only the file's name, so it is enough to create it before the loop runs
  // them. It has nothing but whitespace, which counts as no body.
  repo.s.write_file("blank.txt", "\n  \n");
  for (const Case& c : cases) expect_refused(repo.ticket(c.args), refusal(c.message));
  // Not even the directory for resolutions may exist, so both refusals came before anything was
  // created for b.
  EXPECT_FALSE(fs::exists(repo.s.work() / "tickets" / b / "r"));
}

TEST(TicketResolve, AnswerInTheWorkingTreeCountsAsResolved) {
  EventRepo repo;
  const std::string a = repo.file({"--title", "A"});
  const std::string b = repo.file({"--title", "B", "--on", a});
  // Here the body comes from standard input, passed as the second argument. No capture runs
  // between the two answers, so the second can learn of the first only from the file in the
  // working tree.
  EXPECT_EQ(repo.ticket({"resolve", a, "--gist", "one", "--body-file", "-"}, "x\n").out,
            "resolved " + a + ": one\nunblocked " + b + "  B\n");
  const Result second = repo.ticket({"resolve", a, "--gist", "two", "--body-file", "-"}, "y\n");
  EXPECT_EQ(second.out, "resolved " + a + ": two\n");
  EXPECT_NE(second.err.find("was already resolved"), std::string::npos) << second.err;
}

TEST(TicketResolve, CagesControlCharactersInAnUnblockedTitle) {
  EventRepo repo;
  const std::string a = repo.file({"--title", "A"});
  const std::string b = repo.file({"--title", "B", "--on", a});
  // A title written by hand (or by a peer) with ESC in it.
  const std::string meta_path = "tickets/" + b + "/meta";
  std::string meta = repo.s.read_file(meta_path);
  // 8 is the length of "title B\n", newline included. If meta has no such line, find returns npos
  // and replace throws, so the test cannot go on with an unchanged title.
  meta.replace(meta.find("title B\n"), 8, "title B\x1b[2J\n");
  repo.s.write_file(meta_path, meta);
  const Result r = repo.ticket({"resolve", a, "--gist", "g", "--body-file", "-"}, "x\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The ESC byte comes out as the visible symbol U+241B and "[2J" stays as ordinary text. Printed
  // raw, the sequence would clear the reader's terminal.
  EXPECT_EQ(r.out, "resolved " + a + ": g\nunblocked " + b + "  B\u241b[2J\n");
}

TEST(TicketComment, StoresTheBodyAsReadAndRefusesABlankOne) {
  EventRepo repo;
  repo.s.write_file(".varnattributes", "tickets/public/** published\n");
  const std::string id = repo.file({"--title", "t", "--published"});
  const std::string dir = "tickets/public/" + id;
  repo.s.write_file("blank.txt", "\n   \n\n");
  expect_refused(repo.ticket({"comment", id, "--body-file", "blank.txt"}),
                 refusal("a comment needs a body: --body-file <file>, or - for stdin"));
  // Just `meta`: the blank comment was refused before a file was written.
  EXPECT_EQ(repo.files_under(dir), 1u);

  // From outside the tree: an internal file of the tree may not be copied into a published
  // ticket.
  repo.s.write_file("../body.txt", "\n\nsome text\n\n");
  const Result r = repo.ticket({"comment", id, "--body-file", "../body.txt", "--offline"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "commented on " + id + "\n");
  const std::string path = repo.written(r, dir, 'c');
  // The forge's caveat first, then the published note.
  EXPECT_EQ(r.err, "wrote " + path + kRidesAlong.substr(0, kRidesAlong.size() - 1) +
                       "\nnote: the forge was not read (--offline), so a move of this ticket by "
                       "a ticket change on it that has not landed was not checked"
                       "\nnote: this file is published, and the capture that records a newly "
                       "published path refuses it until it is consented with --allow-publish "
                       "<path>\n");
  // Four newlines stand before the text: the end of created-at, the empty line closing the header,
  // and the two that open the body. Whitespace decides whether a body is blank but is never
  // stripped from one that is kept.
  EXPECT_EQ(repo.s.read_file(path),
            "author " + repo.author() + "\ncreated-at 1970-01-02T00:00:00Z\n\n\n\nsome text\n\n");
}

TEST(TicketAttach, RefusesASecretNameUnlessAllowed) {
  EventRepo repo;
  const std::string id = repo.file({"--title", "t"});
  const std::string dir = "tickets/" + id;
  repo.s.write_file("sub/.env", "A=1\n");
  expect_refused(repo.ticket({"attach", id, "sub/.env"}),
                 refusal("refused: '.env' is named like a secret (a key, a credential or an "
                         "environment file), and an attachment stays in the ticket's history "
                         "once captured, which `varn burn` only bounds. Attach it with "
                         "--allow-reveal if it holds no secret (ADR 0038)"));
  // Still `meta` alone, so the refusal left no partial attachment.
  EXPECT_EQ(repo.files_under(dir), 1u);

  const Result r = repo.ticket({"attach", id, "sub/.env", "--allow-reveal"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The report gives the base name without "sub/", and the 4 bytes are "A=1" and its newline, not
  // counting the record's header.
  EXPECT_EQ(r.out, "attached .env to " + id + " (4 bytes)\n");
  const std::string path = repo.written(r, dir, 'a');
  EXPECT_EQ(r.err, "wrote " + path + kRidesAlong);
  // The name lives in the record alone, never in a path.
  EXPECT_EQ(path.find(".env"), std::string::npos);
  EXPECT_EQ(repo.s.read_file(path), "author " + repo.author() + "\nname .env\n\nA=1\n");
}

TEST(TicketAttach, TakesTenMebibytesAndNotOneByteMore) {
  EventRepo repo;
  const std::string id = repo.file({"--title", "t"});
  const std::string dir = "tickets/" + id;
  // 10 * 1024 * 1024. The two files below sit on either side of the limit, one exactly at it and
  // one a byte past.
  const std::size_t cap = 10485760;
  repo.s.write_file("exact.bin", std::string(cap, 'x'));
  repo.s.write_file("over.bin", std::string(cap + 1, 'x'));

  const Result exact = repo.ticket({"attach", id, "exact.bin"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.out, "attached exact.bin to " + id + " (10485760 bytes)\n");
  const std::string path = repo.written(exact, dir, 'a');
  const std::string header = "author " + repo.author() + "\nname exact.bin\n\n";
  const std::string stored = repo.s.read_file(path);
  // The cap applies to the attached bytes alone, so the stored record may exceed it by its header.
  // The size also shows that nothing is appended after the content.
  EXPECT_EQ(stored.size(), header.size() + cap);
  EXPECT_TRUE(stored.starts_with(header));

  expect_refused(repo.ticket({"attach", id, "over.bin"}),
                 refusal("over.bin is 10485761 bytes, and an attachment is capped at 10 MiB "
                         "(10485760 bytes)"));
  // An endless source is cut at the cap, never read to its end.
  expect_refused(repo.ticket({"attach", id, "/dev/zero"}),
                 refusal("zero is 10485761 bytes, and an attachment is capped at 10 MiB "
                         "(10485760 bytes)"));
  // `meta` and the one accepted attachment.
  EXPECT_EQ(repo.files_under(dir), 2u);
}

TEST(TicketEvents, RefuseAnUnknownOrSealedTicketBeforeWriting) {
  EventRepo repo;
  repo.s.write_file("body.txt", "text\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The arguments other than the id are valid wherever the ticket is merely absent, so the id is
  // the sole cause of refusal. With --offline, attach adds that the forge was not consulted, since
  // the ticket might exist there.
  const std::vector<Case> cases = {
      {{"comment", "kkkkkkkk", "--body-file", "body.txt"}, "no ticket kkkkkkkk at this position"},
      {{"resolve", "kkkkkkkk", "--gist", "g", "--body-file", "body.txt"},
       "no ticket kkkkkkkk at this position"},
      {{"label", "kkkkkkkk", "x"}, "no ticket kkkkkkkk at this position"},
      {{"attach", "kkkkkkkk", "body.txt", "--offline"},
       "no ticket kkkkkkkk at this position, and the forge was not read (--offline), which a "
       "ticket filed on the web is read from until it lands"},
      {{"comment", "abc", "--body-file", "body.txt"},
       "'abc' is not a ticket id (8 letters of k-z)"},
      // The id is judged before the label.
      {{"label", "abc", "a,b"}, "'abc' is not a ticket id (8 letters of k-z)"},
  };
  for (const Case& c : cases) expect_refused(repo.ticket(c.args), refusal(c.message));

  // A ticket recorded under an embargo and gone from disk cannot be written to.
  repo.s.write_file(".varnattributes", "tickets/** embargoed=4000000000\n");
  // The embargo attribute is written before the ticket is filed and captured, so the capture
  // records it as sealed.
  const std::string id = repo.file({"--title", "t"});
  ASSERT_EQ(repo.s.run({"new", "-m", "file a ticket"}).status, 0);
  // This must follow the capture: with the files gone, the recorded ticket is all that is left to
  // find, which gives the "sealed" refusal rather than "no ticket".
  fs::remove_all(repo.s.work() / "tickets");
  expect_refused(repo.ticket({"label", id, "x"}),
                 refusal(id + " is sealed (internal): this identity holds no key for it, so it "
                              "cannot write to it"));
  // The refused label must not recreate the directory, not even empty.
  EXPECT_FALSE(fs::exists(repo.s.work() / "tickets"));
}

}  // namespace
}  // namespace varn::test::ticket_event_verbs
