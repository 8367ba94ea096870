#include "varn-work/seek/seek_host.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-work/sync/ingest_fetched.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::SignedHistory;

// A host holding one version of `files` distinct internal files and a position that took in its
// versions and none of its bodies, as a seek cache position stands after its refresh.
struct DeferredPosition {
  SignedHistory host;
  SignedHistory position;
  Oid version;
  std::vector<Oid> addresses;  // the bodies, in path order

  explicit DeferredPosition(std::size_t files) {
    testing::TreeEdit tree;
    for (std::size_t i = 0; i < files; ++i) {
      tree[fmt::format("f{:04}.txt", i)] = fmt::format("body {}\n", i);
    }
    version = host.record(tree, "many");
    auto versions_only =
        core::build_sync_bundle(host.handle.engine, std::vector<Oid>{}, std::set<Oid>{}, 0, {}, {});
    EXPECT_TRUE(versions_only.has_value());
    EXPECT_TRUE(ingest_fetched(position.handle, *versions_only, {}).has_value());
    for (const auto& [path, entry] : host.handle.engine.graph_manifest_or_empty(version)) {
      addresses.push_back(entry.address);
    }
  }

  std::size_t held_on_disk(std::span<const Oid> ids) const {
    auto opened = open_workspace(position.dir.path(), 1000, true, true);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return 0;
    opened->engine.check_objects();
    return static_cast<std::size_t>(
        std::ranges::count(opened->engine.objects().holds_each(ids), true));
  }
};

// A host that answers each fetch as a relay holding `from` would, until the call numbered
// `fail_at`, noting the size of every batch asked.
struct BodyHost {
  explicit BodyHost(const SignedHistory& host, std::size_t fail = SIZE_MAX)
      : from(host), fail_at(fail) {}
  const SignedHistory& from;
  std::size_t fail_at;
  std::vector<std::size_t> batches;
  std::vector<std::uint32_t> depths;

  FetchCalls calls() {
    FetchCalls calls;
    calls.fetch = [this](const SyncHost&, std::span<const Oid> haves, std::span<const Oid> wants,
                         std::uint32_t depth) -> std::expected<codec::Bytes, CliError> {
      batches.push_back(wants.size());
      depths.push_back(depth);
      if (batches.size() - 1 == fail_at) {
        return std::unexpected(cli_error("fetch failed against the host: refused", "error"));
      }
      auto bytes = core::relay_fetch_bundle(from.handle.engine, haves, wants, depth);
      if (!bytes) return std::unexpected(cli_error("bundle", "error"));
      return *bytes;
    };
    return calls;
  }
};

const HostPosition kRelayPosition{Freshness::no_cache(), "http://u:secret@127.0.0.1:9",
                                  RefreshRecord::Kind::kRelay};

TEST(FetchDeferredBodies, BatchesOfAtMost256InOrderAndNothingForHeldBodies) {
  struct Case {
    std::size_t files;
    std::vector<std::size_t> batches;
  };
  for (const Case& c : {Case{600, {256, 256, 88}}, Case{256, {256}}, Case{3, {3}}}) {
    SCOPED_TRACE(c.files);
    DeferredPosition p(c.files);
    BodyHost host{p.host};
    core::set_shallow_missing_parents(7);
    auto done = fetch_deferred_bodies(kRelayPosition, p.position.handle, p.addresses, host.calls());
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(host.batches, c.batches);
    EXPECT_TRUE(std::ranges::all_of(host.depths, [](std::uint32_t d) { return d == 0; }));
    EXPECT_EQ(core::shallow_missing_parents(), 7u);
    EXPECT_EQ(p.held_on_disk(p.addresses), c.files);
    // Every body is now held: a second question asks nothing.
    BodyHost again{p.host};
    ASSERT_TRUE(
        fetch_deferred_bodies(kRelayPosition, p.position.handle, p.addresses, again.calls()));
    EXPECT_TRUE(again.batches.empty());
  }
}

TEST(FetchDeferredBodies, AFailedSecondBatchKeepsTheFirstAndNamesTheHostWithoutItsPassword) {
  DeferredPosition p(600);
  BodyHost host{p.host, 1};
  auto done = fetch_deferred_bodies(kRelayPosition, p.position.handle, p.addresses, host.calls());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "error");
  EXPECT_EQ(done.error().message,
            "the bodies this question reads are deferred in the cache position for "
            "http://u:***@127.0.0.1:9 and could not be fetched from it, so nothing was answered "
            "(ADR 0093 §4): fetch failed against the host: refused");
  EXPECT_EQ(host.batches, (std::vector<std::size_t>{256, 256}));
  EXPECT_EQ(p.held_on_disk(std::span<const Oid>(p.addresses).first(256)), 256u);
  EXPECT_EQ(p.held_on_disk(p.addresses), 256u);
}

TEST(FetchDeferredBodies, TheHostKindDecidesWhoSigns) {
  SignedHistory position;
  const codec::IdentityKeypair* key = position.handle.keypair.get();
  ASSERT_NE(key, nullptr);
  struct Case {
    RefreshRecord::Kind kind;
    const codec::IdentityKeypair* forge;
    const codec::IdentityKeypair* read;
  };
  for (const Case& c : {Case{RefreshRecord::Kind::kRelay, nullptr, nullptr},
                        Case{RefreshRecord::Kind::kRelaySignedReads, nullptr, key},
                        Case{RefreshRecord::Kind::kForge, key, nullptr}}) {
    const SyncHost sync =
        host_position_sync_host(HostPosition{{}, "http://h", c.kind}, position.handle);
    EXPECT_EQ(sync.url, "http://h");
    EXPECT_EQ(sync.forge_signer, c.forge);
    EXPECT_EQ(sync.read_signer, c.read);
  }
}

}  // namespace
}  // namespace varn::work
