// `varn pull` as two users run it against relays started by `varn serve` on 127.0.0.1: the rows
// in all three shapes, the fold onto one line, a conflict, a path this identity cannot read, a
// pull that leaves the tree alone, the deferral, a locked custody, and hosts serving bytes an
// attacker shaped.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "correct horse battery staple";

// alice/ and bob/ side by side, each with the relay as `origin`.
struct PullPeers {
  Session s;
  std::optional<BackgroundServer> relay;
  explicit PullPeers(const std::string& relay_flags = {}) {
    s.make_dir("alice");
    s.make_dir("bob");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(bob({"init", "--identity", "bob"}).status, 0);
    relay.emplace(s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store " + relay_flags);
    EXPECT_EQ(alice({"remote", "add", "origin", url()}).status, 0);
    EXPECT_EQ(bob({"remote", "add", "origin", url()}).status, 0);
  }
  std::string url() const { return relay->url(); }
  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  Result bob(const std::vector<std::string>& args) const { return s.run(args, {}, "bob"); }
  // alice records the files as one signed change and pushes it.
  void alice_pushes(const std::map<std::string, std::string>& files, const std::string& subject) {
    for (const auto& [path, content] : files) s.write_file(fs::path("alice") / path, content);
    const Result signed_change = alice({"new", "-m", subject});
    EXPECT_EQ(signed_change.status, 0) << signed_change.err;
    const Result pushed = alice({"push"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
  }
  void bob_signs(const std::map<std::string, std::string>& files, const std::string& subject) {
    for (const auto& [path, content] : files) s.write_file(fs::path("bob") / path, content);
    const Result signed_change = bob({"new", "-m", subject});
    EXPECT_EQ(signed_change.status, 0) << signed_change.err;
  }
  std::string bob_ops() const { return bob({"op", "log"}).out; }
  // bob's store without the caches a look at the working tree refreshes.
  std::map<std::string, std::string> bob_state() const {
    auto files = store_file_bytes(s.work() / "bob");
    files.erase(".varn/stat-cache");
    files.erase(".varn/object-digests");
    return files;
  }
};

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.()?*+^$|\[\]{}\\])"), "\\$&");
}

TEST(Pull, TakesInWhatArrivedInEveryShapeAndThenNothingNew) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "one");
  expect_ok(p.bob({"pull", "--porcelain"}), "=\ta.txt\t-\t-\n");
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
  EXPECT_NE(p.bob_ops().find("pull from " + p.url() + " (1 path(s))"), std::string::npos)
      << p.bob_ops();

  const std::string ops = p.bob_ops();
  expect_ok(p.bob({"pull"}), "pulled from " + p.url() + ": nothing new (already up to date)\n");
  expect_ok(p.bob({"pull", "--json"}), "{\"contract\":14,\"verdicts\":[]}\n");
  // --json wins over --porcelain.
  expect_ok(p.bob({"pull", "--porcelain", "--json"}), "{\"contract\":14,\"verdicts\":[]}\n");
  EXPECT_EQ(p.bob_ops(), ops);

  // The human rows, the converged line and what the surface wrote.
  p.alice_pushes({{"a.txt", "two\n"}, {"b.txt", "b\n"}}, "two");
  const Result human = p.bob({"pull", p.url()});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(
      std::regex_match(human.out, std::regex(escaped("pulled from " + p.url() +
                                                     " as bob:\n"
                                                     "  a.txt                    merged\n"
                                                     "  b.txt                    converged\n"
                                                     "converged onto one line:\n") +
                                             "(.|\n)*surfaced [0-9a-f]{8} as bob\n")))
      << human.out;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "two\n");
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "b\n");
}

// A fetch and two pulls started together in one repository share the objects each one files, so
// the pull that writes the tree may hold an object whose key only another one received.
TEST(Pull, AFetchAndTwoPullsAtOnceWriteEveryFileAndCallNoneSealed) {
  PullPeers p;
  std::vector<std::string> files;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, std::string> change;
    for (const char* name : {"f", "g"}) {
      files.push_back(name + std::to_string(round) + ".txt");
      change[files.back()] = files.back() + "\n";
    }
    p.alice_pushes(change, "round " + std::to_string(round));
    const Result r = p.s.run_shell(
        "\"$1\" fetch >../f.out 2>&1 & a=$!\n"
        "\"$1\" pull >../p1.out 2>&1 & b=$!\n"
        "\"$1\" pull >../p2.out 2>&1 & c=$!\n"
        "wait $a; echo \"fetch $?\"; wait $b; echo \"pull $?\"; wait $c; echo \"pull $?\"\n"
        "cat ../f.out ../p1.out ../p2.out\n",
        p.s.work() / "bob");
    // The three take turns in the working tree.
    EXPECT_TRUE(r.out.starts_with("fetch 0\npull 0\npull 0\n")) << r.out;
    EXPECT_EQ(r.out.find("sealed"), std::string::npos) << r.out;
    for (const std::string& file : files) {
      EXPECT_EQ(p.s.read_file("bob/" + file), file + "\n") << r.out;
    }
  }
}

TEST(Pull, RefusalsBeforeAnythingIsFetched) {
  PullPeers p;
  expect_refused(p.bob({"pull", "--remote", "--json"}),
                 refusal("`--remote` takes a remote NAME, and `--json` is a flag — write "
                         "`--remote <name>`, with any other flag ahead of it (`varn pull --json "
                         "--remote origin`), or pass the URL as a positional"));
  expect_refused(p.bob({"pull", "--remote", "nowhere"}),
                 refusal("no remote 'nowhere' configured — use `varn remote add nowhere <url>` or "
                         "pass a URL directly"));
  // A bare word is a remote's name, never a host to look up.
  expect_refused(p.bob({"pull", "nowhere"}),
                 refusal("no remote 'nowhere' configured — use `varn remote add nowhere <url>` or "
                         "pass a URL directly"));
  p.s.make_dir("elsewhere");
  const Result outside = p.s.run({"pull", p.url()}, {}, "elsewhere");
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("not a varn repo"), std::string::npos) << outside.err;
}

// alice and bob both change a.txt after taking the same base.
struct DivergedPeers : PullPeers {
  DivergedPeers() {
    alice_pushes({{"a.txt", "one\n"}}, "base");
    EXPECT_EQ(bob({"pull"}).status, 0);
    alice_pushes({{"a.txt", "alice\n"}}, "alice's line");
  }
};

TEST(Pull, AConflictCarriesBothAddressesInTheMachineShapes) {
  DivergedPeers porcelain;
  porcelain.bob_signs({{"a.txt", "bob\n"}}, "bob's line");
  const Result r = porcelain.bob({"pull", "--porcelain"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> fields = tab_fields(text_lines(r.out).at(0));
  ASSERT_EQ(fields.size(), 4u) << r.out;
  EXPECT_EQ(fields[0], "C");
  EXPECT_EQ(fields[1], "a.txt");
  EXPECT_TRUE(std::regex_match(fields[2], std::regex("[0-9a-f]{64}"))) << fields[2];
  EXPECT_TRUE(std::regex_match(fields[3], std::regex("[0-9a-f]{64}"))) << fields[3];
  EXPECT_NE(fields[2], fields[3]);

  DivergedPeers json;
  json.bob_signs({{"a.txt", "bob\n"}}, "bob's line");
  const Result j = json.bob({"pull", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_TRUE(std::regex_match(
      j.out,
      std::regex("\\{\"contract\":14,\"verdicts\":\\[\\{\"status\":\"C\",\"path\":\"a\\.txt\","
                 "\"base\":\"[0-9a-f]{64}\",\"incoming\":\"[0-9a-f]{64}\"\\}(,\\{[^{}]*\\})*"
                 "\\]\\}\n")))
      << j.out;
}

TEST(Pull, APathBothSidesChangedThatThisIdentityCannotReadIsRelayed) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "base");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  // Each side adds s.txt its own way; only alice's can she read.
  p.alice_pushes({{".varnattributes", "s.txt restricted=alice\n"}, {"s.txt", "alice's\n"}},
                 "secret");
  p.bob_signs({{"s.txt", "bob's own\n"}}, "bob writes the path");
  const Result r = p.bob({"pull"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  s.txt                    relayed (sealed — you lack the key)\n"),
            std::string::npos)
      << r.out;
}

TEST(Pull, NoSurfaceLeavesTheWorkingTreeAsItWas) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "one");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  p.alice_pushes({{"a.txt", "two\n"}}, "two");
  expect_ok(p.bob({"pull", "--no-surface"}),
            "pulled from " + p.url() +
                " as bob:\n"
                "  a.txt                    merged\n"
                "converged onto one line; run `varn surface` to materialize what you may see\n"
                "1 path(s) on disk still show pre-pull content; a capture keeps the pulled "
                "version(s), and an edit made before `varn surface` becomes a conflict for `varn "
                "resolve`\n");
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "two\n");

  // Heads left apart are named with what `varn converge` would do.
  p.alice_pushes({{"a.txt", "three\n"}}, "three");
  p.bob_signs({{"b.txt", "bob\n"}}, "bob's own");
  expect_ok(p.bob({"pull", "--no-surface"}),
            "pulled from " + p.url() +
                " as bob:\n"
                "  a.txt                    merged\n"
                "integrating: 2 head(s) stand; `varn converge` merges 1 of them into this line — "
                "1 head(s) after\n");
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "two\n");
}

TEST(Pull, AWorkingChangeInProgressDefersTheFold) {
  // --no-surface writes no tree but still records the edits first, so it defers alike.
  for (const bool no_surface : {false, true}) {
    SCOPED_TRACE(no_surface ? "--no-surface" : "plain");
    DivergedPeers p;
    p.s.write_file("bob/b.txt", "bob's edit\n");
    const Result r = no_surface ? p.bob({"pull", "--no-surface"}) : p.bob({"pull"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(escaped("pulled from " + p.url() +
                                  " as bob:\n"
                                  "  a.txt                    merged\n"
                                  "captured working change ") +
                          "[0-9a-f]{8}" +
                          escaped("; heads left unconverged — finalize (`varn new`) then re-run "
                                  "`varn pull` to converge\n"))))
        << r.out;
    EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
    EXPECT_EQ(p.s.read_file("bob/b.txt"), "bob's edit\n");
    EXPECT_NE(p.bob_ops().find("pull from " + p.url() + " (1 path(s))"), std::string::npos)
        << p.bob_ops();
  }
}

// A clone that goes on recording: its pulls declare a sample of the history rather than all of
// it, with versions the relay never saw on top. Whatever the relay sends again is held already and
// changes nothing; what either side recorded stays.
TEST(Pull, ACloneWithUnpushedChangesOnTopTakesInTheOtherSideAndKeepsItsOwn) {
  PullPeers p;
  for (int n = 0; n < 12; ++n) {
    p.s.write_file(fs::path("alice") / fmt::format("a{}.txt", n % 4), fmt::format("alice {}\n", n));
    ASSERT_EQ(p.alice({"new", "-m", fmt::format("alice {}", n)}).status, 0);
  }
  ASSERT_EQ(p.alice({"push"}).status, 0);
  const Result cloned = p.bob({"pull"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;

  p.alice_pushes({{"a1.txt", "alice late\n"}}, "alice late");
  p.bob_signs({{"b.txt", "bob one\n"}}, "bob one");
  p.bob_signs({{"a3.txt", "bob on a3\n"}}, "bob two");
  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  const Result again = p.bob({"pull"});
  ASSERT_EQ(again.status, 0) << again.err;

  const std::string log = p.bob({"log", "--porcelain"}).out;
  for (const std::string subject : {"alice 0", "alice 11", "alice late", "bob one", "bob two"}) {
    EXPECT_NE(log.find("\t" + subject + "\n"), std::string::npos) << subject << "\n" << log;
  }
  EXPECT_EQ(p.s.read_file("bob/a0.txt"), "alice 8\n");
  EXPECT_EQ(p.s.read_file("bob/a1.txt"), "alice late\n");
  EXPECT_EQ(p.s.read_file("bob/a2.txt"), "alice 10\n");
  EXPECT_EQ(p.s.read_file("bob/a3.txt"), "bob on a3\n");
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "bob one\n");
  const Result conflicts = p.bob({"status", "--porcelain"});
  EXPECT_EQ(conflicts.out.find("conflict"), std::string::npos) << conflicts.out;
}

// A rule that arrives beside a working change under way binds the files that change holds: the
// pull seals them again under it, and status and signing judge them at that seal.
TEST(Pull, ARuleArrivingBesideAWorkingChangeSealsItsFiles) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "first");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  p.alice_pushes({{".varnattributes", "t.txt restricted=alice\n"}}, "rule");
  p.s.write_file("bob/t.txt", "bob's\n");
  const Result before = p.bob({"status"});
  EXPECT_NE(before.out.find("  +  t.txt                  internal\n"), std::string::npos)
      << before.out;
  const Result r = p.bob({"pull"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("heads left unconverged"), std::string::npos) << r.out;
  const Result after = p.bob({"status"});
  EXPECT_NE(after.out.find("  +  t.txt                  restricted=alice\n"), std::string::npos)
      << after.out;
  const Result cat = p.bob({"cat", "t.txt"});
  EXPECT_NE(cat.err.find("t.txt is sealed to alice at "), std::string::npos) << cat.err;
  const Result signed_change = p.bob({"new", "-m", "mine"});
  EXPECT_EQ(signed_change.status, 1) << signed_change.out;
  EXPECT_NE(signed_change.err.find("refusing to seal t.txt to a restricted holder list"),
            std::string::npos)
      << signed_change.err;
}

// An edit captured by one pull and undone on disk before the next: the next pull records the
// undoing, lets the now empty working change go and moves up to the head that arrived.
TEST(Pull, AnEditUndoneAfterACapturingPullLetsTheNextPullMoveOn) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "one");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  p.alice_pushes({{"a.txt", "two\n"}}, "two");
  p.s.write_file("bob/n1.txt", "x\n");
  const Result captured = p.bob({"pull"});
  ASSERT_EQ(captured.status, 0) << captured.err;
  EXPECT_NE(captured.out.find("captured working change "), std::string::npos) << captured.out;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");

  fs::remove(p.s.work() / "bob" / "n1.txt");
  const Result moved = p.bob({"pull"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out.find("captured working change "), std::string::npos) << moved.out;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "two\n");
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "n1.txt"));
  const Result heads = p.bob({"heads"});
  EXPECT_TRUE(heads.out.starts_with("1 head\n")) << heads.out;
  EXPECT_NE(heads.out.find("  two"), std::string::npos) << heads.out;
  expect_ok(p.bob({"pull"}), "pulled from " + p.url() + ": nothing new (already up to date)\n");
}

// What arrived is kept and reported, yet a pull that leaves a version naming an object this
// position lacks is no success; a pull from a host that sends it completes the position.
TEST(Pull, AnObjectTheHostWithholdsIsCountedAndFailsThePull) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}, {"b.txt", "two\n"}}, "two files");
  ASSERT_EQ(p.alice({"bundle", "../whole.bundle"}).status, 0);
  auto bundle = codec::decode_bundle(codec::as_bytes(p.s.read_file("whole.bundle")));
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->body.objects.size(), 2u);
  bundle->body.objects.erase(bundle->body.objects.begin());
  auto withheld = codec::encode_bundle(*bundle);
  ASSERT_TRUE(withheld.has_value());
  // A host in front of the relay that answers /fetch with the bundle less one object.
  ScriptedHost proxy(p.s.home() / "proxy", p.url());
  proxy.answer("/fetch", {.body = std::string(withheld->begin(), withheld->end())});
  const std::string line =
      "1 referenced object(s) did not arrive — withheld by the server, or the server predates "
      "address-answered wants; `varn pull --assume-nothing` forces a full negotiation if you "
      "believe it should have them\n";
  const Result r = p.bob({"pull", proxy.url(), "--porcelain"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "=\ta.txt\t-\t-\n=\tb.txt\t-\t-\n");
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  const Result human = p.bob({"pull", proxy.url()});
  EXPECT_EQ(human.status, 1) << human.err;
  EXPECT_TRUE(human.out.ends_with(line)) << human.out;
  EXPECT_NE(p.bob({"verify"}).status, 0);

  const Result completed = p.bob({"pull"});
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "two\n");
  EXPECT_EQ(p.bob({"verify"}).status, 0);
}

// A fresh repository's pull whose first answer brings two lines and a later one their next
// versions, with paths of their own: none of those paths was ever written here, so their
// absence is no edit of the user's. The pull folds both lines and writes every file. A host in
// front of the relay answers the first fetch as the relay did before alice's and bob's next
// pushes, which makes the later answer certain to bring them.
TEST(Pull, AFreshPullWhoseLaterAnswerBringsNewVersionsWritesThemAll) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "root\n"}}, "root");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  p.bob_signs({{"b.txt", "bob's\n"}}, "bob's line");
  ASSERT_EQ(p.bob({"push"}).status, 0);
  p.alice_pushes({{"a1.txt", "alice's\n"}}, "alice's line");
  // The first answer: the versions the relay holds now, with every object they name but one, so
  // a later round is certain to ask again.
  const Result read = p.s.run_shell(
      "printf '\\016\\000' >no-haves && curl -s -o offer --data-binary @no-haves " + p.url() +
      "/offer && n=$(( ($(wc -c <offer) - 2) / 32 - 1 )) && { printf '\\016\\000\\000\\000\\000"
      "\\000'; printf \"\\\\$(printf %03o $n)\"; printf '\\000\\000\\000'; tail -c +35 offer; } "
      ">ask && curl -s -o first-answer --data-binary @ask " +
      p.url() + "/fetch");
  ASSERT_EQ(read.status, 0) << read.err;
  p.alice_pushes({{"a2.txt", "alice's next\n"}}, "alice's next");
  p.bob_signs({{"b2.txt", "bob's next\n"}}, "bob's next");
  ASSERT_EQ(p.bob({"push"}).status, 0);
  ScriptedHost proxy(p.s.home() / "proxy", p.url());
  ASSERT_NE(proxy.port(), 0);
  proxy.answer("/fetch", {.file = p.s.work() / "first-answer"}, 1);

  p.s.make_dir("carol");
  ASSERT_EQ(p.s.run({"init", "--identity", "carol"}, {}, "carol").status, 0);
  const Result pulled = p.s.run({"pull", proxy.url()}, {}, "carol");
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(p.s.read_file("carol/a.txt"), "root\n");
  EXPECT_EQ(p.s.read_file("carol/a1.txt"), "alice's\n");
  EXPECT_EQ(p.s.read_file("carol/a2.txt"), "alice's next\n");
  EXPECT_EQ(p.s.read_file("carol/b.txt"), "bob's\n");
  EXPECT_EQ(p.s.read_file("carol/b2.txt"), "bob's next\n");
  EXPECT_TRUE(p.s.run({"heads"}, {}, "carol").out.starts_with("1 head\n"));
  EXPECT_EQ(p.s.run({"verify"}, {}, "carol").status, 0);
}

// A relay serves one repository, at its root: a URL naming a path under it reaches no route, and
// the refusal says so rather than nothing.
TEST(Pull, AURLWithAPathOnARelayIsRefusedWithTheReason) {
  PullPeers p;
  const Result r = p.bob({"pull", p.url() + "/team/project"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err,
            "varn: http: relay rejected offer (404 Not Found): this relay has no route at that "
            "path: a relay serves one repository, at its root, so its URL is the scheme, host and "
            "port alone (http://host:port), with no path after them\n");
}

// A host whose offer names addresses it never sends ends the pull after one fetch of them; what
// that fetch brought stays, and a pull from an honest host completes the rest.
TEST(Pull, AnOfferTheHostDoesNotBearOutEndsThePull) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "one");
  std::string offer("\x0e\x00", 2);
  for (int i = 0; i < 100; ++i) {
    std::string id(32, '\xff');
    id[2] = static_cast<char>(i);
    offer += id;
  }
  ScriptedHost proxy(p.s.home() / "proxy", p.url());
  proxy.answer("/offer", {.body = offer});
  const Result r = p.bob({"pull", proxy.url()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(
      refusal(proxy.url() +
              " offered 100 object(s) it did not send: a fetch of 32 of them brought none, so the "
              "fetch stopped here; what earlier passes brought is kept")))
      << r.err;
  const Result log = p.bob({"log"});
  EXPECT_NE(log.out.find("one"), std::string::npos) << log.out;
  const Result honest = p.bob({"pull"});
  EXPECT_EQ(honest.status, 0) << honest.err;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
}

// bob's key under a passphrase and no unlock session: a pull files what arrives and writes
// nothing.
void lock_custody(Session& s, const fs::path& repo) {
  s.set_env("VARN_PASSPHRASE", std::string(kPassphrase));
  const Result locked = s.run({"id", "lock"}, {}, repo);
  ASSERT_EQ(locked.status, 0) << locked.err;
  ASSERT_EQ(s.run({"lock"}, {}, repo).status, 0);
  s.unset_env("VARN_PASSPHRASE");
}

TEST(Pull, ALockedCustodyFilesWhatArrivesAndSaysSo) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "one\n"}}, "one");
  lock_custody(p.s, "bob");
  const std::string note =
      "custody is passphrase-locked: this pull filed the keys that arrived and opened nothing — "
      "the working tree was NOT written and no heads were folded. set VARN_PASSPHRASE or run "
      "`varn unlock` (the session lasts until `varn lock`), then `varn rehome` to materialize "
      "what arrived, and `varn converge` to fold the heads. ⚠ Run rehome BEFORE `varn "
      "converge`: it is the one that refuses over edits no change has recorded, which is exactly "
      "what a locked repo could not capture — and if it does refuse, STOP there and do what it "
      "says, because `converge` captures what it refused (#1963).\n";
  const Result human = p.bob({"pull"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "pulled from " + p.url() +
                           " as bob:\n"
                           "  a.txt                    converged\n" +
                           note);
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));

  p.alice_pushes({{"b.txt", "two\n"}}, "two");
  const Result json = p.bob({"pull", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"contract\":14,\"verdicts\":[{\"status\":\"=\",\"path\":\"a.txt\",\"base\":null,"
            "\"incoming\":null},{\"status\":\"=\",\"path\":\"b.txt\",\"base\":null,"
            "\"incoming\":null}]}\n");
  EXPECT_TRUE(json.err.ends_with(note)) << json.err;
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "b.txt"));

  p.s.set_env("VARN_PASSPHRASE", std::string(kPassphrase));
  const Result rehome = p.bob({"rehome"});
  EXPECT_EQ(rehome.status, 0) << rehome.err;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "two\n");
}

TEST(Pull, ALockedCustodyCannotReachAnAllowlistedRelay) {
  Session probe;
  ASSERT_EQ(probe.run({"init", "--identity", "alice"}).status, 0);
  const std::string whoami = probe.run({"whoami"}).out;
  const std::size_t at = whoami.find("ssh-ed25519 ");
  ASSERT_NE(at, std::string::npos) << whoami;
  PullPeers p("--allow '" + whoami.substr(at, whoami.find('\n', at) - at) + "'");
  lock_custody(p.s, "bob");
  const auto state = p.bob_state();
  const Result r = p.bob({"pull"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(refusal(
      "custody is passphrase-locked and " + p.url() +
      " is a relay that authenticates its reads with an allowlisted identity key — a locked pull "
      "can only reach an open relay: set VARN_PASSPHRASE or run `varn unlock` (the session lasts "
      "until `varn lock`), then pull.")))
      << r.err;
  EXPECT_EQ(p.bob_state(), state);
}

// The bundle with its first object's last ciphertext byte flipped.
std::string flip_last_ciphertext_byte(const std::string& good) {
  auto bundle = codec::decode_bundle(codec::as_bytes(good));
  EXPECT_TRUE(bundle.has_value());
  auto object = bundle->body.objects.extract(bundle->body.objects.begin());
  object.mapped().ciphertext.back() ^= 1;
  object.key() = codec::sealed_object_address(object.mapped());
  bundle->body.objects.insert(std::move(object));
  auto bytes = codec::encode_bundle(*bundle);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

// Each hostile answer to /fetch is refused, leaves bob's store as it was, and writes nothing
// outside bob's tree.
TEST(Pull, HostileBundlesFromTheHostAreRefusedWithTheStoreUnchanged) {
  PullPeers p;
  p.alice_pushes({{"abcdefghijkl", "x\n"}}, "the first one");
  p.alice_pushes({{"qqqq", "y\n"}}, "second");
  ASSERT_EQ(p.alice({"bundle", "../alice.bundle"}).status, 0);
  const std::string good = p.s.read_file("alice.bundle");
  std::string format15 = good;
  format15[0] = 15;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"escape", replace_bytes(good, "qqqq", "../q"),
       "unsafe repository path \"../q\": it has a \".\" or \"..\" component"},
      {"store", replace_bytes(good, "abcdefghijkl", ".varn/config"),
       "unsafe repository path \".varn/config\": it names a \".varn\" or \".git\" directory"},
      {"described", replace_bytes(good, "the first one", "the first One"),
       "has a missing or invalid author signature"},
      {"format15", format15,
       "unsupported format version v15 — upgrade varn (this build reads up to v14)"},
      {"truncated", good.substr(0, good.size() / 2), "bundle truncated"},
      {"trailing", good + "\n", "bundle has 1 trailing byte(s) after its end"},
      {"flipped object", flip_last_ciphertext_byte(good),
       "is named by none of its versions and was not asked for — its bytes were damaged on the "
       "way"},
  };
  ScriptedHost proxy(p.s.home() / "proxy", p.url());
  const auto state = p.bob_state();
  for (const Case& c : cases) {
    proxy.answer("/fetch", {.body = c.bytes});
    const Result r = p.bob({"pull", proxy.url()});
    EXPECT_EQ(r.status, 1) << c.name << r.out;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(p.bob_state(), state) << c.name;
  }
  EXPECT_FALSE(fs::exists(p.s.work() / "q"));
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "abcdefghijkl"));
}

TEST(Pull, AnIncomingPathUnderALinkOutOfTheTreeWritesNothingOutside) {
  PullPeers p;
  p.alice_pushes({{"d/x.txt", "inside\n"}}, "nested");
  p.s.make_dir("outside");
  fs::create_directory_symlink(p.s.work() / "outside", p.s.work() / "bob" / "d");
  (void)p.bob({"pull"});
  (void)p.bob({"surface", "--force"});
  EXPECT_TRUE(fs::is_empty(p.s.work() / "outside"));
}

// A link where the version needs a directory refuses the surface before any file is written, and
// the pull after the link is gone writes the whole version.
TEST(Pull, ALinkInTheWayRefusesTheWholeSurfaceAndALaterPullFinishesIt) {
  PullPeers p;
  p.alice_pushes({{"a.txt", "a\n"}, {"d/x.txt", "inside\n"}}, "a file before the link's path");
  p.s.make_dir("outside");
  fs::create_directory_symlink(p.s.work() / "outside", p.s.work() / "bob" / "d");
  const Result refused = p.bob({"pull"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("refusing to write d/x.txt: d is a symbolic link, and nothing is "
                             "written through a link"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));
  EXPECT_TRUE(fs::is_empty(p.s.work() / "outside"));

  fs::remove(p.s.work() / "bob" / "d");
  const Result finished = p.bob({"pull"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "a\n");
  EXPECT_EQ(p.s.read_file("bob/d/x.txt"), "inside\n");
}

// bob's position stands pinned behind the one head the relay's line then reaches.
struct PinnedCase {
  const char* name;
  void (*pin)(PullPeers&);
};

TEST(Pull, APositionPinnedBehindTheOneHeadMovesUpToItAndSurfacesIt) {
  const PinnedCase cases[] = {
      // Spawning a lane pins the primary to its fork point.
      {"a lane spawned",
       [](PullPeers& p) {
         EXPECT_EQ(p.bob({"lane", "new", "--name", "l2", "--at", "../l2"}).status, 0);
       }},
      // An apply captures an untracked file, which is then deleted, leaving nothing to finalize.
      {"a capture dropped after an apply",
       [](PullPeers& p) {
         EXPECT_EQ(p.alice({"bundle", "../b.vb"}).status, 0);
         p.s.write_file("bob/scratch.txt", "scratch\n");
         EXPECT_EQ(p.bob({"apply", "../b.vb"}).status, 0);
         fs::remove(p.s.work() / "bob" / "scratch.txt");
         EXPECT_EQ(p.bob({"new", "-m", "wip"}).status, 0);
       }},
  };
  for (const PinnedCase& c : cases) {
    SCOPED_TRACE(c.name);
    PullPeers p;
    p.alice_pushes({{"a.txt", "one\n"}}, "one");
    ASSERT_EQ(p.bob({"pull"}).status, 0);
    p.alice_pushes({{"a.txt", "two\n"}}, "two");
    c.pin(p);
    p.alice_pushes({{"a.txt", "three\n"}, {"b.txt", "new\n"}}, "three");
    const Result r = p.bob({"pull"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(p.s.read_file("bob/a.txt"), "three\n");
    EXPECT_EQ(p.s.read_file("bob/b.txt"), "new\n");
    // The version the pull says it surfaced is the one head `heads` lists.
    std::smatch surfaced;
    ASSERT_TRUE(std::regex_search(r.out, surfaced, std::regex("surfaced ([0-9a-f]{8}) as bob")))
        << r.out;
    const Result heads = p.bob({"heads"});
    EXPECT_TRUE(heads.out.starts_with("1 head\n")) << heads.out;
    EXPECT_NE(heads.out.find(surfaced[1].str() + "  three"), std::string::npos) << heads.out;
    expect_ok(p.bob({"pull"}), "pulled from " + p.url() + ": nothing new (already up to date)\n");
  }
}

// bob holds alice's five changes and searches them; alice has pushed a sixth meanwhile.
struct BisectingPeers : PullPeers {
  BisectingPeers() {
    for (int n = 1; n <= 5; ++n)
      alice_pushes({{"v", std::to_string(n) + "\n"}}, "c" + std::to_string(n));
    EXPECT_EQ(bob({"pull"}).status, 0);
    alice_pushes({{"v", "6\n"}}, "c6");
    for (const std::vector<std::string>& step : {std::vector<std::string>{"bisect", "start"},
                                                 {"bisect", "bad", "HEAD"},
                                                 {"bisect", "good", "HEAD~4"}}) {
      const Result r = bob(step);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
};

constexpr std::string_view kPullWhileBisecting =
    "a bisect is already in progress — `varn bisect reset` to end it first (`varn pull` would "
    "capture the change the search checked out as your work)";

TEST(Pull, ABisectInProgressRefusesThePullBeforeAnythingIsFetched) {
  BisectingPeers p;
  const std::string midpoint = p.s.read_file("bob/v");
  const auto state = p.bob_state();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull"}, {"pull", "--no-surface"}, {"pull", "--porcelain"}}) {
    expect_refused(p.bob(args), refusal(kPullWhileBisecting));
    EXPECT_EQ(p.bob_state(), state) << args.back();
    EXPECT_EQ(p.s.read_file("bob/v"), midpoint);
  }

  // A test the search runs that pulls is refused alike, and the search goes on over what bob held.
  const Result run = p.bob({"bisect", "run", varn_binary(), "pull"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(kPullWhileBisecting), std::string::npos) << run.err;

  const Result reset = p.bob({"bisect", "reset"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(p.s.read_file("bob/v"), "5\n");
  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(p.s.read_file("bob/v"), "6\n");
}

}  // namespace
}  // namespace varn::test
