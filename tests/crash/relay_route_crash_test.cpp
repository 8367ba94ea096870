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

constexpr std::string_view kClock = "1767323045";
constexpr std::string_view kListening = "varn relay listening on 127.0.0.1:";

// A `varn serve` child on 127.0.0.1 port 0 over `dir`, with the seam's settings in `extra`. It
// is killed when the object goes, unless it already ended.
class ServedRelay {
 public:
  ServedRelay(const Sandbox& s, const fs::path& dir,
              const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = isolated_environment(s.base(), kClock);
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<std::string> args{"varn", "serve", "--dir", dir.string(), "--addr",
                                  "127.0.0.1:0"};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string err_path = (s.base() / "serve.err").string();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::setsid();
      const int null_in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(null_in, 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      if (::chdir(s.work().c_str()) != 0) ::_exit(126);
      ::clearenv();
      for (std::string& e : env_s) ::putenv(e.data());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int status = cli::cli_main(static_cast<int>(args.size()), argv.data());
      std::fflush(nullptr);
      ::_exit(status);
    }
    ::close(out[1]);
    // The banner, then the listening line; an end of output first means the relay never listened.
    std::string text;
    char buffer[4096];
    while (text.find('\n', text.find(kListening)) == std::string::npos) {
      pollfd fd{out[0], POLLIN, 0};
      if (::poll(&fd, 1, 30000) <= 0) break;
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (const std::size_t at = text.find(kListening); at != std::string::npos)
      port_ = std::stoi(text.substr(at + kListening.size()));
  }
  ~ServedRelay() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)wait_end();
    }
  }
  ServedRelay(const ServedRelay&) = delete;
  ServedRelay& operator=(const ServedRelay&) = delete;

  bool listening() const { return port_ > 0; }
  pid_t pid() const { return pid_; }

  // The status and body, or status -1 when no answer came (the relay died).
  std::pair<int, std::string> post(std::string_view route, const std::string& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    auto res = client.Post(std::string(route), body, "application/octet-stream");
    if (!res) return {-1, httplib::to_string(res.error())};
    return {res->status, res->body};
  }

  // Waits for the child to end: its exit status, or 128 plus the signal that ended it.
  int wait_end() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  // Waits until the child stops at the seam's stop step; false when it ended instead.
  bool wait_stopped() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(wstatus)) return true;
    ended_ = true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ended_ = false;
};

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
      EXPECT_EQ(relay.post("/stow", signed_body(author, sync_bundle_bytes(
                                                            std::span(changes).first(1))))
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
      EXPECT_TRUE(text.ends_with(
          " — the relay did not save this push and declares none of it; push again"))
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
