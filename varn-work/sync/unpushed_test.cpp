/*
 * Checks the comparison of local history with a remote's declared heads, first directly through
 * log_unpushed and then through query_unpushed, which resolves a remote and asks it. UnpushedRepo
 * supplies a version graph and shields the tests from the configuration of the machine they run
 * on. The query tests rewrite the repository's configuration files between calls and reach a dead
 * port, an unsupported scheme or a loopback server playing a forge. The refusal texts are checked
 * on probes filled in by hand.
 */
#include "varn-work/sync/unpushed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/forge_tip.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-net/loopback_server_test_util.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::vid;

// A fixed fill is enough here, as the comparison asks only whether a version has an author key and
// a signature, not whether they match.
codec::PublicKey unpushed_test_key() {
  codec::PublicKey key;
  key.bytes.fill(7);
  return key;
}

// A repository whose global configuration home is private to the test.
struct UnpushedRepo {
  // Declared first because members are initialised in order and xdg needs its path. The graph
  // comes last, so it is built with the environment already in place.
  testing::ScratchDir home;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (home.path() / "xdg").string()};
  testing::ScopedEnv home_var{"HOME", std::nullopt};
  testing::ScopedEnv profile{"USERPROFILE", std::nullopt};
  testing::HistoryGraph g;

  // An authored version, signed unless it is the working change.
  Oid authored(const Oid& id, std::vector<Oid> parents, bool sign) {
    g.node(id, {.parents = std::move(parents), .author = unpushed_test_key()});
    if (sign) {
      codec::Signature signature;
      signature.bytes.fill(9);
      EXPECT_TRUE(g.handle.engine.set_signature(id, signature));
    }
    return id;
  }
  // Shortcut for tests that look only at the unpushed ids and not at the rest of the probe.
  std::vector<Oid> unpushed(std::vector<Oid> declared) {
    return log_unpushed("origin", g.handle, declared).unpushed;
  }
};

// The graph, ids chosen so that ancestry order and id order differ:
//   root 0x30 (no author) <- 0x10 signed <- 0x20 signed <- 0x05 working (unsigned)
//                         <- 0x40 signed (a second head)
TEST(LogUnpushed, LocalReachMinusRemoteReachKeepingOnlyPushableVersions) {
  UnpushedRepo repo;
  const Oid root = repo.g.node(vid(0x30), {});
  const Oid first = repo.authored(vid(0x10), {root}, true);
  const Oid second = repo.authored(vid(0x20), {first}, true);
  const Oid working = repo.authored(vid(0x05), {second}, false);
  const Oid side = repo.authored(vid(0x40), {root}, true);
  repo.g.working(working);
  // Never added to the graph, so it has to show up among the unknown heads and hide no local
  // version.
  const Oid unknown = vid(0xee, 1);

  struct Case {
    const char* what;
    std::vector<Oid> declared;
    std::vector<Oid> unpushed;
    std::vector<Oid> unknown_heads;
  };
  // Results come in id order, 0x10, 0x20, 0x30, 0x40, and not in ancestry order. With first
  // declared, the remote reaches 0x10 and 0x30; that leaves 0x05, 0x20 and 0x40 of the local
  // history, and 0x05 drops out as authored but unsigned, giving {second, side}. An unknown head
  // declared twice is listed once, because duplicates are removed before the heads are sorted into
  // held and unknown.
  const std::vector<Case> cases{
      {"nothing declared", {}, {first, second, root, side}, {}},
      {"a held head: it and its ancestors are held, its descendants not",
       {first},
       {second, side},
       {}},
      {"a head the graph lacks adds only itself",
       {unknown},
       {first, second, root, side},
       {unknown}},
      {"every head held, one unknown declared twice",
       {unknown, second, side, unknown},
       {},
       {unknown}},
      {"the working change declared: nothing left", {working, side}, {}, {}},
  };
  for (const Case& c : cases) {
    const UnpushedProbe probe = log_unpushed("up", repo.g.handle, c.declared);
    EXPECT_EQ(probe.remote, "up") << c.what;
    EXPECT_EQ(probe.refusal, UnpushedProbe::Refusal::kAnswered) << c.what;
    EXPECT_EQ(probe.unpushed, c.unpushed) << c.what;
    EXPECT_EQ(probe.unknown_remote_heads, c.unknown_heads) << c.what;
  }
}

// The only version is authored and unsigned, so the list stays empty both when the remote declares
// nothing and when it declares a head the graph lacks.
TEST(LogUnpushed, TheWorkingChangeAloneIsNeverUnpushed) {
  UnpushedRepo repo;
  repo.g.working(repo.authored(vid(0x01), {}, false));
  EXPECT_TRUE(repo.unpushed({}).empty());
  EXPECT_TRUE(repo.unpushed({vid(0x99)}).empty());
}

// The steps build on one another: each query reads the configuration from disk again, and files
// written earlier stay in force for the later ones.
TEST(QueryUnpushed, NoRemoteADeadHostAndBrokenConfig) {
  UnpushedRepo repo;
  repo.g.node(vid(0x30), {});
  const fs::path store = repo.g.handle.store_dir;

  // No registry, readable configuration: refusal 1 with the resolver's text.
  auto probe = query_unpushed(repo.g.handle, std::nullopt);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->refusal, UnpushedProbe::Refusal::kNoRemote);
  EXPECT_EQ(probe->remote, "origin");
  EXPECT_EQ(probe->reason,
            "no remote 'origin' configured — use `varn remote add origin <url>` or pass a URL "
            "directly");
  EXPECT_TRUE(probe->unpushed.empty());

  // Names a default remote without giving it an address. The probe must report the configured
  // name, not the fallback origin, although resolving it still fails.
  repo.g.dir.write(".varn/config.local", "remote = up\n");
  probe = query_unpushed(repo.g.handle, std::nullopt);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->remote, "up");
  EXPECT_EQ(probe->refusal, UnpushedProbe::Refusal::kNoRemote);

  // A configured remote that cannot be reached: refusal 2 with the transport's text, never an
  // empty answer. A scheme the client does not speak is asked nothing and reads as unreadable.
  repo.g.dir.write(".varn/config", "up = http://127.0.0.1:1\nother = file:///nowhere\n");
  // An absent given takes the default, which config.local still sets to up. The handle has no
  // keypair here, so `/info` is skipped and the failure text names `/haves`.
  struct Asked {
    std::optional<std::string> given;
    std::string name;
    UnpushedProbe::Refusal refusal;
    std::string reason_start;
  };
  for (const Asked& c :
       {Asked{std::nullopt, "up", UnpushedProbe::Refusal::kUnreached,
              "http: haves failed against http://127.0.0.1:1/haves: could not reach it ("},
        Asked{
            "other", "other", UnpushedProbe::Refusal::kUnreadable,
            "http: haves failed against file:///nowhere/haves: the request did not complete ("}}) {
    probe = query_unpushed(repo.g.handle, c.given);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->refusal, c.refusal) << c.name;
    EXPECT_EQ(probe->remote, c.name);
    EXPECT_TRUE(probe->reason.starts_with(c.reason_start)) << probe->reason;
    EXPECT_TRUE(probe->unpushed.empty());
  }

  // An unreadable global file: a refusal, not "no remote".
  fs::create_directories(repo.home.path() / "xdg" / "varn" / "config");
  // A directory stands where the global file should be, so reading it fails whatever the user's
  // permissions. The error needs both halves to fail: other cannot be resolved while the
  // configuration is unreadable, and a URL passed directly would still have been asked.
  const auto failed = query_unpushed(repo.g.handle, "other");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "error");
  // The system's own error text sits between the checked start and end, and it varies by platform,
  // so it is left unchecked.
  const std::string global = (repo.home.path() / "xdg" / "varn" / "config").string();
  EXPECT_TRUE(failed.error().message.starts_with(
      "--unpushed: cannot tell which remote to ask — read global config " + global + ": "))
      << failed.error().message;
  EXPECT_TRUE(failed.error().message.ends_with(
      ".\n  This is a broken config file, not a repo without a remote; fix or remove it, or pass "
      "a URL directly."))
      << failed.error().message;
}

TEST(UnpushedRefusal, TextsPerKind) {
  struct Case {
    UnpushedProbe::Refusal refusal;
    std::string want;
  };
  // kAnswered has no row, since a probe passed to unpushed_refusal must not carry it.
  const std::vector<Case> cases{
      {UnpushedProbe::Refusal::kNoRemote, "--unpushed: no remote to compare against — why"},
      {UnpushedProbe::Refusal::kUnreached,
       "--unpushed: cannot tell what 'up' holds — could not reach it, so there is no set to "
       "list.\n  why"},
      {UnpushedProbe::Refusal::kUnreadable,
       "--unpushed: cannot tell what 'up' holds — it answered, and not with a head set this "
       "build can read.\n  why"},
  };
  for (const Case& c : cases) {
    UnpushedProbe probe;
    probe.remote = "up";
    probe.refusal = c.refusal;
    probe.reason = "why";
    EXPECT_EQ(unpushed_refusal(probe).message, c.want);
    // A reason of several lines (a transport failure and its advice) nests its later lines.
    probe.reason = "why\n  advice";
    const CliError error = unpushed_refusal(probe);
    // Two spaces are added after each line break, so advice already indented by two ends up at
    // four. The kNoRemote text takes the reason as it is and keeps the two.
    EXPECT_EQ(error.message, c.refusal == UnpushedProbe::Refusal::kNoRemote
                                 ? c.want + "\n  advice"
                                 : c.want + "\n    advice");
    EXPECT_EQ(error.code, "error");
  }
}

// A forge is asked its heads with one signed `/ref`, never `/haves`; its tip's heads are the
// declared set, and an answer that does not read as a tip leaves the question open.
TEST(QueryUnpushed, AForgeIsAskedThroughItsSignedRef) {
  UnpushedRepo repo;
  const Oid root = repo.g.node(vid(0x30), {});
  const Oid first = repo.authored(vid(0x10), {root}, true);
  const Oid second = repo.authored(vid(0x20), {first}, true);
  // Without a keypair the query would not ask `/info` at all and would go to `/haves`, so the
  // forge branch needs one.
  repo.g.handle.keypair =
      std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
  // Encodes a tip with the codec's own writer. The bytes are copied by range into the string, so
  // zero bytes inside them do not cut it short.
  const auto tip_of = [](std::vector<Oid> heads) {
    codec::ByteWriter out;
    out.write_format_header();
    out.write_u64(3);
    codec::write_id_list(out, heads);
    const codec::Bytes bytes = std::move(out).finish().value();
    return std::string(bytes.begin(), bytes.end());
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    UnpushedProbe::Refusal refusal;
    std::vector<Oid> unpushed;
    std::string reason_start;
  };
  // A tip at first covers first and root, which leaves second; an empty tip covers nothing, so all
  // three versions are unpushed. A 500 is still an answer, hence kUnreadable and not kUnreached.
  // The empty reason_start matches any reason, so it checks nothing in the answered cases.
  const std::vector<Case> cases = {
      {"tip at the first change",
       200,
       tip_of({first}),
       UnpushedProbe::Refusal::kAnswered,
       {second},
       ""},
      {"empty forge",
       200,
       tip_of({}),
       UnpushedProbe::Refusal::kAnswered,
       {first, second, root},
       ""},
      {"not a tip", 200, "nonsense", UnpushedProbe::Refusal::kUnreadable, {}, "http: "},
      {"refused",
       500,
       "down for repairs",
       UnpushedProbe::Refusal::kUnreadable,
       {},
       "http: forge rejected ref at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The `/info` answer declares a forge, which is what steers the query to `/ref`. Every other
    // path gets the case's answer, so a request to the wrong route is caught by the recorded paths
    // below.
    test::LoopbackServer server([&c](int fd, const test::RecordedRequest& request, int) {
      if (request.path.ends_with("/info")) {
        test::send_all(
            fd, test::http_answer(200, R"({"version":"forge","format_major":14,)"
                                       R"("format_minor":0,"allowed_pubkeys":[],"forge":true})"));
      } else {
        test::send_all(fd, test::http_answer(c.status, c.body));
      }
    });
    const std::string url = server.url("/k/" + std::string(64, 'a') + "/r");
    // Rewritten for each case because each one starts its own server with its own address.
    repo.g.dir.write(".varn/config", "origin = " + url + "\n");
    auto probe = query_unpushed(repo.g.handle, std::nullopt);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->refusal, c.refusal);
    EXPECT_TRUE(probe->reason.starts_with(c.reason_start)) << probe->reason;
    // Both sides are sorted, as this test is about which versions are listed and not their order.
    std::vector<Oid> unpushed = probe->unpushed;
    std::vector<Oid> expected = c.unpushed;
    std::ranges::sort(unpushed);
    std::ranges::sort(expected);
    EXPECT_EQ(unpushed, expected);
    const auto requests = server.requests();
    // Exactly two requests, with no retry and no `/haves`; the assertion also guards the indexing
    // that follows.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method + " " + requests[0].path,
              "GET /k/" + std::string(64, 'a') + "/r/info");
    EXPECT_EQ(requests[1].method + " " + requests[1].path,
              "POST /k/" + std::string(64, 'a') + "/r/ref");
    // The body must open as an envelope signed by the handle's own key, around an empty payload:
    // the request proves who asks and names no version or path.
    auto opened = codec::open_envelope(codec::as_bytes(requests[1].body), {});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->signer, repo.g.handle.keypair->public_key);
    EXPECT_TRUE(opened->payload.empty());
  }
}

}  // namespace
}  // namespace varn::work
