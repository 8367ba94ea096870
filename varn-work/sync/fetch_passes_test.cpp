#include "varn-work/sync/fetch_passes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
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

// Addresses no store here holds or names, as a host's offer may list them; ascending, and after
// any address a store here holds.
std::vector<Oid> ids_nothing_names(std::size_t count) {
  std::vector<Oid> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids[i][0] = 0xff;
    ids[i][1] = 0xff;
    ids[i][2] = static_cast<std::uint8_t>(i >> 8);
    ids[i][3] = static_cast<std::uint8_t>(i);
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
  // When set, the offer answers the haves instead of `offered`.
  std::function<std::vector<Oid>(std::span<const Oid>)> offer_for;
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
      return offer_for ? offer_for(haves) : offered;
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

// The receiver holds the sender's base; the sender then recorded three more versions, adding
// the given number of files each (one: "f1.txt" to "f3.txt"), and kept each one's bundle past the
// version before it.
struct ThreeBehind {
  SignedHistory sender;
  SignedHistory receiver;
  Oid base;
  std::vector<Oid> versions;
  std::vector<codec::Bytes> bundles;
  std::vector<std::string> paths{"a.txt"};
  explicit ThreeBehind(std::array<std::size_t, 3> files = {1, 1, 1}) {
    base = sender.record({{"a.txt", "base\n"}}, "base");
    EXPECT_TRUE(ingest_fetched(receiver.handle, bundle_past(sender), {}).has_value());
    for (std::size_t v = 0; v < 3; ++v) {
      testing::TreeEdit tree;
      for (std::size_t f = 0; f < files[v]; ++f) {
        const std::string name =
            files[v] == 1 ? fmt::format("f{}.txt", v + 1) : fmt::format("f{}_{:02}.txt", v + 1, f);
        tree[name] = name + "\n";
        paths.push_back(name);
      }
      versions.push_back(sender.record(tree, fmt::format("v{}", v + 1)));
      bundles.push_back(bundle_past(sender, {v == 0 ? base : versions[v - 1]}));
    }
    std::ranges::sort(paths);
  }
  // What a relay holding the sender's store offers and answers.
  std::vector<Oid> relay_offer(std::span<const Oid> haves) const {
    return core::held_objects_beyond_heads(sender.handle.engine, haves);
  }
  codec::Bytes relay_answer(const HostRequest& r) const {
    auto bytes = core::relay_fetch_bundle(sender.handle.engine, r.haves, r.wants, r.depth);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? *bytes : codec::Bytes{};
  }
  // Every version past the base, without any content.
  codec::Bytes versions_only() const {
    auto bytes = core::build_sync_bundle(sender.handle.engine, std::vector<Oid>{base},
                                         std::set<Oid>{}, 0, {}, {});
    EXPECT_TRUE(bytes.has_value());
    return bytes ? *bytes : codec::Bytes{};
  }
  // How many of the ids the receiver's store holds, as the next verb would read it from disk.
  std::size_t held_on_disk(std::span<const Oid> ids) const {
    auto opened = open_workspace(receiver.dir.path(), 1000, true, true);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return 0;
    opened->engine.check_objects();
    return static_cast<std::size_t>(
        std::ranges::count(opened->engine.objects().holds_each(ids), true));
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

// The first answer brings the versions and is saved on its own; answers that bring objects alone
// are saved a group at a time, at the end of the fetch, and before an error is returned.
TEST(FetchVia, SeventyWantsGoInThreeBatchesSavedAsAGroupAndBeforeAnError) {
  struct Case {
    const char* name;
    std::optional<std::size_t> fails_at;  // the fetch whose call fails
    std::size_t requests;
    std::size_t held_at_end;
  };
  const CliError down = cli_error("http: the host went away", "error");
  for (const Case& c : {Case{"every answer arrives", std::nullopt, 4, 70},
                        // The second answer was only staged when the third call failed.
                        Case{"the last call fails", 2, 4, 64}}) {
    SCOPED_TRACE(c.name);
    ThreeBehind b({24, 23, 23});
    PassHost host;
    host.offer_for = [&](std::span<const Oid> haves) { return b.relay_offer(haves); };
    // The offer also names a.txt's content, which the receiver holds.
    const std::vector<Oid> offered =
        core::missing_object_set(b.receiver.handle.engine, b.relay_offer(std::vector<Oid>{b.base}));
    ASSERT_EQ(offered.size(), 70u);
    std::vector<std::vector<Oid>> heads_seen;
    std::vector<std::size_t> held_seen;
    host.answer = [&](std::size_t n) -> std::expected<codec::Bytes, CliError> {
      heads_seen.push_back(b.heads_on_disk());
      held_seen.push_back(b.held_on_disk(offered));
      if (c.fails_at == n) return std::unexpected(down);
      return b.relay_answer(host.requests.back());
    };
    auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());

    ASSERT_EQ(host.requests.size(), c.requests);
    EXPECT_TRUE(host.requests[0].offer);
    EXPECT_EQ(host.requests[0].haves, std::vector<Oid>{b.base});
    std::vector<Oid> everything{b.base};
    everything.insert(everything.end(), b.versions.begin(), b.versions.end());
    std::vector<Oid> asked;
    const std::vector<std::size_t> sizes{32, 32, 6};
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const HostRequest& r = host.requests[i + 1];
      EXPECT_FALSE(r.offer);
      EXPECT_EQ(r.wants.size(), sizes[i]);
      EXPECT_EQ(r.depth, 0u);
      asked.insert(asked.end(), r.wants.begin(), r.wants.end());
      // The first answer brings every version; each later request declares them. The disk holds
      // the versions and the first batch once the first answer is in, and the second batch,
      // staged, only when the group is saved.
      EXPECT_EQ(r.haves, i == 0 ? std::vector<Oid>{b.base} : ascending_ids(everything));
      EXPECT_EQ(heads_seen[i], std::vector<Oid>{i == 0 ? b.base : b.versions.back()});
      EXPECT_EQ(held_seen[i], i == 0 ? 0u : 32u);
    }
    EXPECT_EQ(asked, offered);
    EXPECT_EQ(b.heads_on_disk(), std::vector<Oid>{b.versions.back()});
    EXPECT_EQ(b.held_on_disk(offered), c.held_at_end);
    if (c.fails_at) {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().message, down.message);
      continue;
    }
    ASSERT_TRUE(report.has_value()) << report.error().message;
    std::vector<std::string> paths;
    for (const auto& [path, row] : report->verdicts) paths.push_back(path);
    // Every path of each incoming version has its row.
    EXPECT_EQ(paths, b.paths);
    EXPECT_TRUE(report->missing.empty());
    EXPECT_EQ(report->beyond_horizon, 0u);
  }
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
    ThreeBehind b({14, 13, 13});
    // A deepen takes history behind the cut a depth-one pass left.
    if (c.bound.kind == DepthBound::kDeepen) {
      ASSERT_TRUE(ingest_fetched(b.receiver.handle, b.versions_only(), {DepthBound::kDepth, 1})
                      .has_value());
    }
    PassHost host;
    // What the position reaches when the offer goes out.
    std::vector<Oid> taken;
    host.offer_for = [&](std::span<const Oid> haves) {
      // A history this short is declared whole; a parent the bound left out is not declared.
      taken.clear();
      for (const Oid& id :
           core::ancestor_set(b.receiver.handle.engine, repo_heads(b.receiver.handle))) {
        if (b.receiver.handle.engine.graph_holds(id)) taken.push_back(id);
      }
      return b.relay_offer(haves);
    };
    const bool bounded = c.bound.kind != DepthBound::kNone;
    // The bounded pass brings every version and no content, which the batches then ask for.
    host.answer = [&](std::size_t n) -> std::expected<codec::Bytes, CliError> {
      return bounded && n == 0 ? b.versions_only() : b.relay_answer(host.requests.back());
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
    ThreeBehind b({24, 23, 23});
    const std::vector<Oid> wanted =
        core::missing_object_set(b.receiver.handle.engine, b.relay_offer(std::vector<Oid>{b.base}));
    PassHost host;
    host.offer_for = [&](std::span<const Oid> haves) { return b.relay_offer(haves); };
    host.answer = [&](std::size_t n) -> std::expected<codec::Bytes, CliError> {
      if (n == 1) return std::unexpected(down);
      return b.relay_answer(host.requests.back());
    };
    auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message, down.message);
    EXPECT_EQ(report.error().code, "error");
    // The request that failed was the last one made; the first batch stays ingested.
    EXPECT_EQ(host.requests.size(), 3u);
    EXPECT_EQ(b.heads_on_disk(), std::vector<Oid>{b.versions.back()});
    EXPECT_EQ(b.held_on_disk(wanted), 32u);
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

TEST(FetchVia, AnOfferTheAnswersDoNotBearOutEndsTheFetch) {
  enum class Serves { kNothing, kAsRelay, kOneWantEach };
  struct Case {
    const char* name;
    std::array<std::size_t, 3> files;
    bool offers_held;  // the offer names what the host holds beyond the haves
    std::size_t invented;
    Serves serves;
    std::size_t fetches;  // requests after the first offer, later rounds' offers included
    std::string error;    // empty: the fetch succeeds
    std::size_t missing;
  };
  const std::string stopped =
      "http://127.0.0.1:9 offered 100 object(s) it did not send: a fetch of 32 of them brought "
      "none, so the fetch stopped here; what earlier passes brought is kept";
  for (const Case& c : {
           Case{"invented ids, nothing sent",
                {1, 1, 1},
                false,
                100,
                Serves::kNothing,
                1,
                stopped,
                0},
           // The versions arrive and stay, yet none of what the batch asked for.
           Case{"invented ids, versions sent",
                {1, 1, 1},
                false,
                100,
                Serves::kAsRelay,
                1,
                stopped,
                0},
           // Once the versions are in, what none of them names is not asked for again.
           Case{
               "held ids, then invented ones", {14, 13, 13}, true, 100, Serves::kAsRelay, 2, "", 0},
           // A host that brings part of each batch is slow, not lying: each round asks again for
           // what is still missing, for as long as a round brings some of it, so all 70 arrive,
           // one per answer.
           Case{
               "one wanted id per answer", {24, 23, 23}, true, 0, Serves::kOneWantEach, 119, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    ThreeBehind b(c.files);
    PassHost host;
    host.offer_for = [&](std::span<const Oid> haves) {
      std::vector<Oid> offer = c.offers_held ? b.relay_offer(haves) : std::vector<Oid>{};
      for (const Oid& id : ids_nothing_names(c.invented)) offer.push_back(id);
      return offer;
    };
    host.answer = [&](std::size_t) -> std::expected<codec::Bytes, CliError> {
      HostRequest r = host.requests.back();
      switch (c.serves) {
        case Serves::kNothing:
          return b.nothing();
        case Serves::kAsRelay:
          return b.relay_answer(r);
        case Serves::kOneWantEach:
          r.wants.resize(1);
          return b.relay_answer(r);
      }
      return b.nothing();
    };
    auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());
    EXPECT_EQ(host.requests.size(), 1 + c.fetches);
    if (c.error.empty()) {
      for (const HostRequest& r : host.requests) {
        EXPECT_FALSE(holds_id(r.wants, ids_nothing_names(1)[0]));
      }
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().message, c.error);
      EXPECT_EQ(report.error().code, "error");
    } else {
      ASSERT_TRUE(report.has_value()) << report.error().message;
      EXPECT_EQ(report->missing.size(), c.missing);
    }
    EXPECT_EQ(b.heads_on_disk(),
              std::vector<Oid>{c.serves == Serves::kNothing ? b.base : b.versions.back()});
  }
}

TEST(FetchVia, WhatTheStoreItselfLacksStaysWantedWhenTheHostHasNoneOfIt) {
  // The receiver took the sender's versions without their contents; the host holds none either.
  ThreeBehind b({14, 13, 13});
  auto versions_only = core::build_sync_bundle(b.sender.handle.engine, std::vector<Oid>{b.base},
                                               std::set<Oid>{}, 0, {}, {});
  ASSERT_TRUE(versions_only.has_value());
  ASSERT_TRUE(ingest_fetched(b.receiver.handle, *versions_only, {}).has_value());
  PassHost host;
  host.answer = [&](std::size_t) -> std::expected<codec::Bytes, CliError> { return b.nothing(); };
  auto report = fetch_via(b.receiver.handle, kPassHost, false, {}, host.calls());
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // The offer and two batches, then one round more asking again, which brings none of it.
  EXPECT_EQ(host.requests.size(), 6u);
  EXPECT_EQ(report->missing.size(), 40u);
}

// A long shared history with versions of the receiver's own on top, which the host never saw: the
// requests declare a bounded sample of the history, never all of it and never nothing, and the
// host, closing over what it holds of them, sends only what the receiver lacks.
TEST(FetchVia, ALongHistoryIsDeclaredByASampleThatStillCoversIt) {
  SignedHistory sender;
  SignedHistory receiver;
  Oid shared;
  for (int v = 0; v < 40; ++v) {
    shared = sender.record({{fmt::format("s{}.txt", v % 5), fmt::format("{}\n", v)}},
                           fmt::format("s{}", v));
  }
  ASSERT_TRUE(ingest_fetched(receiver.handle, bundle_past(sender), {}).has_value());
  receiver.pin(shared);
  std::vector<Oid> own;
  for (int v = 0; v < 3; ++v) {
    own.push_back(receiver.record({{"mine.txt", fmt::format("{}\n", v)}}, fmt::format("r{}", v)));
  }
  const Oid theirs = sender.record({{"theirs.txt", "new\n"}}, "theirs");
  const std::size_t held_before =
      core::ancestor_set(receiver.handle.engine, repo_heads(receiver.handle)).size();
  ASSERT_GT(held_before, 40u);

  PassHost host;
  host.offer_for = [&](std::span<const Oid> haves) {
    return core::held_objects_beyond_heads(sender.handle.engine, haves);
  };
  std::vector<std::size_t> carried;
  host.answer = [&](std::size_t) -> std::expected<codec::Bytes, CliError> {
    const HostRequest& r = host.requests.back();
    auto bytes = core::relay_fetch_bundle(sender.handle.engine, r.haves, r.wants, r.depth);
    EXPECT_TRUE(bytes.has_value());
    auto decoded = codec::decode_bundle(*bytes);
    EXPECT_TRUE(decoded.has_value());
    carried.push_back(decoded ? decoded->body.changes.size() : 0);
    return bytes ? *bytes : codec::Bytes{};
  };
  auto report = fetch_via(receiver.handle, kPassHost, false, {}, host.calls());
  ASSERT_TRUE(report.has_value()) << report.error().message;

  ASSERT_GE(host.requests.size(), 2u);
  for (const HostRequest& r : host.requests) {
    SCOPED_TRACE(r.offer ? "offer" : "fetch");
    EXPECT_FALSE(r.haves.empty());
    EXPECT_LE(r.haves.size(), 12u);
    EXPECT_TRUE(holds_id(r.haves, own.back()));
  }
  // Only the version the receiver lacks travels.
  for (const std::size_t count : carried) EXPECT_EQ(count, 1u);
  const std::vector<Oid> heads = repo_heads(receiver.handle);
  EXPECT_TRUE(holds_id(heads, theirs));
  EXPECT_TRUE(holds_id(heads, own.back()));
  EXPECT_EQ(core::ancestor_set(receiver.handle.engine, heads).size(), held_before + 1);
  EXPECT_TRUE(report->missing.empty());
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
