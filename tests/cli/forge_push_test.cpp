// A forge as `varn` meets it: pushes checked against its head set and moved by one ingest, and
// pull, fetch and clone reading it with signed requests. The forge is the `forge-double` program,
// run on 127.0.0.1 port 0 beside the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// alice owns a repo on a forge double; bob is another identity. Both have `origin` set to it.
struct ForgePeers {
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string url;

  explicit ForgePeers(std::vector<std::string> flags = {}) {
    s.make_dir("alice");
    s.make_dir("bob");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(bob({"init", "--identity", "bob"}).status, 0);
    forge.emplace(
        forge_double_beside(varn_binary()), s.home() / "forge", std::move(flags),
        std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
    EXPECT_NE(forge->port(), 0) << forge->line();
    url = forge->repo_url(identity_key_hex(s.work() / "alice"));
    EXPECT_EQ(alice({"remote", "add", "origin", url}).status, 0);
    EXPECT_EQ(bob({"remote", "add", "origin", url}).status, 0);
  }

  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  Result bob(const std::vector<std::string>& args) const { return s.run(args, {}, "bob"); }
  void record(const std::string& who, const std::string& path, const std::string& content,
              const std::string& subject, const std::vector<std::string>& flags = {}) const {
    s.write_file(fs::path(who) / path, content);
    std::vector<std::string> args{"new", "-m", subject};
    args.insert(args.end(), flags.begin(), flags.end());
    const Result recorded = s.run(args, {}, who);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
  }
};

TEST(ForgeDoubleLaunch, ASecondDoubleOnTheSameDirectoryIsRefused) {
  const ForgePeers p;
  ForgeDoubleProcess second(forge_double_beside(varn_binary()), p.s.home() / "forge");
  EXPECT_EQ(second.port(), 0);
  const ForgeDoubleProcess::Exit exit = second.wait_exit();
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.err, "forge-double: " + (p.s.home() / "forge").string() +
                          " is already served by another forge double — one per directory; stop "
                          "that one first\n");
  EXPECT_EQ(p.url.size(), p.forge->base_url().size() + 3 + 64 + 5);
}

std::string pushed_line(std::size_t objects, const std::string& url, std::size_t batches) {
  return "pushed " + std::to_string(objects) + " new object(s) to " + url + " in " +
         std::to_string(batches) + " batch(es) — resumable (re-run to continue if interrupted)";
}
constexpr std::string_view kForgeHolds =
    "  the forge now holds this sealed content — it can read published content only, not even "
    "internal";
std::string tip_line(int generation, int heads) {
  return "  forge tip is now generation " + std::to_string(generation) + " over " +
         std::to_string(heads) + " live head(s)";
}
std::string tip_moved(int from, int to, int heads) {
  return "the forge tip moved while you were pushing (generation " + std::to_string(from) + " → " +
         std::to_string(to) +
         ").\nYour objects are stored — nothing was lost. Run `varn pull` to take in the " +
         std::to_string(heads) + " head(s) it now names, then push again.";
}

// A published path, an internal one and a restricted one: the forge reads the first only, and so
// does anyone who clones from it without a grant.
TEST(ForgePush, PushReportsTheForgesTipAndACloneReadsOnlyPublishedContent) {
  const ForgePeers p;
  p.s.write_file("alice/.varnattributes", "site/** published\nsecret.txt restricted=alice\n");
  p.s.write_file("alice/site/index.html", "<p>hello</p>\n");
  p.s.write_file("alice/secret.txt", "classified\n");
  p.record("alice", "notes.txt", "internal notes\n", "three tiers",
           {"--allow-publish", "site/index.html"});

  const Result pushed = p.alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // Its own keys go to the forge sealed to this identity, for its other machines: the
  // restricted one, then the internal ones, which a forge never reads.
  EXPECT_EQ(pushed.err,
            "  secret.txt → this identity (standing self-custody)\n"
            "  .varnattributes → this identity (standing self-custody)\n"
            "  notes.txt → this identity (standing self-custody)\n"
            "  site/index.html → this identity (standing self-custody)\n"
            "deposited 4 standing self-grant(s) — another machine running this identity opens "
            "them with `varn pull-grants` (ADR 0057)\n");
  const std::vector<std::string> lines = text_lines(pushed.out);
  ASSERT_EQ(lines.size(), 4u) << pushed.out;
  EXPECT_EQ(lines[0], pushed_line(4, p.url, 1));
  EXPECT_TRUE(lines[1].starts_with("  ") &&
              lines[1].ends_with(" byte(s) received, counted by the receiver"))
      << lines[1];
  EXPECT_EQ(lines[2], kForgeHolds);
  EXPECT_EQ(lines[3], tip_line(1, 1));

  const Result cloned = p.s.run({"clone", p.url, "carol", "--identity", "carol"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(p.s.read_file("carol/site/index.html"), "<p>hello</p>\n");
  EXPECT_FALSE(fs::exists(p.s.work() / "carol/notes.txt"));
  EXPECT_FALSE(fs::exists(p.s.work() / "carol/secret.txt"));

  // Nothing new: no batch, and the forge's heads stay where they are.
  const Result again = p.alice({"push"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, pushed_line(0, p.url, 0) + "\n" + std::string(kForgeHolds) + "\n" +
                           tip_line(2, 1) + "\n");
}

TEST(ForgePush, ATipThatMovedUnderThePushRefusesItAndTheNextPushGoesThrough) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  ASSERT_EQ(p.alice({"push"}).status, 0);
  p.record("alice", "b.txt", "two\n", "two");
  ASSERT_EQ(p.forge->next("/ingest", "409").status, 200);
  const Result moved = p.alice({"push"});
  EXPECT_EQ(moved.status, 1);
  EXPECT_THAT(moved.out, HasSubstr(std::string(kForgeHolds)));
  EXPECT_EQ(moved.err, refusal(tip_moved(1, 2, 1)));

  const Result through = p.alice({"push"});
  ASSERT_EQ(through.status, 0) << through.err;
  EXPECT_THAT(through.out, HasSubstr(tip_line(3, 1) + "\n"));
}

TEST(ForgePush, AnAnswerLostAfterTheForgeTookThePushIsFoundInItsTip) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  ASSERT_EQ(p.forge->next("/ingest", "drop").status, 200);
  const Result pushed = p.alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_TRUE(pushed.err.starts_with(
      "note: the forge's answer to this push was lost, and reading its tip afterwards found this "
      "push's heads there, so it took the push. How the answer was lost:\n  "))
      << pushed.err;
  EXPECT_TRUE(pushed.out.ends_with(std::string(kForgeHolds) + "\n" + tip_line(1, 1) + "\n"))
      << pushed.out;
}

TEST(ForgePush, AStowTheForgeRefusesStopsThePushBeforeTheIngest) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  ASSERT_EQ(p.forge->next("/stow", "403").status, 200);
  const Result pushed = p.alice({"push"});
  EXPECT_EQ(pushed.status, 1);
  EXPECT_EQ(pushed.out, "");
  EXPECT_THAT(pushed.err, HasSubstr("forge rejected push at " + p.url + "/stow (403 Forbidden): "));
  EXPECT_THAT(pushed.err,
              HasSubstr("\n  the forge verified your key and does not admit it: its door is a "
                        "custody list, not a capacity gate, so this is a decision rather than a "
                        "limit. `varn remote info <name>` lists the keys it accepts; its operator "
                        "adds yours"));
  // The forge's heads did not move: the next push is its first ingest.
  const Result again = p.alice({"push"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(tip_line(1, 1)));
}

TEST(ForgePush, AHeadAnotherIdentityPushedIsTakenInByAPullFirst) {
  const ForgePeers p;
  p.s.write_file("bob/.varnattributes", "*.txt published\n");
  p.record("bob", "b.txt", "from bob\n", "bob's", {"--allow-publish", "b.txt"});
  const Result bob_pushed = p.bob({"push"});
  ASSERT_EQ(bob_pushed.status, 0) << bob_pushed.err;

  p.record("alice", "a.txt", "from alice\n", "alice's");
  expect_refused(p.alice({"push"}),
                 refusal("the forge has 1 head(s) you have not taken in — `varn pull` first, "
                         "then push again.\nNothing was sent, and the forge's heads did not "
                         "move."));

  // bob's history shares no ancestor with alice's: the pull takes it in and leaves it standing
  // beside her line, and her merge folds it in by name.
  const Result pulled = p.alice({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr("shares no ancestor with this line, so it was left standing"));
  EXPECT_FALSE(fs::exists(p.s.work() / "alice" / "b.txt"));
  std::string bobs;
  for (const std::string& line : text_lines(p.bob({"log", "--porcelain"}).out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() > 3 && fields[0] == "*") bobs = fields[1].substr(0, 8);
  }
  ASSERT_EQ(p.alice({"merge", bobs}).status, 0);
  EXPECT_EQ(p.s.read_file("alice/b.txt"), "from bob\n");
  const Result pushed = p.alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_THAT(pushed.out, HasSubstr("  forge tip is now generation 2 over "));

  // bob fetches what alice added on top of his change.
  const Result fetched = p.bob({"fetch"});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
}

// Work described but not signed sits on the forge's one head, so the push declares nothing that
// reaches it: the forge would drop a head this position holds, and the refusal says to sign first.
TEST(ForgePush, AnUnsignedChangeOverTheForgesHeadIsRefusedAsDroppingIt) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  ASSERT_EQ(p.alice({"push"}).status, 0);
  p.s.write_file("alice/a.txt", "two\n");
  ASSERT_EQ(p.alice({"describe", "-m", "wip"}).status, 0);
  const Result refused = p.alice({"push"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("this push would drop 1 forge head(s) this position holds and has not let "
                        "go of — a push retires a head only when this position's abandoned record "
                        "names it (`varn abandon`) or a head the push declares supersedes it, and "
                        "the unsigned working change is never declared, so if it builds on or "
                        "edits one, sign it with `varn new` first.\nYour objects are stored — "
                        "nothing was lost, and the forge's heads did not move."));
}

// Into a forge that holds no head yet, a push with no signed head declares nothing the forge
// could take: a working change `apply` took in unsigned, or edits nothing has recorded yet. It is
// refused before anything is uploaded, with the step that makes it declarable.
TEST(ForgePush, AFirstPushWithNoSignedHeadSaysToSignIt) {
  const struct {
    std::string_view name;
    bool applied;
  } cases[] = {{"an unsigned head apply took in", true}, {"edits nothing recorded", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ForgePeers p;
    if (c.applied) {
      p.record("bob", "b.txt", "bob's\n", "from bob");
      ASSERT_EQ(p.bob({"bundle", "../bob.bundle"}).status, 0);
      ASSERT_EQ(p.alice({"apply", "../bob.bundle"}).status, 0);
      p.s.write_file("alice/a.txt", "wip\n");
      ASSERT_EQ(p.alice({"apply", "../bob.bundle"}).status, 0);
    } else {
      p.s.write_file("alice/a.txt", "wip\n");
    }
    const Result refused = p.alice({"push"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err,
                HasSubstr("this push declares no head to the forge, which holds none yet: this "
                          "position's head is an unsigned working change, and a push never "
                          "declares one — sign it with `varn new`, then push again.\nNothing was "
                          "sent, and the forge's heads did not move."));
    EXPECT_THAT(refused.out, Not(HasSubstr("pushed")));
    ASSERT_EQ(p.alice({"new", "-m", "wip"}).status, 0);
    const Result pushed = p.alice({"push"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_THAT(pushed.out, HasSubstr(tip_line(1, 1)));
  }
}

// A forge that does not say what it is would be pushed to as a relay, which is handed the keys
// of internal content: a URL naming a forge repository refuses instead, before any upload.
TEST(ForgePush, AForgeRepositoryWhoseInfoFailsIsNotTakenForARelay) {
  const ForgePeers p;
  p.record("alice", "notes.txt", "internal notes\n", "one");
  ScriptedHost front(p.s.home() / "front", p.forge->base_url());
  ASSERT_NE(front.port(), 0);
  const std::string owner = identity_key_hex(p.s.work() / "alice");
  const std::string url = front.url() + "/k/" + owner + "/repo";
  front.answer("/k/" + owner + "/repo/info", {.status = 503, .body = "down"});
  const Result refused = p.alice({"push", url});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr(url + " names a repository on a forge (…/k/<owner>/<repo>), "
                                           "and it did not answer a usable /info ("));
  EXPECT_THAT(refused.err, HasSubstr("Nothing was sent; push again once `varn remote info` reads "
                                     "it"));
  EXPECT_EQ(front.routes_asked(), "GET /k/" + owner + "/repo/info\n");
}

// A forge asks only for what it was offered; an address never offered is no fault of this
// position's changes, and the push stops on the forge's answer before anything goes.
TEST(ForgePush, AForgeAskingForAnObjectNeverOfferedIsRefused) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  ScriptedHost front(p.s.home() / "front", p.forge->base_url());
  ASSERT_NE(front.port(), 0);
  const std::string owner = identity_key_hex(p.s.work() / "alice");
  const std::string url = front.url() + "/k/" + owner + "/repo";
  codec::Oid stranger{};
  stranger.bytes.fill(0xab);
  // An address list: the format header, then the addresses.
  std::string asked{static_cast<char>(codec::kFormatVersion), '\0'};
  asked.append(stranger.begin(), stranger.end());
  front.answer("/k/" + owner + "/repo/wants", {.body = asked});
  const Result refused = p.alice({"push", url});
  expect_refused(refused,
                 refusal("the forge at " + url +
                         " asked for 1 object(s) this push never offered it (the first: " +
                         codec::hex_encode(stranger) +
                         "), so its answer to /wants cannot say what it lacks. Nothing was sent, "
                         "and the forge's heads did not move."));
  EXPECT_EQ(front.routes_asked().find("/stow"), std::string::npos) << front.routes_asked();
}

TEST(ForgePush, ALaneIsRefusedBeforeTheForgeIsAsked) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  const Result spawned = p.alice({"lane", "new"});
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const std::string id = word_after(spawned.out, "lane '", 11);
  const std::size_t at = spawned.out.find("' at ") + 5;
  const fs::path dir = spawned.out.substr(at, spawned.out.find(" — sealed") - at);
  expect_refused(
      p.s.run({"push", p.url}, {}, dir),
      refusal("refusing to push lane '" + id +
              "' to a forge: lanes stay local.\nLand the lane first (`varn-first land`), then "
              "push from the primary position.\nTo offer this work to a repo you do not own, use "
              "`varn propose` — it sends the changes and not the lane, so no handle travels and "
              "nothing enters the repo's head set (ADR 0075)."));
}

TEST(ForgePush, ALaneIsNamedByTheNameItWasGiven) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  const Result spawned = p.alice({"lane", "new"});
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const std::size_t at = spawned.out.find("' at ") + 5;
  const fs::path dir = spawned.out.substr(at, spawned.out.find(" — sealed") - at);
  ASSERT_EQ(p.s.run({"lane", "name", "feature-x"}, {}, dir).status, 0);
  const Result refused = p.s.run({"push", p.url}, {}, dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("refusing to push lane 'feature-x' to a forge"));
}

// A shallow clone of the forge pushes back to it: the forge's tip, read through /ref, reaches
// the history behind the cut. A forge that cannot say what it holds leaves the cut unshown.
TEST(ForgePush, AShallowPositionPushesWhenTheForgesHeadsReachItsCut) {
  const ForgePeers p;
  p.s.write_file("alice/.varnattributes", "*.txt published\n");
  p.record("alice", "a.txt", "one\n", "one", {"--allow-publish", "a.txt"});
  p.record("alice", "b.txt", "two\n", "two", {"--allow-publish", "b.txt"});
  ASSERT_EQ(p.alice({"push"}).status, 0);
  const Result cloned = p.s.run({"clone", p.url, "carol", "--identity", "carol", "--depth", "1"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  p.record("carol", "c.txt", "three\n", "three", {"--allow-publish", "c.txt"});

  ASSERT_EQ(p.forge->next("/ref", "500").status, 200);
  const Result unasked = p.s.run({"push"}, {}, "carol");
  EXPECT_EQ(unasked.status, 1);
  EXPECT_TRUE(unasked.err.starts_with(
      "varn: refusing to push from a shallow position: 1 parent named by changes this position "
      "holds is not held here, and the forge at " +
      p.url + " did not declare what it holds (http: forge rejected ref at " + p.url +
      "/ref (500 Internal Server Error): "))
      << unasked.err;

  const Result pushed = p.s.run({"push"}, {}, "carol");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_THAT(pushed.out, HasSubstr(tip_line(2, 1)));
}

// The forge asks for every object the pushed changes name; one this position burned can never
// reach it, so nothing is sent and its heads stay.
TEST(ForgePush, AnObjectBurnedHereThatTheForgeLacksRefusesThePush) {
  const ForgePeers p;
  p.record("alice", "a.txt", "one\n", "one");
  const Result burned = p.alice({"burn", "a.txt"});
  ASSERT_EQ(burned.status, 0) << burned.err;
  const std::string prefix = word_after(burned.out, "destroyed ", 8);
  ASSERT_EQ(prefix.size(), 8u) << burned.out;

  const Result pushed = p.alice({"push"});
  EXPECT_EQ(pushed.status, 1);
  EXPECT_EQ(pushed.out, "");
  EXPECT_TRUE(pushed.err.starts_with(
      "varn: the forge at " + p.url +
      " lacks 1 object(s) that changes this push would send it name, and this position does not "
      "hold their bytes, so the forge could file none of those changes. No object or change was "
      "sent, and the forge's heads did not move.\nBurned here:\n  " +
      prefix))
      << pushed.err;
  EXPECT_TRUE(pushed.err.ends_with(
      "\nThis position destroyed their bytes with `varn burn` and will not send them, so no push "
      "from here can put a change naming one on this forge.\n"))
      << pushed.err;
}

}  // namespace
}  // namespace varn::test
