// `varn clone` against relays started by `varn serve` on 127.0.0.1: a whole clone and a shallow
// one, the refusals made before anything exists, what a failed clone takes back from a new
// directory, an existing one and one that already held a store, a relay that serves nothing to
// the new key, and a mailbox that cannot be reached.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/scripted_host.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// alice's repository pushed to a relay; the clones are made beside it.
struct ClonePeers {
  Session s;
  std::optional<BackgroundServer> relay;
  ClonePeers() {
    s.make_dir("alice");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    relay.emplace(s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store");
    EXPECT_EQ(alice({"remote", "add", "origin", url()}).status, 0);
  }
  std::string url() const { return relay->url(); }
  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  void alice_pushes(const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& subject) {
    for (const auto& [path, content] : files) s.write_file(fs::path("alice") / path, content);
    const Result signed_change = alice({"new", "-m", subject});
    EXPECT_EQ(signed_change.status, 0) << signed_change.err;
    const Result pushed = alice({"push"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
  }
  bool exists(const fs::path& rel) const { return fs::exists(fs::symlink_status(s.work() / rel)); }
};

std::string tail_lines(const std::string& text, std::size_t n) {
  const std::vector<std::string> lines = text_lines(text);
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

std::string closing_lines(const std::string& url, const std::string& dir) {
  return "cloned " + url + " → " + dir + "\nrun `varn status` to see the working tree\n";
}

TEST(Clone, MakesARepositoryThatReadsWhatThisKeyMayAndWithholdsTheRest) {
  ClonePeers p;
  p.alice_pushes({{".varnattributes", "s.txt restricted=alice\n"},
                  {"a.txt", "for everyone\n"},
                  {"s.txt", "alice's\n"}},
                 "first");
  const Result r = p.s.run({"clone", p.url(), "bob", "--identity", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("initialized empty varn repo at bob, identity = bob\n")) << r.out;
  EXPECT_NE(r.out.find("pulled from " + p.url() + " as bob:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no pending grants at " + p.url() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(tail_lines(r.out, 2), closing_lines(p.url(), "bob"));
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "for everyone\n");
  EXPECT_FALSE(p.exists("bob/s.txt"));
  EXPECT_EQ(p.s.run({"remote", "list"}, {}, "bob").out, "origin           " + p.url() + "\n");
  // The repository is whole: the new key reads it, and a pull finds nothing more.
  EXPECT_EQ(p.s.run({"pull"}, {}, "bob").out,
            "pulled from " + p.url() + ": nothing new (already up to date)\n");
  const Result whoami = p.s.run({"whoami"}, {}, "bob");
  EXPECT_NE(whoami.out.find("bob"), std::string::npos) << whoami.out;
  // Neither clone nor init writes the local configuration.
  EXPECT_FALSE(p.exists("bob/.varn/config.local"));
}

TEST(Clone, ADepthOfOneTakesTheTipGenerationAndRecordsTheCut) {
  ClonePeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "one");
  p.alice_pushes({{"a.txt", "two\n"}}, "two");
  p.alice_pushes({{"a.txt", "three\n"}, {"b.txt", "b\n"}}, "three");
  const Result r = p.s.run({"clone", p.url(), "bob", "--identity", "bob", "--depth", "+1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tail_lines(r.out, 2), closing_lines(p.url(), "bob"));
  EXPECT_EQ(p.s.read_file("bob/.varn/shallow"), "width = 1\nasked = clone --depth\n");
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "three\n");
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "b\n");
  const Result log = p.s.run({"log"}, {}, "bob");
  EXPECT_NE(log.err.find("note: this position is shallow — 1 parent named by changes it holds is "
                         "not held here"),
            std::string::npos)
      << log.err;
}

// Refusals made before anything is created: nothing stands at the target afterwards, or what
// stood there is as it was.
TEST(Clone, RefusesBadWordsBeforeCreatingAnything) {
  Session s;
  s.write_file("a-file", "mine\n");
  const std::string url = "http://127.0.0.1:0";
  const std::string no_identity =
      "clone needs an identity — run:\n    varn clone <url> <dir> --identity <name>\n  <name> "
      "labels a signing keypair `clone` mints, and custody, allowlists and forge namespaces are "
      "keyed by that key rather than its label — so varn will not choose one for you\n  one "
      "name across every repo on this machine? `varn config set identity <name>` once, then "
      "`varn clone <url> <dir>` uses it";
  const std::string zero =
      "--depth 0 would take no history at all; use `varn init` and `varn remote add` if that is "
      "what you want, or --depth 1 for the tip generation";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"clone"}, "clone requires <url> <dir>"},
      {{"clone", url}, "clone requires <url> <dir>"},
      {{"clone", url, "d", "--identity", "bob", "--depth", "x"},
       "--depth takes a whole number of generations, not `x`"},
      {{"clone", url, "d", "--identity", "bob", "--depth", "-1"},
       "--depth takes a whole number of generations, not `-1`"},
      {{"clone", url, "d", "--identity", "bob", "--depth", "+"},
       "--depth takes a whole number of generations, not `+`"},
      {{"clone", url, "d", "--identity", "bob", "--depth", "4294967296"},
       "--depth takes a whole number of generations, not `4294967296`"},
      {{"clone", url, "d", "--identity", "bob", "--depth", "0"}, zero},
      {{"clone", url, "d", "--identity", "bob", "--depth", "+00"}, zero},
      {{"clone", url, "d"}, no_identity},
      // The identity is settled before the depth is judged.
      {{"clone", url, "d", "--depth", "0"}, no_identity},
      {{"clone", url, "d", "--identity", "a\nb"},
       "clone: the identity name must be text on one line and not empty; nothing was created"},
      {{"clone", "http://bob:hunter2@127.0.0.1:0", "d", "--identity", "bob"},
       "clone: http://bob:***@127.0.0.1:0 carries a password, which .varn/config would keep in "
       "the clear — relays and forges know you by your signing key, so give the URL without it; "
       "nothing was created"},
      {{"clone", url, "a-file", "--identity", "bob"},
       "clone: a-file exists and is not a directory — nothing was created; give a directory, or "
       "a path where nothing stands yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args.back() : std::string("few words"));
    expect_refused(s.run(c.args), refusal(c.message));
    EXPECT_FALSE(fs::exists(s.work() / "d"));
    EXPECT_EQ(s.read_file("a-file"), "mine\n");
  }
}

// A host that answers 404 to every call: its /info reads as an open relay's silence, and the
// pull's first request fails.
TEST(Clone, AFailedPullTakesBackWhatTheRunMadeAndNothingElse) {
  Session s;
  ScriptedHost host(s.home() / "host");
  ASSERT_NE(host.port(), 0);
  s.make_dir("empty");
  s.make_dir("with-files");
  s.write_file("with-files/notes.txt", "mine\n");
  s.make_dir("held");
  ASSERT_EQ(s.run({"init", "--identity", "carol"}, {}, "held").status, 0);
  const auto held_before = store_file_bytes(s.work() / "held");
  s.make_dir("target");
  fs::create_directory_symlink("target", s.work() / "link");
  s.make_dir("bare/.varn");

  struct Case {
    std::string dir;
    std::string cleanup;
    // What must stand afterwards, and what must not.
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"fresh",
       "cleanup: removed fresh, which this run created — the keypair it minted went with it, so "
       "a re-run mints another",
       {},
       {"fresh"}},
      // The directories made on the way to it go too.
      {"deep/er/fresh",
       "cleanup: removed deep, which this run created — the keypair it minted went with it, so "
       "a re-run mints another",
       {},
       {"deep"}},
      {"empty",
       "cleanup: removed the .varn this run created under empty, which pre-existed — the rest of "
       "it is untouched",
       {"empty"},
       {"empty/.varn"}},
      {"with-files",
       "cleanup: removed the .varn this run created under with-files, which pre-existed — the "
       "rest of it is untouched",
       {"with-files/notes.txt"},
       {"with-files/.varn"}},
      // A link to a directory is the directory the user named: the store made behind it goes,
      // the link and the directory stay.
      {"link",
       "cleanup: removed the .varn this run created under link, which pre-existed — the rest of "
       "it is untouched",
       {"link", "target"},
       {"target/.varn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Result r = s.run({"clone", host.url(), c.dir, "--identity", "bob"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = text_lines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), "  " + c.cleanup) << r.err;
    for (const std::string& rel : c.kept) EXPECT_TRUE(fs::exists(s.work() / rel)) << rel;
    for (const std::string& rel : c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(s.work() / rel))) << rel;
    }
  }
  EXPECT_EQ(s.read_file("with-files/notes.txt"), "mine\n");

  // A directory that already held a store: the store refuses, and nothing is removed.
  const Result r = s.run({"clone", host.url(), "held", "--identity", "bob"});
  expect_refused(r, refusal("already a varn repo at held\n  cleanup: nothing removed — held "
                            "already held a .varn before this run\n  no clone left it unfinished "
                            "(a clone cut short says so, and the same clone run again finishes "
                            "it): clone into another directory, or remove held to clone here "
                            "(only held/.varn, if held held files of yours)"));
  EXPECT_EQ(store_file_bytes(s.work() / "held"), held_before);

  // A `.varn` holding no store is not filled: a failure after that could take nothing back.
  const Result bare = s.run({"clone", host.url(), "bare", "--identity", "bob"});
  expect_refused(bare, refusal("clone: bare already holds a .varn that is not a repository — a "
                               "clone makes its own store and never fills one it did not make; "
                               "move it aside and clone again\n  cleanup: nothing removed — bare "
                               "already held a .varn before this run\n  no clone left it "
                               "unfinished (a clone cut short says so, and the same clone run "
                               "again finishes it): clone into another directory, or remove bare "
                               "to clone here (only bare/.varn, if bare held files of yours)"));
  EXPECT_TRUE(fs::is_empty(s.work() / "bare" / ".varn"));

  // `missing/..` would stand once `missing` is made, and cleanup would then take the work dir.
  s.write_file("mine.txt", "mine\n");
  const Result climbs = s.run({"clone", host.url(), "missing/..", "--identity", "bob"});
  expect_refused(climbs, refusal("clone: missing/.. steps back (`..`) out of a directory that "
                                 "does not exist yet, so where it ends cannot be told before it "
                                 "is made — give the path without it; nothing was created"));
  EXPECT_EQ(s.read_file("mine.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(s.work() / "missing"));
}

// A push that lands between a reader's offer and its fetch: the fetch serves versions whose
// objects the offer never named. A host in front of the relay answers every offer as the relay
// did before alice's last push, which makes that moment certain. The clone and a later pull take
// in what those versions name, and end whole.
TEST(Clone, AndPullTakeWholeWhatAPushBetweenTheirOfferAndFetchBrought) {
  ClonePeers p;
  p.alice_pushes({{"a.txt", "first\n"}}, "first");
  const Result read = p.s.run_shell(
      "printf '\\016\\000' >empty-offer && curl -s -o stale-offer --data-binary @empty-offer " +
      p.url() + "/offer");
  ASSERT_EQ(read.status, 0) << read.err;
  ASSERT_EQ(fs::file_size(p.s.work() / "stale-offer"), 2u + 32u);
  p.alice_pushes({{"b.txt", "second\n"}}, "second");
  ScriptedHost proxy(p.s.home() / "proxy", p.url());
  ASSERT_NE(proxy.port(), 0);
  proxy.answer("/offer", {.file = p.s.work() / "stale-offer"});

  const Result cloned = p.s.run({"clone", proxy.url(), "bob", "--identity", "bob"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(cloned.out.find("did not arrive"), std::string::npos) << cloned.out;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "first\n");
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "second\n");
  EXPECT_EQ(p.s.run({"verify"}, {}, "bob").status, 0);

  // The same offer, read before alice's third push, now names nothing bob lacks.
  p.alice_pushes({{"c.txt", "third\n"}}, "third");
  const Result pulled = p.s.run({"pull"}, {}, "bob");
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out.find("did not arrive"), std::string::npos) << pulled.out;
  EXPECT_EQ(p.s.read_file("bob/c.txt"), "third\n");
  EXPECT_EQ(p.s.run({"verify"}, {}, "bob").status, 0);
}

// bob's clone of the relay into `cl`, killed as it writes the first file of the checkout.
void clone_killed_part_way(const ClonePeers& p) {
  const std::string words = "clone " + p.url() + " cl --identity bob";
  // The step that writes the first file of the checkout, found in a whole run's trace.
  ASSERT_EQ(p.s.run_shell("VARN_CRASH_TRACE=trace \"$1\" " + words + " && rm -r cl").status, 0);
  std::size_t step = 0;
  for (const std::string& line : text_lines(p.s.read_file("trace"))) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 3 && fields[1] == "tree: write") {
      step = std::stoul(fields[0]);
      break;
    }
  }
  ASSERT_GT(step, 0u);
  const Result killed =
      p.s.run_shell("VARN_CRASH_AT=" + std::to_string(step) + " exec \"$1\" " + words);
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
}

// A clone killed part-way leaves a store that says it is unfinished, and the same clone run again
// takes it up where it stopped and finishes it; another clone is not run over it, nor is a clone
// still running (which holds the store's run lock) taken for one cut short.
TEST(Clone, KilledPartWayItIsNamedUnfinishedAndRunAgainItFinishes) {
  ClonePeers p;
  p.alice_pushes({{"a.txt", "one\n"}, {"b.txt", "two\n"}, {"c.txt", "three\n"}}, "three files");
  ASSERT_NO_FATAL_FAILURE(clone_killed_part_way(p));
  const std::string unfinished = "clone: UNFINISHED — the clone of " + p.url() +
                                 " into this directory was cut short, so files, objects or grants "
                                 "may be missing; `varn clone " +
                                 p.url() + " <this directory>` run again finishes it\n";
  EXPECT_TRUE(p.s.run({"status"}, {}, "cl").out.starts_with(unfinished));

  expect_refused(
      p.s.run({"clone", p.url() + "/other", "cl", "--identity", "bob"}),
      refusal("clone: cl holds a clone of " + p.url() + " that did not finish — `varn clone " +
              p.url() + " cl` finishes it; to clone " + p.url() +
              "/other there instead, remove cl first. Nothing was changed"));

  // The store's keypair is bob's: another identity asked for is refused, not silently dropped.
  const Result other_identity = p.s.run({"clone", p.url(), "cl", "--identity", "dave"});
  EXPECT_EQ(other_identity.status, 1);
  EXPECT_NE(other_identity.err.find(
                "clone: cl holds a clone of " + p.url() +
                " that did not finish, made as bob, not dave — `varn clone " + p.url() +
                " cl` (without --identity, or with --identity bob) finishes it; to clone "
                "as dave, remove cl first. Nothing was changed"),
            std::string::npos)
      << other_identity.err;
  EXPECT_TRUE(p.exists("cl/.varn/clone-unfinished"));

  {
    const int held = ::open((p.s.work() / "cl" / ".varn").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    expect_refused(p.s.run({"clone", p.url(), "cl", "--identity", "bob"}),
                   refusal("clone: another varn run is still working in cl — a clone there is "
                           "resumed only once the run that started it has ended; nothing was "
                           "changed"));
    ::close(held);
    EXPECT_TRUE(p.exists("cl/.varn/clone-unfinished"));
  }

  // A closing slash names the same relay.
  const Result resumed = p.s.run({"clone", p.url() + "/", "cl", "--identity", "bob"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(resumed.out.starts_with("resuming the unfinished clone of " + p.url() +
                                      " in cl as bob: its store and keypair stay, and what it "
                                      "still lacks is taken in\n"))
      << resumed.out;
  EXPECT_EQ(tail_lines(resumed.out, 2), closing_lines(p.url(), "cl"));
  EXPECT_EQ(p.s.read_file("cl/a.txt"), "one\n");
  EXPECT_EQ(p.s.read_file("cl/b.txt"), "two\n");
  EXPECT_EQ(p.s.read_file("cl/c.txt"), "three\n");
  EXPECT_EQ(p.s.run({"verify"}, {}, "cl").status, 0);
  const Result status = p.s.run({"status"}, {}, "cl");
  EXPECT_EQ(status.out.find("UNFINISHED"), std::string::npos) << status.out;
  EXPECT_FALSE(p.exists("cl/.varn/clone-unfinished"));
}

// A mark of an unfinished clone that does not read, or names no URL, cannot tell which clone to
// finish: `status` and the clone run again refuse it, naming the file, and change nothing.
TEST(Clone, ADamagedMarkOfAnUnfinishedCloneIsRefusedNamingIt) {
  struct Case {
    const char* name;
    const char* damage;
  };
  for (const Case& c : {Case{"a directory",
                             "rm cl/.varn/clone-unfinished && mkdir "
                             "cl/.varn/clone-unfinished"},
                        Case{"no url", "printf 'kind = clone\\n' > cl/.varn/clone-unfinished"}}) {
    SCOPED_TRACE(c.name);
    ClonePeers p;
    p.alice_pushes({{"a.txt", "one\n"}}, "one file");
    ASSERT_NO_FATAL_FAILURE(clone_killed_part_way(p));
    ASSERT_EQ(p.s.run_shell(c.damage).status, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"},
          std::vector<std::string>{"clone", p.url(), ".", "--identity", "bob"}}) {
      const Result r = p.s.run(args, {}, "cl");
      EXPECT_EQ(r.status, 1) << args.front() << ": " << r.out;
      EXPECT_NE(r.err.find(".varn/clone-unfinished"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("<url>"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(p.exists("cl/.varn/clone-unfinished"));
  }
}

TEST(Clone, ARelayServingNothingLeavesAnInitializedRepositoryWithOrigin) {
  ClonePeers p;
  const Result r = p.s.run({"clone", p.url(), "bob", "--identity", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tail_lines(r.out, 3),
            p.url() +
                " served no changes — either it holds none yet, or its history is not open to "
                "this key. The repo is initialized and `origin` is set, so `varn pull` takes in "
                "whatever it is later granted\n" +
                closing_lines(p.url(), "bob"));
  EXPECT_EQ(p.s.run({"remote", "list"}, {}, "bob").out, "origin           " + p.url() + "\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(p.s.work() / "bob")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".varn"});
}

TEST(Clone, AMailboxThatFailsLeavesANoteAndACompleteClone) {
  ClonePeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "one");
  ScriptedHost host(p.s.home() / "host", p.url());
  ASSERT_NE(host.port(), 0);
  host.answer("/pull-grants", {.status = 500, .body = "mailbox down"});
  const Result r = p.s.run({"clone", host.url(), "bob", "--identity", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note = "note: sealed grants could not be collected from " + host.url() + " (";
  const std::size_t at = r.out.find(note);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") — the clone is complete; run `varn pull-grants` to try again\n", at),
            std::string::npos)
      << r.out;
  EXPECT_EQ(tail_lines(r.out, 2), closing_lines(host.url(), "bob"));
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
}

// Files already in the directory are captured as the new repository's first work, so the pull
// waits beside them rather than writing over them.
TEST(Clone, IntoADirectoryHoldingFilesKeepsThem) {
  ClonePeers p;
  p.alice_pushes({{"a.txt", "theirs\n"}}, "one");
  p.s.make_dir("bob");
  p.s.write_file("bob/a.txt", "mine\n");
  const Result r = p.s.run({"clone", p.url(), "bob", "--identity", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("heads left unconverged"), std::string::npos) << r.out;
  EXPECT_EQ(tail_lines(r.out, 2), closing_lines(p.url(), "bob"));
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "mine\n");
}

// The files found there are captured before the origin's rules arrive; once those rules stand
// beside the working change they bind it: a file they restrict is shown, recorded and offered for
// signing restricted, never at the tier the directory's lack of rules gave it.
TEST(Clone, IntoADirectoryHoldingFilesSealsThemUnderTheOriginsRules) {
  ClonePeers p;
  p.alice_pushes({{".varnattributes", "s.txt restricted=alice\n"}, {"a.txt", "theirs\n"}}, "one");
  p.s.make_dir("bob");
  p.s.write_file("bob/s.txt", "bob's own\n");
  p.s.write_file("bob/u.txt", "untouched\n");
  const Result r = p.s.run({"clone", p.url(), "bob", "--identity", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("heads left unconverged"), std::string::npos) << r.out;

  const Result status = p.s.run({"status"}, {}, "bob");
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("  +  s.txt                  restricted=alice\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  +  u.txt                  internal\n"), std::string::npos)
      << status.out;
  // The recorded object is sealed to alice: bob's key no longer opens it.
  const Result cat = p.s.run({"cat", "s.txt"}, {}, "bob");
  EXPECT_NE(cat.status, 0) << cat.out;
  EXPECT_NE(cat.err.find("s.txt is sealed to alice at "), std::string::npos) << cat.err;
  // Signing judges it at that seal: it would lock its author out, and says so.
  const Result signed_change = p.s.run({"new", "-m", "mine"}, {}, "bob");
  EXPECT_EQ(signed_change.status, 1) << signed_change.out;
  EXPECT_NE(signed_change.err.find(
                "refusing to seal s.txt to a restricted holder list that does not include you "
                "(bob)"),
            std::string::npos)
      << signed_change.err;
  EXPECT_EQ(p.s.read_file("bob/s.txt"), "bob's own\n");
}

// The checkout writes no file the working change already holds byte for byte: each keeps its
// inode and its owner-only mode.
TEST(Clone, IntoADirectoryHoldingFilesLeavesThemAsTheyStand) {
  ClonePeers p;
  p.alice_pushes({{"a.txt", "theirs\n"}}, "one");
  p.s.make_dir("bob");
  struct Found {
    std::string path;
    fs::perms mode;
    ino_t inode = 0;
  };
  std::vector<Found> found{{"bob/a.txt", fs::perms::owner_read | fs::perms::owner_write, 0},
                           {"bob/u.txt", fs::perms::owner_read | fs::perms::owner_write, 0},
                           {"bob/w.txt",
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read,
                            0}};
  for (Found& f : found) {
    p.s.write_file(f.path, "mine\n");
    fs::permissions(p.s.work() / f.path, f.mode);
    struct stat seen {};
    ASSERT_EQ(::stat((p.s.work() / f.path).c_str(), &seen), 0);
    f.inode = seen.st_ino;
  }
  const Result r = p.s.run({"clone", p.url(), "bob", "--identity", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Found& f : found) {
    SCOPED_TRACE(f.path);
    struct stat seen {};
    ASSERT_EQ(::stat((p.s.work() / f.path).c_str(), &seen), 0);
    EXPECT_EQ(seen.st_ino, f.inode);
    EXPECT_EQ(fs::status(p.s.work() / f.path).permissions() & fs::perms::all, f.mode);
    EXPECT_EQ(p.s.read_file(f.path), "mine\n");
  }
}

}  // namespace
}  // namespace varn::test
