// `pull-grants` killed at each durable step. The key a grant carries is saved before the mailbox
// is told to drop the grant, so whatever step the kill lands on, the grant is either still in
// the mailbox (and the run again applies it) or its key is already held: it is never lost.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/served_relay.hpp"
#include "tests/crash/sync_crash_fixture.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

// bob in the work directory; alice beside it grants him her one file through the relay over
// `relay_dir`, and each has the other registered as a peer.
void pull_grants_prepare(Sandbox& s, const fs::path& relay_dir) {
  const fs::path alice = s.base() / "home" / "alice";
  fs::create_directories(alice);
  const auto as_alice = [&](const std::vector<std::string>& args) {
    const RunResult r = s.varn(args, {}, alice);
    EXPECT_EQ(r.status, 0) << "alice: varn " << args.front() << "\n" << r.err;
  };
  as_alice({"init", "--identity", "alice"});
  s.varn_ok({"init", "--identity", "bob"});
  write_test_file(alice / "s.txt", "secret\n");
  as_alice({"new", "-m", "one file"});
  const auto key_line = [](const fs::path& store) {
    std::string line = sync_file_lines(store / "id.pub").at(0);
    return line;
  };
  as_alice({"peer", "add", "bob", key_line(s.work() / ".varn")});
  s.varn_ok({"peer", "add", "alice", key_line(alice / ".varn")});
  ServedRelay relay(s, relay_dir);
  ASSERT_NE(relay.port(), 0);
  as_alice({"grant", "--relay", relay.url(), "s.txt", "bob"});
}

std::size_t pull_grants_keys_held(const Sandbox& s) {
  const auto layout = core::StoreLayout::primary(s.work() / ".varn");
  auto keyring = core::load_keyring(layout, core::keyring_path(layout));
  EXPECT_TRUE(keyring.has_value());
  return keyring ? keyring->size() : 0;
}

TEST(PullGrantsCrash, KilledAtAnyStepTheGrantIsAppliedOnceTheRunAgainCompletes) {
  Sandbox s;
  const fs::path relay_dir = s.base() / "home" / "relay";
  pull_grants_prepare(s, relay_dir);
  s.save();
  const std::size_t keys_before = pull_grants_keys_held(s);

  const fs::path trace = s.base() / "trace";
  {
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult whole =
        s.varn({"pull-grants", relay.url()}, {{"VARN_CRASH_TRACE", trace.string()}});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_TRUE(whole.out.starts_with("applied 1/1 grant(s) from ")) << whole.out;
    ASSERT_EQ(pull_grants_keys_held(s), keys_before + 1);
  }
  const std::vector<std::string> steps = sync_file_lines(trace);
  ASSERT_FALSE(steps.empty());

  for (std::uint64_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE("killed before step " + steps[n - 1]);
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult crashed =
        s.varn({"pull-grants", relay.url()}, {{"VARN_CRASH_AT", std::to_string(n)}});
    ASSERT_EQ(crashed.status, kKilled) << crashed.err;
    age_store_lock(s.work() / ".varn");
    const RunResult verify = s.varn({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

    const RunResult again = s.varn({"pull-grants", relay.url()});
    EXPECT_EQ(again.status, 0) << again.err;
    // Either the grant was still waiting and is applied now, or the killed run had saved its key
    // before the mailbox let it go.
    EXPECT_TRUE(again.out.starts_with("applied 1/1 grant(s) from ") ||
                again.out == "no pending grants at " + relay.url() + "\n")
        << again.out;
    EXPECT_EQ(pull_grants_keys_held(s), keys_before + 1);
    EXPECT_EQ(s.varn({"grants", relay.url()}).out, "no pending grants at " + relay.url() + "\n");
  }
  std::cout << "pull-grants: " << steps.size() << " durable steps\n";
}

}  // namespace
}  // namespace varn::test::crash
