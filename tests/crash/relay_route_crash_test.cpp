// `varn serve` killed at each durable step of saving a push it took over HTTP: the relay started
// again serves the history from before the push or from after it, never a mix, and the same push
// sent again completes. A save that fails part way (a step the disk refuses) answers 500, and the
// relay then declares what its directory holds.
//
// Each relay is a child forked from this test that runs the program's entry point with the crash
// seam's settings of its own; this process only speaks HTTP to it and never takes a durable step,
// so each child reads its settings afresh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/served_relay.hpp"
#include "tests/support/isolated_env.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-net/relay_store_testing.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;
using net::testing::signed_change;
using net::testing::SignedChange;
using net::testing::sync_bundle_bytes;

std::string hex_of(const std::string& bytes) {
  return codec::hex_encode(codec::as_bytes(bytes));
}

// What a reader is served: the heads, and the objects an empty reader is offered, each fetched
// whole (the bundle's versions and objects counted).
std::string served_state(const ServedRelay& relay) {
  const auto heads = relay.post("/haves", "");
  const auto offered = relay.post("/offer", std::string("\x0e\x00", 2));
  std::string text = "haves " + std::to_string(heads.first) + " " + hex_of(heads.second) +
                     "\noffer " + std::to_string(offered.first) + " " + hex_of(offered.second) +
                     "\n";
  auto objects = net::decode_address_list(codec::as_bytes(offered.second));
  if (!objects) return text + "offer unreadable: " + objects.error() + "\n";
  const auto request = net::encode_fetch_request({}, *objects, 0);
  const auto fetched = relay.post("/fetch", std::string(request->begin(), request->end()));
  auto bundle = codec::decode_bundle(codec::as_bytes(fetched.second));
  if (fetched.first != 200 || !bundle)
    return text + "fetch " + std::to_string(fetched.first) + " " + fetched.second + "\n";
  return text + "fetch " + std::to_string(bundle->body.changes.size()) + " versions, " +
         std::to_string(bundle->body.objects.size()) + " objects\n";
}

std::string signed_body(const codec::IdentityKeypair& key, const codec::Bytes& payload) {
  const codec::Bytes envelope = codec::build_envelope(key.public_key, key.sign(payload), payload);
  return std::string(envelope.begin(), envelope.end());
}

std::vector<std::string> trace_lines(const fs::path& trace) {
  std::vector<std::string> lines;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A relay holding one version, and a push of two more on top of it (a second object each).
struct RouteCase {
  Sandbox s;
  fs::path dir = s.work() / "relay";
  codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  std::string batch;
  std::string before;
  std::string after;

  RouteCase() {
    std::vector<SignedChange> changes;
    changes.push_back(signed_change(author, "first", {}));
    changes.push_back(signed_change(author, "second", {changes[0].id()}, "b.txt"));
    changes.push_back(signed_change(author, "third", {changes[1].id()}, "c.txt"));
    batch = signed_body(author, sync_bundle_bytes(std::span(changes).subspan(1)));
    {
      ServedRelay relay(s, dir);
      EXPECT_TRUE(relay.listening());
      EXPECT_EQ(
          relay.post("/stow", signed_body(author, sync_bundle_bytes(std::span(changes).first(1))))
              .first,
          200);
      before = served_state(relay);
    }
    s.save();
    {
      ServedRelay relay(s, dir);
      EXPECT_EQ(relay.post("/stow", batch).first, 200);
    }
    ServedRelay relay(s, dir);
    after = served_state(relay);
    EXPECT_NE(before, after);
    EXPECT_TRUE(after.ends_with("fetch 3 versions, 3 objects\n")) << after;
    s.restore();
  }

  // Starts the relay afresh with a stale store lock aged past its wait: the state it serves,
  // then the push again, which must complete and leave the state after it.
  void expect_restart_serves_before_or_after() {
    age_store_lock(dir);
    ServedRelay relay(s, dir);
    ASSERT_TRUE(relay.listening());
    const std::string state = served_state(relay);
    EXPECT_TRUE(state == before || state == after) << state;
    const auto resent = relay.post("/stow", batch);
    EXPECT_EQ(resent.first, 200) << resent.second;
    EXPECT_EQ(served_state(relay), after);
  }
};

// The steps are shared out among a few tests that run side by side: each kills the relay at the
// push's steps k with (k - 1) % kShares == its share.
constexpr int kShares = 3;
class RelayRouteCrash : public ::testing::TestWithParam<int> {};

TEST_P(RelayRouteCrash, ARelayKilledWhileSavingAPushServesBeforeOrAfterAndTheResentPushCompletes) {
  RouteCase c;
  // The steps the relay takes starting, and those it takes for the push.
  const fs::path trace = c.s.base() / "trace";
  std::uint64_t started = 0;
  std::uint64_t saved = 0;
  {
    ServedRelay relay(c.s, c.dir, {{"VARN_CRASH_TRACE", trace.string()}});
    ASSERT_TRUE(relay.listening());
    started = trace_lines(trace).size();
    ASSERT_EQ(relay.post("/stow", c.batch).first, 200);
    saved = trace_lines(trace).size();
  }
  ASSERT_GT(saved, started);

  for (std::uint64_t n = started + 1; n <= saved; ++n) {
    if (static_cast<int>((n - started - 1) % kShares) != GetParam()) continue;
    SCOPED_TRACE("killed before step " + std::to_string(n) + ": " + trace_lines(trace)[n - 1]);
    c.s.restore();
    {
      ServedRelay relay(c.s, c.dir, {{"VARN_CRASH_AT", std::to_string(n)}});
      ASSERT_TRUE(relay.listening());
      EXPECT_EQ(relay.post("/stow", c.batch).first, -1);
      EXPECT_EQ(relay.wait_end(), kKilled);
    }
    c.expect_restart_serves_before_or_after();
  }
  RecordProperty("durable_steps", static_cast<int>(saved - started));
}

INSTANTIATE_TEST_SUITE_P(Shares, RelayRouteCrash, ::testing::Range(0, kShares));

TEST(RelayRouteSaveFailure, ASaveTheDiskRefusesAnswers500AndTheRelayDeclaresWhatItsDirectoryHolds) {
  RouteCase c;
  const fs::path trace = c.s.base() / "trace";
  std::uint64_t started = 0;
  std::vector<std::string> steps;
  {
    ServedRelay relay(c.s, c.dir, {{"VARN_CRASH_TRACE", trace.string()}});
    ASSERT_TRUE(relay.listening());
    started = trace_lines(trace).size();
    ASSERT_EQ(relay.post("/stow", c.batch).first, 200);
    steps = trace_lines(trace);
  }
  // Each file the save writes whole is staged first: a directory standing where the staged file
  // goes makes that write fail as a full disk or a lost permission would. The staged file's name
  // carries the relay's process id, so it is read from the stopped relay's own trace.
  const fs::path stopped_trace = c.s.base() / "stopped-trace";
  std::size_t refused = 0;
  for (std::uint64_t n = started + 1; n <= steps.size(); ++n) {
    if (!steps[n - 1].starts_with(std::to_string(n) + "\tatomic: create\t")) continue;
    SCOPED_TRACE("refused at step " + steps[n - 1]);
    ++refused;
    c.s.restore();
    fs::remove(stopped_trace);
    {
      ServedRelay relay(c.s, c.dir,
                        {{"VARN_CRASH_STOP_AT", std::to_string(n)},
                         {"VARN_CRASH_TRACE", stopped_trace.string()}});
      ASSERT_TRUE(relay.listening());
      auto answer = std::async(std::launch::async, [&] { return relay.post("/stow", c.batch); });
      ASSERT_TRUE(relay.wait_stopped());
      const std::vector<std::string> taken = trace_lines(stopped_trace);
      ASSERT_EQ(taken.size(), n);
      ASSERT_NE(taken.back().find("\tatomic: create\t"), std::string::npos) << taken.back();
      const std::string staging = taken.back().substr(taken.back().rfind('\t') + 1);
      fs::create_directories(fs::path(staging) / "in-the-way");
      ::kill(relay.pid(), SIGCONT);
      const auto [status, text] = answer.get();
      EXPECT_EQ(status, 500);
      EXPECT_TRUE(
          text.ends_with(" — the relay did not save this push and declares none of it; push again"))
          << text;
      // What the relay declares now is what a relay started afresh over its directory reads.
      const std::string declared = served_state(relay);
      ::kill(relay.pid(), SIGKILL);
      relay.wait_end();
      fs::remove_all(staging);
      age_store_lock(c.dir);
      ServedRelay fresh(c.s, c.dir);
      ASSERT_TRUE(fresh.listening());
      EXPECT_EQ(served_state(fresh), declared);
    }
    c.expect_restart_serves_before_or_after();
  }
  EXPECT_GT(refused, 0u);
  RecordProperty("refused_steps", static_cast<int>(refused));
}

}  // namespace
}  // namespace varn::test::crash
