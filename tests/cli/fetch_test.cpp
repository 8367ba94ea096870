// `varn fetch` as a user runs it against a relay started by `varn serve` on 127.0.0.1: the rows
// and what integrating them would take, a working tree left alone, the machine shapes, `--deepen`
// and its refusals, and a passphrase-locked repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/wire.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoFold =
    "integrating: nothing to fold — this line already holds every head (`varn converge` is a "
    "no-op)\n";
constexpr std::string_view kNothingWritten =
    "nothing was written to the working tree — `varn rehome` materializes what arrived (it "
    "refuses over uncaptured edits; `varn surface --force` overwrites them)\n";
constexpr std::string_view kLockedNote =
    "custody is passphrase-locked: this fetch filed the keys that arrived and opened nothing — "
    "the working tree was NOT written and no heads were folded. set VARN_PASSPHRASE or run `varn "
    "unlock` (the session lasts until `varn lock`), then `varn rehome` to materialize what "
    "arrived, and `varn converge` to fold the heads. ⚠ Run rehome BEFORE `varn converge`: it is "
    "the one that refuses over edits no change has recorded, which is exactly what a locked repo "
    "could not capture — and if it does refuse, STOP there and do what it says, because "
    "`converge` captures what it refused (#1963).\n";
constexpr std::string_view kShallowNote = "note: this position is shallow — ";

// The relay's peers, with bob's fetch read the ways the cases read it.
struct FetchPeers : RelayPeers {
  // bob's fetch with the relay's timing lines on standard error.
  Result bob_timed(const std::vector<std::string>& args) {
    s.set_env("VARN_NET_TIMING", "1");
    Result r = bob(args);
    s.unset_env("VARN_NET_TIMING");
    return r;
  }
  std::string fetched_as_bob() const { return "fetched from " + url + " as bob:\n"; }
};

// The routes a run asked, in order, from its timing lines ("POST /offer").
std::vector<std::string> fetch_routes(const std::string& err) {
  std::vector<std::string> out;
  const std::regex line("varn-net: #[0-9]+ ([A-Z]+ /[a-z/-]+) -> ");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(Fetch, ReportsTheRowsAndLeavesTheWorkingTreeAlone) {
  FetchPeers p;
  p.alice_pushes("a.txt", "one\n", "base");
  // An edit no change records: a fetch neither captures it nor writes over it.
  p.s.write_file("bob/notes.txt", "my own\n");
  expect_ok(p.bob({"fetch"}), p.fetched_as_bob() + "  a.txt                    converged\n" +
                                  std::string(kNoFold) + std::string(kNothingWritten));
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));
  EXPECT_EQ(p.s.read_file("bob/notes.txt"), "my own\n");
  const std::string ops = p.bob({"op", "log"}).out;
  EXPECT_TRUE(ops.starts_with("op 2    fetch       fetch from " + p.url + " (1 path(s))  heads {"))
      << ops;
  EXPECT_EQ(text_lines(ops).size(), 2u) << ops;
  const Result status = p.bob({"status"});
  EXPECT_NE(status.out.find("notes.txt"), std::string::npos) << status.out;

  // Nothing new: the line says so, and no operation is recorded.
  expect_ok(
      p.bob({"fetch", p.url}),
      "fetched from " + p.url + ": nothing new (already up to date)\n" + std::string(kNoFold));
  EXPECT_EQ(text_lines(p.bob({"op", "log"}).out).size(), 2u);

  // A fast-forward whose disk still shows the version before.
  ASSERT_EQ(p.bob({"rehome"}).status, 0);
  p.alice_pushes("a.txt", "two\n", "next");
  expect_ok(p.bob({"fetch", "--remote", "origin"}),
            p.fetched_as_bob() + "  a.txt                    merged\n" + std::string(kNoFold) +
                std::string(kNothingWritten) +
                "1 path(s) on disk still show pre-pull content; a capture keeps the pulled "
                "version(s), and an edit made before `varn surface` becomes a conflict for `varn "
                "resolve`\n");
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
}

// After a fetch the disk lags the position: a file still showing its pre-pull bytes and one never
// written. Reading verbs see no edit in either, and the next pull, though nothing new arrives,
// writes both; the pull after it has nothing left to write.
TEST(Fetch, WhatAFetchKeptOffTheDiskIsNoEditAndTheNextPullWritesIt) {
  FetchPeers p;
  p.alice_pushes("a.txt", "hello3\n", "b");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  ASSERT_EQ(p.s.read_file("bob/a.txt"), "hello3\n");
  p.s.write_file("alice/new.txt", "fresh\n");
  p.alice_pushes("a.txt", "hello4\n", "c");
  ASSERT_EQ(p.bob({"fetch"}).status, 0);

  for (const std::vector<std::string>& reader :
       std::vector<std::vector<std::string>>{{"status"}, {"log"}, {"diff"}, {"status"}}) {
    SCOPED_TRACE(reader.front());
    const Result read = p.bob(reader);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out.find("a.txt"), std::string::npos) << read.out;
  }
  EXPECT_NE(p.bob({"log"}).out.find("(working change, empty)"), std::string::npos);
  EXPECT_TRUE(fs::exists(p.s.work() / "bob" / ".varn" / "stale-disk"));

  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_TRUE(
      pulled.out.starts_with("pulled from " + p.url + ": nothing new (already up to date)\n"))
      << pulled.out;
  EXPECT_NE(pulled.out.find("surfaced "), std::string::npos) << pulled.out;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "hello4\n");
  EXPECT_EQ(p.s.read_file("bob/new.txt"), "fresh\n");
  expect_ok(p.bob({"diff"}), "no changes\n");
  EXPECT_NE(p.bob({"log"}).out.find("(working change, empty)"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / ".varn" / "stale-disk"));

  expect_ok(p.bob({"pull"}), "pulled from " + p.url + ": nothing new (already up to date)\n");
}

TEST(Fetch, SaysWhatConvergeWouldDoWithTheHeads) {
  FetchPeers p;
  p.alice_pushes("a.txt", "one\n", "base");
  ASSERT_EQ(p.bob({"fetch"}).status, 0);
  ASSERT_EQ(p.bob({"rehome"}).status, 0);

  // bob's own change and alice's next one: converge would merge one head into bob's line.
  p.s.write_file("bob/b.txt", "bob's\n");
  ASSERT_EQ(p.bob({"new", "-m", "bob's"}).status, 0);
  p.alice_pushes("c.txt", "more\n", "next");
  const Result diverged = p.bob({"fetch"});
  EXPECT_EQ(diverged.status, 0) << diverged.err;
  EXPECT_NE(diverged.out.find("\nintegrating: 2 head(s) stand; `varn converge` merges 1 of them "
                              "into this line — 1 head(s) after\n" +
                              std::string(kNothingWritten)),
            std::string::npos)
      << diverged.out;
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "bob's\n");
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "c.txt"));

  // alice amends her tip: the old version is superseded, so converge retires it and mints no
  // merge.
  FetchPeers q;
  q.alice_pushes("a.txt", "one\n", "base");
  ASSERT_EQ(q.bob({"fetch"}).status, 0);
  std::string change;
  for (const std::string& line : text_lines(q.alice({"log", "--porcelain"}).out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() > 3 && fields[0] == "*" && fields.back() == "base") change = fields[2];
  }
  ASSERT_EQ(change.size(), 32u);
  ASSERT_EQ(q.alice({"edit", change_letters(change)}).status, 0);
  q.alice_pushes("a.txt", "uno\n", "base, amended");
  const Result amended = q.bob({"fetch"});
  EXPECT_EQ(amended.status, 0) << amended.err;
  EXPECT_NE(amended.out.find("\nintegrating: 2 head(s) stand; `varn converge` mints no merge "
                             "(fast-forward), retires 1 superseded — 1 head(s) after\n"),
            std::string::npos)
      << amended.out;
}

TEST(Fetch, MachineShapesCarryOnlyTheRowsOnStandardOutput) {
  FetchPeers p;
  p.alice_pushes("a.txt", "one\n", "base");
  const Result json = p.bob({"fetch", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"contract\":14,\"verdicts\":[{\"status\":\"=\",\"path\":\"a.txt\",\"base\":null,"
            "\"incoming\":null}]}\n");
  EXPECT_EQ(json.err, std::string(kNoFold) + std::string(kNothingWritten));
  EXPECT_TRUE(p.bob({"op", "log"}).out.starts_with("op 2    fetch       fetch from " + p.url));

  p.alice_pushes("b.txt", "two\n", "next");
  const Result porcelain = p.bob({"fetch", "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  EXPECT_EQ(porcelain.out, "=\ta.txt\t-\t-\n=\tb.txt\t-\t-\n");
  EXPECT_EQ(porcelain.err, std::string(kNoFold) + std::string(kNothingWritten));

  const Result nothing = p.bob({"fetch", "--json", "--porcelain"});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "{\"contract\":14,\"verdicts\":[]}\n");
  EXPECT_EQ(nothing.err, kNoFold);
}

TEST(Fetch, DeepenRefusals) {
  FetchPeers p;
  p.alice_pushes("a.txt", "one\n", "base");
  ASSERT_EQ(p.bob({"fetch"}).status, 0);
  const std::string zero =
      "--deepen 0 would take nothing; --deepen 1 takes the generation this position can name and "
      "cannot read";
  struct Case {
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases{
      {"0", zero},
      {"00", zero},
      {"+0", zero},
      {"-1", "--deepen takes a whole number of generations or `all`, not `-1`"},
      {"1.5", "--deepen takes a whole number of generations or `all`, not `1.5`"},
      {"99999999999", "--deepen takes a whole number of generations or `all`, not `99999999999`"},
  };
  // Refused before anything is asked of the relay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Result r = p.bob_timed({"fetch", "--deepen", c.value});
    expect_refused(r, refusal(c.message));
  }

  // A complete history: refused after the relay said what it is, and before any offer or fetch.
  const Result complete = p.bob_timed({"fetch", "--deepen", "3"});
  EXPECT_EQ(complete.status, 1);
  EXPECT_EQ(complete.out, "");
  EXPECT_EQ(fetch_routes(complete.err), std::vector<std::string>{"GET /info"});
  EXPECT_TRUE(complete.err.ends_with(
      refusal("nothing to deepen — this position holds its whole history already. `varn fetch` "
              "without --deepen takes whatever the remote has that is new")))
      << complete.err;
}

TEST(Fetch, DeepenAllTakesTheRestOfACutHistory) {
  FetchPeers p;
  p.alice_pushes("a.txt", "one\n", "base");
  p.alice_pushes("b.txt", "two\n", "second");
  p.alice_pushes("c.txt", "three\n", "next");
  // alice's bundle without its first two changes: bob takes in the tip alone, its parent cut off.
  ASSERT_EQ(p.alice({"bundle", "../all.bundle"}).status, 0);
  auto bundle = codec::decode_bundle(codec::as_bytes(p.s.read_file("all.bundle")));
  ASSERT_TRUE(bundle.has_value());
  std::erase_if(bundle->body.changes,
                [](const codec::ChangeNode& node) { return node.message != "next"; });
  ASSERT_EQ(bundle->body.changes.size(), 1u);
  auto tip = codec::encode_bundle(*bundle);
  ASSERT_TRUE(tip.has_value());
  p.s.write_file("tip.bundle", std::string(tip->begin(), tip->end()));
  const Result applied = p.bob({"apply", "../tip.bundle"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.err.find(kShallowNote), std::string::npos) << applied.err;
  ASSERT_TRUE(fs::exists(p.s.work() / "bob" / ".varn" / "shallow"));

  // One generation past the cut, and the line saying the bound left the rest.
  const Result one = p.bob({"fetch", "--deepen", "1"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("\n1 change(s) were not taken — the bound you asked for stopped here, "
                         "not the remote's history. `varn fetch --deepen <n>` takes more; `varn "
                         "fetch --deepen all` takes the rest\n"),
            std::string::npos)
      << one.out;
  EXPECT_EQ(p.s.read_file("bob/.varn/shallow"), "width = 1\nasked = fetch --deepen\n");
  EXPECT_NE(one.err.find(kShallowNote), std::string::npos) << one.err;

  const Result deepened = p.bob_timed({"fetch", "--deepen", "all"});
  EXPECT_EQ(deepened.status, 0) << deepened.err;
  EXPECT_EQ(fetch_routes(deepened.err),
            (std::vector<std::string>{"GET /info", "POST /fetch", "POST /offer"}));
  // A count and no ids, for the haves and the wants alike; then the three versions it now holds.
  EXPECT_TRUE(std::regex_search(deepened.err, std::regex("POST /fetch -> 200 .*sent 10B,")))
      << deepened.err;
  EXPECT_TRUE(std::regex_search(deepened.err, std::regex("POST /offer -> 200 .*sent 98B,")))
      << deepened.err;
  EXPECT_TRUE(deepened.out.starts_with(p.fetched_as_bob())) << deepened.out;
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / ".varn" / "shallow"));
  EXPECT_EQ(deepened.err.find(kShallowNote), std::string::npos) << deepened.err;
  const Result log = p.bob({"log"});
  EXPECT_EQ(log.err.find(kShallowNote), std::string::npos) << log.err;
  EXPECT_NE(log.out.find("base"), std::string::npos) << log.out;

  // Nothing is left to deepen.
  EXPECT_EQ(p.bob({"fetch", "--deepen", "all"}).status, 1);
}

TEST(Fetch, ALockedRepositoryFilesTheKeysAndOpensNothing) {
  FetchPeers p;
  p.s.set_env("VARN_PASSPHRASE", "bob's pass");
  ASSERT_EQ(p.bob({"id", "lock"}).status, 0);
  p.s.unset_env("VARN_PASSPHRASE");
  ASSERT_EQ(p.bob({"lock"}).status, 0);
  p.alice_pushes("a.txt", "one\n", "base");

  const Result human = p.bob({"fetch"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, p.fetched_as_bob() + "  a.txt                    converged\n" +
                           std::string(kNoFold) + std::string(kNothingWritten) +
                           std::string(kLockedNote));
  EXPECT_EQ(human.err.find("this fetch filed the keys"), std::string::npos) << human.err;
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));

  // Under --json the note joins the lines after the rows on standard error.
  p.alice_pushes("b.txt", "two\n", "next");
  const Result json = p.bob({"fetch", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"contract\":14,\"verdicts\":[{\"status\":\"=\",\"path\":\"a.txt\",\"base\":null,"
            "\"incoming\":null},{\"status\":\"=\",\"path\":\"b.txt\",\"base\":null,\"incoming\":"
            "null}]}\n");
  EXPECT_TRUE(json.err.ends_with(std::string(kNoFold) + std::string(kNothingWritten) +
                                 std::string(kLockedNote)))
      << json.err;

  // The keys that arrived were filed: unlocked, rehome writes what bob may read.
  p.s.set_env("VARN_PASSPHRASE", "bob's pass");
  const Result rehome = p.bob({"rehome"});
  EXPECT_EQ(rehome.status, 0) << rehome.err;
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
  EXPECT_EQ(p.s.read_file("bob/b.txt"), "two\n");
}

}  // namespace
}  // namespace varn::test
