#include "varn-work/sync/fetch_passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::SignedHistory;

codec::Bytes bundle_past(const SignedHistory& from, const std::vector<Oid>& have = {}) {
  auto bytes = core::build_sync_bundle_wrapper(from.handle.engine, have);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : codec::Bytes{};
}

// Addresses no store here holds or names, as a host's offer may list them; ascending.
std::vector<Oid> ids_nothing_names(std::size_t count) {
  std::vector<Oid> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids[i][0] = 0xee;
    ids[i][1] = static_cast<std::uint8_t>(i);
  }
  return ids;
}

std::vector<Oid> ascending_ids(std::vector<Oid> ids) {
  std::ranges::sort(ids);
  return ids;
}

bool holds_id(const std::vector<Oid>& ids, const Oid& id) {
  return std::ranges::find(ids, id) != ids.end();
}

// One request as the host saw it.
struct HostRequest {
  bool offer = false;
  std::vector<Oid> haves;
  std::vector<Oid> wants;
  std::uint32_t depth = 0;
};

// A host answering the offer with `offered` and the n-th fetch with `answer(n)`, noting every
// request.
struct PassHost {
  std::vector<Oid> offered;
  std::function<std::expected<codec::Bytes, CliError>(std::size_t)> answer;
  std::optional<CliError> offer_fails;
  std::vector<HostRequest> requests;
  std::size_t fetches = 0;

  FetchCalls calls() {
    FetchCalls calls;
    calls.offer = [this](const SyncHost&,
                         std::span<const Oid> haves) -> std::expected<std::vector<Oid>, CliError> {
      requests.push_back({true, {haves.begin(), haves.end()}, {}, 0});
      if (offer_fails) return std::unexpected(*offer_fails);
      return offered;
    };
    calls.fetch = [this](const SyncHost&, std::span<const Oid> haves, std::span<const Oid> wants,
                         std::uint32_t depth) -> std::expected<codec::Bytes, CliError> {
      requests.push_back(
          {false, {haves.begin(), haves.end()}, {wants.begin(), wants.end()}, depth});
      return answer(fetches++);
    };
    return calls;
  }
};

const SyncHost kPassHost{"http://127.0.0.1:9", nullptr, nullptr};

// The receiver holds the sender's base; the sender then recorded three more versions, one file
// each, and kept each one's bundle past the version before it.
struct ThreeBehind {
  SignedHistory sender;
  SignedHistory receiver;
  Oid base;
  std::vector<Oid> versions;
  std::vector<codec::Bytes> bundles;
  ThreeBehind() {
    base = sender.record({{"a.txt", "base\n"}}, "base");
    EXPECT_TRUE(ingest_fetched(receiver.handle, bundle_past(sender), {}).has_value());
    Oid previous = base;
    for (const std::string name : {"f1.txt", "f2.txt", "f3.txt"}) {
      previous = sender.record({{name, name + "\n"}}, name);
      versions.push_back(previous);
      bundles.push_back(bundle_past(sender, {versions.size() == 1 ? base : versions.end()[-2]}));
    }
  }
  // Nothing past the sender's heads: an answer that brings nothing.
  codec::Bytes nothing() const { return bundle_past(sender, repo_heads(sender.handle)); }
  // The graph as the next verb would read it from disk.
  std::vector<Oid> heads_on_disk() const {
    auto opened = open_workspace(receiver.dir.path(), 1000, true, true);
    EXPECT_TRUE(opened.has_value());
    return opened ? repo_heads(*opened) : std::vector<Oid>{};
  }
};

TEST(FetchVia, SeventyWantsGoInThreeBatchesEachPersistedBeforeTheNextRequest) {
  ThreeBehind b;
  PassHost host;
  host.offered = ids_nothing_names(70);
  std::vector<std::vector<Oid>> seen_on_disk;
  host.answer = [&](std::size_t n) -> std::expected<codec::Bytes, CliError> {
    seen_on_disk.push_back(b.heads_on_disk());
    return b.bundles.at(n);
  };
  auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());
  ASSERT_TRUE(report.has_value()) << report.error().message;

  ASSERT_EQ(host.requests.size(), 4u);
  EXPECT_TRUE(host.requests[0].offer);
  EXPECT_EQ(host.requests[0].haves, std::vector<Oid>{b.base});
  std::vector<Oid> asked;
  const std::vector<std::size_t> sizes{32, 32, 6};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HostRequest& r = host.requests[i + 1];
    EXPECT_FALSE(r.offer);
    EXPECT_EQ(r.wants.size(), sizes[i]);
    EXPECT_EQ(r.depth, 0u);
    asked.insert(asked.end(), r.wants.begin(), r.wants.end());
    // Each request declares what the passes before it took in, which the disk already holds.
    std::vector<Oid> expected{b.base};
    expected.insert(expected.end(), b.versions.begin(), b.versions.begin() + i);
    EXPECT_EQ(r.haves, ascending_ids(expected));
    EXPECT_EQ(seen_on_disk[i], std::vector<Oid>{i == 0 ? b.base : b.versions[i - 1]});
  }
  EXPECT_EQ(asked, host.offered);
  EXPECT_EQ(b.heads_on_disk(), std::vector<Oid>{b.versions.back()});
  std::vector<std::string> paths;
  for (const auto& [path, row] : report->verdicts) paths.push_back(path);
  // Every path of each incoming version has its row.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "f1.txt", "f2.txt", "f3.txt"}));
  EXPECT_TRUE(report->missing.empty());
  EXPECT_EQ(report->beyond_horizon, 0u);
}

TEST(FetchVia, AssumeNothingDeclaresNoHistoryExceptRightAfterABoundedPass) {
  struct Case {
    DepthBound bound;
    std::uint32_t bounded_depth;
    std::uint64_t beyond_horizon;
  };
  for (const Case& c : {Case{{}, 0, 0}, Case{{DepthBound::kDepth, 1}, 1, 2},
                        Case{{DepthBound::kDeepen, kDeepenAll}, 0, 0}}) {
    SCOPED_TRACE(c.bound.kind);
    ThreeBehind b;
    // A deepen takes history behind the cut a depth-one pass left.
    if (c.bound.kind == DepthBound::kDeepen) {
      ASSERT_TRUE(ingest_fetched(b.receiver.handle, bundle_past(b.sender), {DepthBound::kDepth, 1})
                      .has_value());
    }
    PassHost host;
    host.offered = ids_nothing_names(40);
    const bool bounded = c.bound.kind != DepthBound::kNone;
    host.answer = [&](std::size_t n) -> std::expected<codec::Bytes, CliError> {
      return bounded && n == 0 ? bundle_past(b.sender) : b.nothing();
    };
    auto report = fetch_via(b.receiver.handle, kPassHost, true, c.bound, host.calls());
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->beyond_horizon, c.beyond_horizon);

    std::vector<HostRequest> r = host.requests;
    if (!bounded) {
      ASSERT_EQ(r.size(), 3u);
      for (const HostRequest& each : r) EXPECT_TRUE(each.haves.empty());
      continue;
    }
    ASSERT_EQ(r.size(), 4u);
    // The bounded pass: no history, no wants, a depth only for kind 1.
    EXPECT_FALSE(r[0].offer);
    EXPECT_TRUE(r[0].haves.empty());
    EXPECT_TRUE(r[0].wants.empty());
    EXPECT_EQ(r[0].depth, c.bounded_depth);
    // The offer and the first batch declare what it took in; later batches nothing again.
    const std::vector<Oid> taken =
        core::ancestor_set(b.receiver.handle.engine, repo_heads(b.receiver.handle));
    EXPECT_TRUE(std::ranges::binary_search(taken, b.versions.back()));
    EXPECT_TRUE(r[1].offer);
    EXPECT_EQ(r[1].haves, taken);
    EXPECT_EQ(r[2].haves, taken);
    EXPECT_EQ(r[2].wants.size(), 32u);
    EXPECT_TRUE(r[3].haves.empty());
    EXPECT_EQ(r[3].wants.size(), 8u);
  }
}

TEST(FetchVia, AnUpToDatePositionRefreshesOnceAndReportsNothing) {
  ThreeBehind b;
  ASSERT_TRUE(ingest_fetched(b.receiver.handle, bundle_past(b.sender), {}).has_value());
  PassHost host;
  // The refresh repeats everything the position already holds.
  host.answer = [&](std::size_t) -> std::expected<codec::Bytes, CliError> {
    return bundle_past(b.sender);
  };
  auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_TRUE(host.requests[0].offer);
  EXPECT_FALSE(host.requests[1].offer);
  EXPECT_TRUE(host.requests[1].wants.empty());
  EXPECT_EQ(host.requests[1].haves, host.requests[0].haves);
  EXPECT_TRUE(report->verdicts.empty());
  EXPECT_EQ(repo_heads(b.receiver.handle), std::vector<Oid>{b.versions.back()});
}

TEST(FetchVia, ARefreshThatMovesAHeadCountsItsRows) {
  ThreeBehind b;
  PassHost host;
  // Nothing is offered as missing, yet the refresh brings a version.
  host.answer = [&](std::size_t) -> std::expected<codec::Bytes, CliError> { return b.bundles[0]; };
  auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_EQ(report->verdicts.size(), 2u);
  EXPECT_TRUE(report->verdicts.contains("f1.txt"));
}

TEST(FetchVia, AFailingCallKeepsTheEarlierPasses) {
  const CliError down = cli_error("http: the host went away", "error");
  {
    ThreeBehind b;
    PassHost host;
    host.offered = ids_nothing_names(70);
    host.answer = [&](std::size_t n) -> std::expected<codec::Bytes, CliError> {
      if (n == 1) return std::unexpected(down);
      return b.bundles.at(n);
    };
    auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message, down.message);
    EXPECT_EQ(report.error().code, "error");
    // The request that failed was the last one made; the first batch stays ingested.
    EXPECT_EQ(host.requests.size(), 3u);
    EXPECT_EQ(b.heads_on_disk(), std::vector<Oid>{b.versions[0]});
  }
  {
    // A failing offer after the bounded pass keeps what the bounded pass took in.
    ThreeBehind b;
    PassHost host;
    host.offer_fails = down;
    host.answer = [&](std::size_t) -> std::expected<codec::Bytes, CliError> {
      return bundle_past(b.sender);
    };
    auto report =
        fetch_via(b.receiver.handle, kPassHost, true, {DepthBound::kDepth, 1}, host.calls());
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message, down.message);
    EXPECT_EQ(host.requests.size(), 2u);
    EXPECT_TRUE(holds_id(b.heads_on_disk(), b.versions.back()));
  }
}

TEST(SeekFetchPosition, OneFetchDeclaringTheHistoryWithADepthOnlyForKindOne) {
  struct Case {
    std::uint32_t kind;
    std::uint32_t bound;
    std::uint32_t depth;
    std::optional<core::ShallowState> shallow;
    bool takes_tip;
  };
  // A deepen of a position with no cut has nothing behind it to take.
  for (const Case& c :
       {Case{DepthBound::kDepth, 1, 1, core::ShallowState{1, "clone --depth"}, true},
        Case{DepthBound::kDeepen, 5, 0, std::nullopt, false},
        Case{DepthBound::kNone, 0, 0, std::nullopt, true}}) {
    SCOPED_TRACE(c.kind);
    ThreeBehind b;
    PassHost host;
    host.answer = [&](std::size_t) -> std::expected<codec::Bytes, CliError> {
      return bundle_past(b.sender);
    };
    auto done = seek_fetch_position(b.receiver.handle, kPassHost, c.kind, c.bound, host.calls());
    ASSERT_TRUE(done.has_value()) << done.error().message;
    ASSERT_EQ(host.requests.size(), 1u);
    const HostRequest& r = host.requests[0];
    EXPECT_FALSE(r.offer);
    EXPECT_EQ(r.haves, std::vector<Oid>{b.base});
    EXPECT_TRUE(r.wants.empty());
    EXPECT_EQ(r.depth, c.depth);
    EXPECT_EQ(holds_id(b.heads_on_disk(), b.versions.back()), c.takes_tip);
    EXPECT_EQ(core::load_shallow(b.receiver.handle.layout), c.shallow);
  }
}

TEST(SeekFetchPosition, AFailedFetchIsTheErrorAndChangesNothing) {
  ThreeBehind b;
  PassHost host;
  host.answer = [](std::size_t) -> std::expected<codec::Bytes, CliError> {
    return std::unexpected(cli_error("http: refused", "error"));
  };
  auto done =
      seek_fetch_position(b.receiver.handle, kPassHost, DepthBound::kDepth, 1, host.calls());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "http: refused");
  EXPECT_EQ(b.heads_on_disk(), std::vector<Oid>{b.base});
}

}  // namespace
}  // namespace varn::work
