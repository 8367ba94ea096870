// A relay killed at each durable step of saving a push: the restarted relay holds the push whole
// or not at all, and the same push sent again completes. The relay store runs in children forked
// from this test, each killed at its step by the crash seam; this process never takes a step
// itself, so every child reads its own crash setting afresh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/forked_relay_child.hpp"
#include "varn-codec/ids.hpp"
#include "varn-net/relay_store.hpp"
#include "varn-net/relay_store_testing.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;
using net::testing::signed_change;
using net::testing::SignedChange;
using net::testing::sync_bundle_bytes;

// How many of the changes the graph holds, and how many of their objects the store holds: a
// save killed part way may leave objects no change names yet, which a collection takes later,
// but never a change without its object.
std::string objects_text(const net::RelayStore& store, std::span<const SignedChange> changes) {
  std::size_t recorded = 0;
  std::size_t held = 0;
  auto read = store.with_engine([&](const core::Engine& engine) {
    for (const SignedChange& change : changes) {
      if (engine.graph_node(change.id()) == nullptr) continue;
      ++recorded;
      held += engine.object_known(change.address);
    }
  });
  if (!read) return "objects: " + net::net_error_display(read.error());
  return "objects of recorded changes: " + std::to_string(held) + "/" + std::to_string(recorded);
}

std::string stow(net::RelayStore& store, const codec::Bytes& bundle,
                 const codec::PublicKey& pusher) {
  auto stowed = store.relay_stow(bundle, pusher);
  return stowed ? "stowed" : "refused: " + net::net_error_display(stowed.error());
}

// With `warm`, the killed relay first takes a push it already holds again, so the push it is
// killed in is saved the way a relay that stays open saves: by appending to the key file it
// wrote last rather than merging it whole.
void check_killed_push(bool warm) {
  Sandbox s;
  const fs::path dir = s.work() / "relay";
  const auto author = codec::IdentityKeypair::generate();
  std::vector<SignedChange> changes;
  changes.push_back(signed_change(author, "first", {}));
  changes.push_back(signed_change(author, "second", {changes[0].id()}, "b.txt"));
  changes.push_back(signed_change(author, "third", {changes[1].id()}, "c.txt"));
  const auto first = std::span<const SignedChange>(changes).first(1);
  const codec::Bytes batch = sync_bundle_bytes(std::span<const SignedChange>(changes).subspan(1));

  const ForkedResult prepared = run_forked(0, [&] {
    auto store = net::open_relay_store(dir);
    if (!store) return net::net_error_display(store.error());
    return stow(*store, sync_bundle_bytes(first), author.public_key);
  });
  ASSERT_EQ(prepared.out, "stowed");
  s.save();

  const auto open_and_read = [&](bool resend) {
    auto store = net::open_relay_store(dir);
    if (!store) return "open: " + net::net_error_display(store.error());
    std::string text = relay_heads_text(*store) + "\n" + objects_text(*store, changes) + "\n";
    if (!resend) return text;
    text += stow(*store, batch, author.public_key) + "\n";
    text += relay_heads_text(*store) + "\n" + objects_text(*store, changes) + "\n";
    return text;
  };
  const ForkedResult before = run_forked(0, [&] { return open_and_read(false); });
  const ForkedResult whole = run_forked(0, [&] {
    auto store = net::open_relay_store(dir);
    if (!store) return net::net_error_display(store.error());
    return stow(*store, batch, author.public_key);
  });
  ASSERT_EQ(whole.out, "stowed");
  const ForkedResult after = run_forked(0, [&] { return open_and_read(false); });
  ASSERT_NE(before.out, after.out);
  EXPECT_EQ(after.out, "heads: " + codec::hex_encode(changes[2].id()).substr(0, 16) +
                           "\nobjects of recorded changes: 3/3\n");

  std::uint64_t steps = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("killed before step " + std::to_string(n));
    s.restore();
    const ForkedResult killed = run_forked(n, [&] {
      auto store = net::open_relay_store(dir);
      if (!store) return net::net_error_display(store.error());
      if (warm) {
        const std::string again = stow(*store, sync_bundle_bytes(first), author.public_key);
        if (again != "stowed") return again;
      }
      return stow(*store, batch, author.public_key);
    });
    if (killed.status == 0) {
      EXPECT_EQ(killed.out, "stowed");
      steps = n - 1;
      break;
    }
    ASSERT_EQ(killed.status, kKilled) << killed.out;
    age_store_lock(dir);
    const ForkedResult reopened = run_forked(0, [&] { return open_and_read(true); });
    EXPECT_EQ(reopened.status, 0);
    // The first two lines are the state before or after; the push sent again completes.
    const bool was_before = reopened.out.starts_with(before.out);
    const bool was_after = reopened.out.starts_with(after.out);
    EXPECT_TRUE(was_before || was_after) << reopened.out;
    EXPECT_TRUE(reopened.out.ends_with("stowed\n" + after.out)) << reopened.out;
    ASSERT_LT(n, 500u) << "the save never completed";
  }
  EXPECT_GT(steps, 0u);
  ::testing::Test::RecordProperty("durable_steps", static_cast<int>(steps));
  std::cout << "a push's save takes " << steps << " durable steps\n";
}

TEST(RelayStowCrash, ARestartedRelayHoldsThePushWholeOrNotAtAllAndItCompletesWhenResent) {
  check_killed_push(false);
}

TEST(RelayStowCrash, AnOpenRelaysAppendedSaveKilledAtEachStepHoldsThePushWholeOrNotAtAll) {
  check_killed_push(true);
}

// A relay killed at each durable step of its own creation: the next start finishes the creation
// and serves an empty store that takes a push, however far the killed one got.
TEST(RelayCreateCrash, ARelayKilledWhileCreatingItsStoreStartsOnTheNextRun) {
  Sandbox s;
  const fs::path dir = s.work() / "relay";
  const auto author = codec::IdentityKeypair::generate();
  const std::vector<SignedChange> changes = {signed_change(author, "first", {})};
  const auto open_and_stow = [&] {
    auto store = net::open_relay_store(dir);
    if (!store) return "open: " + net::net_error_display(store.error());
    std::string text = relay_heads_text(*store) + "\n";
    text += stow(*store, sync_bundle_bytes(changes), author.public_key) + "\n";
    return text + relay_heads_text(*store) + "\n";
  };
  const std::string created =
      "heads:\nstowed\nheads: " + codec::hex_encode(changes[0].id()).substr(0, 16) + "\n";
  ASSERT_EQ(run_forked(0, open_and_stow).out, created);

  std::uint64_t steps = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("killed before step " + std::to_string(n));
    fs::remove_all(dir);
    const ForkedResult killed = run_forked(n, [&] {
      auto store = net::open_relay_store(dir);
      return store ? std::string("opened") : net::net_error_display(store.error());
    });
    if (killed.status == 0) {
      EXPECT_EQ(killed.out, "opened");
      steps = n - 1;
      break;
    }
    ASSERT_EQ(killed.status, kKilled) << killed.out;
    age_store_lock(dir);
    EXPECT_EQ(run_forked(0, open_and_stow).out, created);
    ASSERT_LT(n, 200u) << "the creation never completed";
  }
  EXPECT_GT(steps, 0u);
}

}  // namespace
}  // namespace varn::test::crash
