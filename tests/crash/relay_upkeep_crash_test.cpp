// The relay upkeep verbs' apply runs killed at each durable step: the relay directory they leave
// reads as before the run or as after it (a reap may also leave a blob its saved index no longer
// names, which is only disk, never a lost grant, and which the next apply run removes), every
// entry left names a blob that is there, and the same run again completes with what a run without
// the crash leaves, no stray blob included.
//
// The relay directory is filled in a forked child (this process never takes a durable step, so
// every child reads its crash setting afresh); the verbs run through the program's entry point.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/forked_relay_child.hpp"
#include "tests/support/grant_keys.hpp"
#include "varn-codec/ids.hpp"
#include "varn-net/grant_mailbox.hpp"
#include "varn-net/relay_store.hpp"
#include "varn-net/relay_store_testing.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;
using net::testing::signed_change;
using net::testing::SignedChange;
using net::testing::sync_bundle_bytes;

// Runs `body` in a forked child that takes no crash setting; answers what it returned.
std::string in_child(const std::function<std::string()>& body) {
  return run_forked(0, body).out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mailbox as it reads: the index (or why it does not read) and the blob files, with every
// entry whose blob is missing named.
std::string mailbox_state(const fs::path& relay) {
  const fs::path grants = relay / "grants";
  auto index = net::parse_mailbox_index(read_text(grants / "index"));
  if (!index) return "index damaged: " + index.error();
  std::string text = net::write_mailbox_index(*index);
  for (const auto& [key, entries] : *index) {
    for (const net::MailboxEntry& entry : entries) {
      if (!fs::exists(grants / entry.name)) text += "missing blob " + entry.name + "\n";
    }
  }
  return text;
}

std::set<std::string> blob_files(const fs::path& relay) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(relay / "grants")) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 64) names.insert(name);
  }
  return names;
}

// The heads the relay declares once loaded again, as a relay started over it would.
std::string heads_state(const fs::path& relay) {
  return in_child([&] {
    auto store = net::load_relay_store(relay);
    if (!store) return "load: " + net::net_error_display(store.error());
    return relay_heads_text(*store);
  });
}

// Kills the verb before each of its durable steps in turn, from the saved sandbox; `state` reads
// what a run left, and `check` judges a crashed run's leftovers against the states before and
// after a whole run. A crash that left the result unwritten is followed by the run again.
void kill_at_every_step(Sandbox& s, const std::vector<std::string>& verb, std::uint64_t shard,
                        std::uint64_t shards, const std::function<std::string()>& state,
                        const std::function<void(const std::string& left, const std::string& before,
                                                 const std::string& after)>& check) {
  s.restore();
  const std::string before = state();
  const RunResult whole = s.varn(verb);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string after = state();
  ASSERT_NE(before, after);
  std::uint64_t n = 1 + shard;
  for (;; n += shards) {
    SCOPED_TRACE("killed before step " + std::to_string(n));
    s.restore();
    const RunResult crashed = s.varn(verb, {{"VARN_CRASH_AT", std::to_string(n)}});
    if (crashed.status != kKilled) {
      EXPECT_EQ(crashed.status, 0) << crashed.err;
      EXPECT_EQ(crashed.out, whole.out);
      break;
    }
    const std::string left = state();
    check(left, before, after);
    // A run whose result is already on disk has nothing left to do: retiring a retired head is
    // refused, as it should be.
    if (left == after) continue;
    const RunResult again = s.varn(verb);
    EXPECT_TRUE(again.status == 0) << again.err;
    EXPECT_EQ(state(), after);
  }
  if (shard == 0) {
    EXPECT_GT(n, 1U) << "the apply run took no durable step";
  }
  std::cout << "crash points: " << verb[1] << ": killed before " << (n - 1 - shard) / shards
            << " step(s) of share " << shard << "\n";
}

TEST(RelayUpkeepCrash, AKilledReapLeavesEveryGrantItKeepsWholeAndCompletesWhenRunAgain) {
  Sandbox s;
  const fs::path relay = s.work() / "relay";
  const FilledKey k1 = filled_key(1), k2 = filled_key(2), k3 = filled_key(3);
  const codec::Bytes to_k2 = sealed_grant_blob(k1, k2), self = sealed_grant_blob(k2, k2),
                     to_k3 = sealed_grant_blob(k1, k3), fresh = sealed_grant_blob(k3, k1);
  const std::string filled = in_child([&] {
    auto store = net::open_relay_store(relay);
    if (!store) return net::net_error_display(store.error());
    net::DirMailboxStore mailbox(relay);
    const std::pair<const FilledKey*, const codec::Bytes*> deposits[] = {
        {&k2, &to_k2}, {&k2, &self}, {&k3, &to_k3}, {&k1, &fresh}};
    for (const auto& [recipient, blob] : deposits) {
      auto name = net::deposit_grant(mailbox, codec::hex_encode(recipient->pub), *blob, 0);
      if (!name) return net::net_error_display(name.error());
    }
    return std::string("filled");
  });
  ASSERT_EQ(filled, "filled");
  // Three grants deposited about a year before the sandbox's clock, one after it.
  const auto year_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 700);
  for (const codec::Bytes* blob : {&to_k2, &self, &to_k3}) {
    fs::last_write_time(relay / "grants" / net::grant_blob_name(*blob), year_ago);
  }
  s.save();

  // The index as it reads, then every blob file on disk: a stray file is part of what a run
  // leaves.
  const auto with_files = [&] {
    std::string text = mailbox_state(relay) + "files:";
    for (const std::string& name : blob_files(relay)) text += " " + name.substr(0, 8);
    return text;
  };
  const auto index_part = [](const std::string& state) {
    return state.substr(0, state.find("files:"));
  };
  kill_at_every_step(
      s, {"relay", "reap-grants", "--dir", relay.string(), "--older-than", "90", "--apply"}, 0, 1,
      with_files,
      [&](const std::string& left, const std::string& before, const std::string& after) {
        EXPECT_TRUE(index_part(left) == index_part(before) || index_part(left) == index_part(after))
            << left;
        // The self-grant and the fresh grant are never touched.
        const std::set<std::string> blobs = blob_files(relay);
        EXPECT_TRUE(blobs.contains(net::grant_blob_name(self)));
        EXPECT_TRUE(blobs.contains(net::grant_blob_name(fresh)));
      });
}

// Saving the engine takes many steps: the retirement is killed in shares that run side by side.
constexpr std::uint64_t kRetireShares = 4;

class RelayRetireCrash : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RelayRetireCrash, AKilledRetirementLeavesTheHeadSetWholeAndCompletesWhenRunAgain) {
  Sandbox s;
  const fs::path relay = s.work() / "relay";
  const auto alice = codec::IdentityKeypair::generate();
  const auto bob = codec::IdentityKeypair::generate();
  const SignedChange kept = signed_change(alice, "kept", {});
  const SignedChange stale = signed_change(bob, "stale", {}, "b.txt");
  const std::string filled = in_child([&] {
    auto store = net::open_relay_store(relay);
    if (!store) return net::net_error_display(store.error());
    for (const auto& [change, author] :
         {std::pair{&kept, &alice.public_key}, std::pair{&stale, &bob.public_key}}) {
      auto stowed = store->relay_stow(sync_bundle_bytes(std::span(change, 1)), *author);
      if (!stowed) return net::net_error_display(stowed.error());
    }
    return std::string("filled");
  });
  ASSERT_EQ(filled, "filled");
  s.save();

  const std::string stale_hex = codec::hex_encode(stale.id());
  kill_at_every_step(
      s,
      {"relay", "abandon-head", "--dir", relay.string(), "--head", stale_hex.substr(0, 16),
       "--apply"},
      GetParam(), kRetireShares, [&] { return heads_state(relay); },
      [&](const std::string& left, const std::string& before, const std::string& after) {
        EXPECT_TRUE(left == before || left == after) << left;
      });
}

INSTANTIATE_TEST_SUITE_P(Shares, RelayRetireCrash,
                         ::testing::Range<std::uint64_t>(0, kRetireShares));

}  // namespace
}  // namespace varn::test::crash
