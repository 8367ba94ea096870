// `fetch --deepen all` killed at every durable step it takes, over a position that holds only the
// tip of a relay's three-change history. After each crash the repository opens and verifies, and
// the fetch run again (when the crash left anything to do) leaves the history, the shallow record
// and the working tree as an uninterrupted fetch leaves them. Every run meets a relay started
// afresh over the directory the prepared sandbox left.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/sync_crash_fixture.hpp"
#include "varn-codec/bundle.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

std::string deepen_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(absent)\n";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// alice pushes "base", "second" and "next" to the relay over `relay_dir`; bob applies a bundle of
// "next" alone, its parent cut off, which leaves his position shallow.
void deepen_prepare(Sandbox& s, const fs::path& relay_dir) {
  const fs::path alice = s.base() / "home" / "alice";
  fs::create_directories(alice);
  const auto as_alice = [&](const std::vector<std::string>& args) {
    const RunResult r = s.varn(args, {}, alice);
    EXPECT_EQ(r.status, 0) << "alice: varn " << args.front() << "\n" << r.err;
  };
  as_alice({"init", "--identity", "alice"});
  const std::pair<const char*, const char*> changes[] = {
      {"a.txt", "base"}, {"b.txt", "second"}, {"c.txt", "next"}};
  for (const auto& [path, subject] : changes) {
    write_test_file(alice / path, std::string(subject) + "\n");
    as_alice({"new", "-m", subject});
  }
  {
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    as_alice({"push", relay.url()});
  }
  as_alice({"bundle", "../all.bundle"});
  auto bundle =
      codec::decode_bundle(codec::as_bytes(deepen_file_text(s.base() / "home" / "all.bundle")));
  ASSERT_TRUE(bundle.has_value());
  std::erase_if(bundle->body.changes,
                [](const codec::ChangeNode& node) { return node.message != "next"; });
  ASSERT_EQ(bundle->body.changes.size(), 1u);
  auto tip = codec::encode_bundle(*bundle);
  ASSERT_TRUE(tip.has_value());
  std::ofstream(s.base() / "home" / "tip.bundle", std::ios::binary)
      .write(reinterpret_cast<const char*>(tip->data()), static_cast<std::streamsize>(tip->size()));
  s.varn_ok({"init", "--identity", "bob"});
  s.varn_ok({"apply", "../home/tip.bundle"});
}

std::string deepen_state(const Sandbox& s) {
  return repository_state(s) + "shallow:\n" + deepen_file_text(s.work() / ".varn" / "shallow");
}

// The steps are shared out among tests that run side by side.
constexpr std::uint64_t kDeepenShares = 3;

// Kills `fetch --deepen all` at the steps of one share. A rerun may refuse with "nothing to
// deepen" when the crash left the history whole, which is true. Unless `strict`, the plain
// `varn fetch` that refusal points to follows, and the state is checked after it; with `strict`
// the refused rerun alone must leave the state (the stale shallow record gone).
void deepen_crash_share(std::uint64_t share, bool strict) {
  Sandbox s;
  const fs::path relay_dir = s.base() / "home" / "relay";
  deepen_prepare(s, relay_dir);
  ASSERT_TRUE(fs::exists(s.work() / ".varn" / "shallow"));
  s.save();
  const std::string before = deepen_state(s);
  const auto fetch = [&](const ServedRelay& relay) {
    return std::vector<std::string>{"fetch", "--deepen", "all", relay.url()};
  };

  const fs::path trace = s.base() / "trace";
  std::string after;
  {
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult whole = s.varn(fetch(relay), {{"VARN_CRASH_TRACE", trace.string()}});
    ASSERT_EQ(whole.status, 0) << whole.err;
    after = normalized(deepen_state(s), before);
  }
  ASSERT_NE(after, normalized(before, before));
  const std::vector<std::string> steps = sync_file_lines(trace);

  std::uint64_t reran = 0, refused = 0;
  for (std::uint64_t n = 1 + share; n <= steps.size(); n += kDeepenShares) {
    SCOPED_TRACE("killed before step " + steps[n - 1]);
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult crashed = s.varn(fetch(relay), {{"VARN_CRASH_AT", std::to_string(n)}});
    ASSERT_EQ(crashed.status, kKilled) << crashed.err;
    age_store_lock(s.work() / ".varn");
    for (const char* reader : {"log", "status"}) {
      const RunResult read = s.varn({reader});
      EXPECT_EQ(read.status, 0) << reader << ": " << read.err;
    }
    const RunResult verify = s.varn({"verify"});
    EXPECT_TRUE(verify.status == 0 && verify.out.starts_with("all objects OK"))
        << verify.out << verify.err;
    const std::string left = normalized(deepen_state(s), before);
    if (left == after) continue;
    ++reran;
    const RunResult again = s.varn(fetch(relay));
    if (again.status == 1 && again.err.find("varn: nothing to deepen — ") == 0) {
      ++refused;
      if (!strict) {
        const RunResult plain = s.varn({"fetch", relay.url()});
        EXPECT_EQ(plain.status, 0) << plain.err;
      }
    } else {
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(normalized(deepen_state(s), before), after) << "state after the crash:\n" << left;
  }
  std::cout << "fetch --deepen all: " << steps.size() << " durable steps; " << reran
            << " crash(es) in this share left the fetch to do again, " << refused
            << " of them refused as nothing to deepen\n";
  ::testing::Test::RecordProperty("durable_steps", static_cast<int>(steps.size()));
}

class FetchDeepenCrash : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FetchDeepenCrash, EveryStepThenTheRerunLeavesWhatAnUninterruptedFetchLeaves) {
  deepen_crash_share(GetParam(), false);
}

// Killed after the deepened history was saved but before the shallow record was rewritten, the
// position is whole while `.varn/shallow` still names a cut: the rerun refuses with "nothing to
// deepen" and drops that record, so the shallow note after every verb stops.
TEST_P(FetchDeepenCrash, EveryStepThenTheRerunAloneLeavesWhatAnUninterruptedFetchLeaves) {
  deepen_crash_share(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, FetchDeepenCrash,
                         ::testing::Range<std::uint64_t>(0, kDeepenShares),
                         [](const auto& info) { return "Share" + std::to_string(info.param + 1); });

}  // namespace
}  // namespace varn::test::crash
