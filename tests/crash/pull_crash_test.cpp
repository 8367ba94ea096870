// `pull` killed in its second fetch pass. Each pass is ingested and saved before the next request
// goes out, so a pull that dies in the second keeps what the first took in, and the pull run again
// completes: it leaves the repository and the working tree as an uninterrupted pull leaves them.
// Every run meets a relay started afresh over the directory the prepared sandbox left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/sync_crash_fixture.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

// One change of this many files: more objects than one pass asks for, so a second pass follows.
constexpr int kPullFiles = 33;

// alice's repository in the sandbox's home pushes her change to the relay over `relay_dir`; bob's
// repository in the work directory holds nothing yet.
void pull_prepare(Sandbox& s, const fs::path& relay_dir) {
  const fs::path alice = s.base() / "home" / "alice";
  fs::create_directories(alice);
  const auto as_alice = [&](const std::vector<std::string>& args) {
    const RunResult r = s.varn(args, {}, alice);
    EXPECT_EQ(r.status, 0) << "alice: varn " << args.front() << "\n" << r.err;
  };
  as_alice({"init", "--identity", "alice"});
  for (int i = 0; i < kPullFiles; ++i) {
    write_test_file(alice / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  }
  as_alice({"new", "-m", "many files"});
  {
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    as_alice({"push", relay.url()});
  }
  s.varn_ok({"init", "--identity", "bob"});
}

// The repository and every file of the working tree with its bytes.
std::string pull_state(const Sandbox& s) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(s.work()); it != fs::end(it); ++it) {
    if (it->path().filename() == ".varn") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(it->path(), s.work()).string()] = bytes.str();
  }
  std::string text = repository_state(s) + "files:\n";
  for (const auto& [path, bytes] : files) text += path + ": " + bytes;
  return text;
}

void pull_expect_verifies(const Sandbox& s) {
  const RunResult verify = s.varn({"verify"});
  EXPECT_TRUE(verify.status == 0 && verify.out.starts_with("all objects OK"))
      << verify.out << verify.err;
}

bool pull_holds_the_change(const Sandbox& s) {
  return s.varn({"log", "--porcelain"}).out.find("\tmany files\n") != std::string::npos;
}

// Each share kills the pull at the second pass's steps n with (n - 1) % kPullShares == its share.
constexpr std::uint64_t kPullShares = 4;

class PullCrash : public ::testing::TestWithParam<std::uint64_t> {};

// Kills the pull at the second pass's steps of one share. The history, the objects and the
// operation the pull run again leaves are always checked against an uninterrupted pull; with
// `tree`, the working tree too, after a `varn surface`.
void pull_crash_share(std::uint64_t share, bool tree) {
  Sandbox s;
  const fs::path relay_dir = s.base() / "home" / "relay";
  pull_prepare(s, relay_dir);
  s.save();
  const std::string before = pull_state(s);

  // The uninterrupted pull, its steps traced.
  const fs::path trace = s.base() / "trace";
  std::string after;
  {
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult whole = s.varn({"pull", relay.url()}, {{"VARN_CRASH_TRACE", trace.string()}});
    ASSERT_EQ(whole.status, 0) << whole.err;
    after = normalized(pull_state(s), before);
  }
  ASSERT_NE(after.find("f0.txt: file 0\n"), std::string::npos) << after;
  const std::vector<std::string> steps = sync_file_lines(trace);

  // Where the first pass ends: a host that answers the second /fetch with 503 ends the pull
  // there, with the first pass saved.
  const fs::path first_trace = s.base() / "first-trace";
  std::uint64_t first_pass = 0;
  {
    s.restore();
    ServedRelay relay(s, relay_dir);
    ScriptedHost proxy(s.base() / "proxy", relay.url());
    proxy.answer("/fetch", sync_busy_answer(503), 2);
    ASSERT_NE(proxy.port(), 0);
    const RunResult cut =
        s.varn({"pull", proxy.url()}, {{"VARN_CRASH_TRACE", first_trace.string()}});
    ASSERT_EQ(cut.status, 1) << cut.out;
    EXPECT_TRUE(pull_holds_the_change(s)) << "the first pass is not kept";
    first_pass = sync_file_lines(first_trace).size();
  }
  // The second pass ends where the operation is recorded.
  std::uint64_t second_end = first_pass;
  while (second_end < steps.size() && steps[second_end].find("\tops: ") == std::string::npos) {
    ++second_end;
  }
  ASSERT_GT(second_end, first_pass) << "no step between the first pass and the record";

  for (std::uint64_t n = first_pass + 1 + share; n <= second_end; n += kPullShares) {
    SCOPED_TRACE("killed before step " + steps[n - 1]);
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult crashed = s.varn({"pull", relay.url()}, {{"VARN_CRASH_AT", std::to_string(n)}});
    ASSERT_EQ(crashed.status, kKilled) << crashed.err;
    age_store_lock(s.work() / ".varn");
    for (const char* reader : {"log", "status"}) {
      const RunResult read = s.varn({reader});
      EXPECT_EQ(read.status, 0) << reader << ": " << read.err;
    }
    // What the second pass had not yet brought is missing, and nothing the store holds is damaged.
    const RunResult verify = s.varn({"verify"});
    EXPECT_TRUE(verify.status == 0 ||
                (verify.out + verify.err).find(": 0 corrupt, ") != std::string::npos)
        << verify.out << verify.err;
    EXPECT_TRUE(pull_holds_the_change(s)) << "the first pass is lost";
    const std::string left = normalized(pull_state(s), before);
    const RunResult again = s.varn({"pull", relay.url()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("did not arrive"), std::string::npos) << again.out;
    pull_expect_verifies(s);
    // The history ends as an uninterrupted pull leaves it. The run again finds every version held
    // and brings no rows, so it surfaces nothing; `varn surface` is what then writes the tree.
    const std::string history = normalized(pull_state(s), before);
    EXPECT_EQ(history.substr(0, history.find("status:\n")),
              after.substr(0, after.find("status:\n")))
        << "state after the crash:\n"
        << left;
    if (tree) {
      s.varn_ok({"surface"});
      EXPECT_EQ(normalized(pull_state(s), before), after) << "state after the crash:\n"
                                                          << left << "the pull run again:\n"
                                                          << again.out;
    }
  }
  std::cout << "pull: " << steps.size() << " durable steps, the second pass steps "
            << first_pass + 1 << " to " << second_end << "\n";
  ::testing::Test::RecordProperty("second_pass_steps", static_cast<int>(second_end - first_pass));
}

TEST_P(PullCrash, KilledInItsSecondPassItKeepsTheFirstAndTheRerunCompletes) {
  pull_crash_share(GetParam(), false);
}

// Killed while the second pass files its objects, the pull run again and `varn surface` write
// every file an uninterrupted pull writes: an object the killed pass left held is never asked for
// again, so the key that opens it must already be saved.
TEST_P(PullCrash, KilledInItsSecondPassTheTreeEndsAsAfterAnUninterruptedPull) {
  pull_crash_share(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, PullCrash, ::testing::Range<std::uint64_t>(0, kPullShares),
                         [](const auto& info) { return "Share" + std::to_string(info.param + 1); });

}  // namespace
}  // namespace varn::test::crash
