#include "varn-work/ticket/forge_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varn-codec/forge_tip.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-net/loopback_server_test_util.hpp"
#include "varn-net/relay_records.hpp"
#include "varn-ticket/forge_heads.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using Kind = ticket::ForgeStatus::Kind;

constexpr std::string_view kUrl = "http://127.0.0.1:9/k/owner/repo";

// A repository at `base` with `origin` naming a forge, and the forge's side: versions made in a
// handle that is never persisted, so the repository reopened lacks them, served as bundles.
struct ForgeFixture {
  testing::SignedHistory h;
  Oid base;
  std::vector<Oid> forge_heads;
  // What each /fetch asked for, in order.
  std::vector<std::vector<Oid>> fetched;
  std::vector<std::string> asked;  // the routes, in order
  codec::Bytes versions_bundle;
  std::optional<Workspace> forge_side;

  ForgeFixture() {
    base = h.record({{"README", "r\n"}}, "base");
    EXPECT_TRUE(add_remote(load_remote_config(h.handle), "origin", std::string(kUrl)));
    auto side = open_workspace(h.dir.path(), 1000, true, true);
    EXPECT_TRUE(side.has_value());
    forge_side = std::move(*side);
  }

  // A version signed by this identity, over `parent` with the files set; in memory only.
  Oid forge_version(const Oid& parent,
                    const std::vector<std::pair<std::string, std::string>>& files,
                    bool good_signature = true) {
    Workspace& side = *forge_side;
    codec::ManifestMap manifest = side.engine.graph_manifest_or_empty(parent);
    for (const auto& [path, text] : files) {
      auto address =
          core::seal_and_store(side.engine, codec::as_bytes(text), codec::Visibility::internal());
      EXPECT_TRUE(address.has_value());
      manifest.insert_or_assign(path, codec::ManifestEntry{*address, {}});
    }
    std::optional<codec::ChangeId> change = codec::mint_change_id();
    auto id =
        core::add_version(side.engine, {{parent}, "web", std::move(manifest)}, change, {}, {});
    EXPECT_TRUE(id.has_value());
    if (good_signature) {
      EXPECT_TRUE(sign_change_record(side, *id));
    } else {
      codec::Signature forged;
      forged.bytes.fill(7);
      EXPECT_TRUE(side.engine.set_signature(*id, forged));
    }
    return *id;
  }

  // The versions beyond base, without objects, and the objects asked for.
  ForgeCalls calls() {
    ForgeCalls calls;
    calls.is_forge = [this](std::string_view url) -> std::expected<bool, std::string> {
      EXPECT_EQ(url, kUrl);
      asked.push_back("/info");
      return true;
    };
    calls.heads =
        [this](std::string_view,
               const codec::IdentityKeypair&) -> std::expected<std::vector<Oid>, std::string> {
      asked.push_back("/ref");
      return forge_heads;
    };
    calls.fetch = [this](std::string_view, const codec::IdentityKeypair&, std::span<const Oid>,
                         std::span<const Oid> wanted) -> std::expected<codec::Bytes, std::string> {
      asked.push_back("/fetch");
      fetched.emplace_back(wanted.begin(), wanted.end());
      const std::vector<Oid> have{base};
      auto bundle = core::relay_fetch_bundle(forge_side->engine, have, wanted, 0);
      if (!bundle) return std::unexpected(codec::codec_error_display(bundle.error()));
      return std::move(*bundle);
    };
    return calls;
  }

  ticket::ForgeRead read(std::uint64_t now, const ForgeCalls& with) {
    h.reopen();
    h.handle.recorded_now = now;
    const AdoptVersion adopt = [](Workspace&, const Oid&) -> std::expected<bool, CliError> {
      return false;
    };
    return read_forge_view(h.handle, false, std::nullopt, base, adopt, with);
  }
  ticket::ForgeRead read(std::uint64_t now) { return read(now, calls()); }

  std::optional<ticket::ForgeViewRecord> view() const {
    const auto text = h.disk(".varn/forge-view");
    if (!text) return std::nullopt;
    return ticket::parse_forge_view(codec::as_bytes(*text), kUrl);
  }
};

std::vector<Oid> change_versions(const ticket::ForgeRead& read) {
  std::vector<Oid> out;
  for (const ticket::ForgeChange& change : read.changes) out.push_back(change.version);
  return out;
}

TEST(ReadForgeView, ReadsATicketOnlyHeadAndCachesTheRead) {
  ForgeFixture f;
  const Oid web = f.forge_version(f.base, {{"tickets/kkkkkkkk/meta", "title: t\n"}});
  const Oid readme = f.forge_version(f.base, {{"README", "changed\n"}});
  f.forge_heads = {web, readme};
  const ticket::ForgeRead read = f.read(5000);
  ASSERT_EQ(read.status.kind, Kind::kRead) << read.status.failure;
  EXPECT_FALSE(read.status.from_cache);
  EXPECT_EQ(change_versions(read), std::vector<Oid>{web});
  EXPECT_EQ(read.read_count, 1u);
  EXPECT_EQ(read.not_read_count, 1u);
  EXPECT_EQ(forge_change_files(f.h.handle, read.changes.front()).size(), 1u);
  // Every version and object arrived before the read ended, and the handle never persists.
  EXPECT_TRUE(f.h.handle.engine.graph_holds(web));
  EXPECT_TRUE(f.h.handle.forge_view);
  EXPECT_FALSE(persist_position(f.h.handle).has_value());
  const auto view = f.view();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->at, 5000u);
  EXPECT_EQ(view->heads, f.forge_heads);
  EXPECT_EQ(view->bundles.size(), f.fetched.size());

  // Within 30 seconds nothing is asked; the cached bundles bring the same read.
  f.asked.clear();
  const ticket::ForgeRead cached = f.read(5030);
  ASSERT_EQ(cached.status.kind, Kind::kRead) << cached.status.failure;
  EXPECT_TRUE(cached.status.from_cache);
  EXPECT_EQ(cached.status.age, 30u);
  EXPECT_EQ(change_versions(cached), std::vector<Oid>{web});
  EXPECT_TRUE(f.asked.empty());

  // At 31 seconds the heads are asked again; unchanged, the cached bundles serve them.
  const ticket::ForgeRead again = f.read(5031);
  ASSERT_EQ(again.status.kind, Kind::kRead) << again.status.failure;
  EXPECT_FALSE(again.status.from_cache);
  EXPECT_EQ(f.asked, (std::vector<std::string>{"/info", "/ref"}));
  EXPECT_EQ(f.view()->at, 5031u);

  // A view from the future is not used.
  f.asked.clear();
  EXPECT_EQ(f.read(5000).status.kind, Kind::kRead);
  EXPECT_EQ(f.asked, (std::vector<std::string>{"/info", "/ref"}));
}

TEST(ReadForgeView, MissingObjectsComeInBatchesOf32) {
  ForgeFixture f;
  std::vector<std::pair<std::string, std::string>> files{{"tickets/kkkkkkkk/meta", "title: t\n"}};
  for (int i = 0; i < 32; ++i) {
    files.emplace_back(fmt::format("tickets/kkkkkkkk/c/{:016x}", i), fmt::format("c{}\n", i));
  }
  f.forge_heads = {f.forge_version(f.base, files)};
  const ticket::ForgeRead read = f.read(5000);
  ASSERT_EQ(read.status.kind, Kind::kRead) << read.status.failure;
  std::vector<std::size_t> sizes;
  for (const std::vector<Oid>& wanted : f.fetched) sizes.push_back(wanted.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 32, 1}));
  EXPECT_EQ(f.view()->bundles.size(), 3u);
}

TEST(ReadForgeView, AForgeThatLeavesAHeadUnservedFails) {
  ForgeFixture f;
  const Oid web = f.forge_version(f.base, {{"tickets/kkkkkkkk/meta", "title: t\n"}});
  const Oid ghost = core::testing::oid(0xee);
  f.forge_heads = {web, ghost};
  const ticket::ForgeRead read = f.read(5000);
  ASSERT_EQ(read.status.kind, Kind::kFailed);
  EXPECT_EQ(read.status.failure,
            std::string(kUrl) + " names 1 head(s) it did not serve: " + codec::hex_encode(ghost));
  EXPECT_TRUE(read.changes.empty());
  EXPECT_FALSE(f.view().has_value());
}

TEST(ReadForgeView, AForgedSignatureFailsTheReadAndShowsNothing) {
  ForgeFixture f;
  f.forge_heads = {f.forge_version(f.base, {{"tickets/kkkkkkkk/meta", "title: t\n"}}, false)};
  const ticket::ForgeRead read = f.read(5000);
  ASSERT_EQ(read.status.kind, Kind::kFailed);
  EXPECT_TRUE(read.status.failure.starts_with(std::string(kUrl) + ": ")) << read.status.failure;
  EXPECT_TRUE(read.changes.empty());
  EXPECT_EQ(read.read_count, 0u);
  EXPECT_FALSE(f.h.handle.engine.graph_holds(f.forge_heads.front()));
}

TEST(ReadForgeView, WhatKeepsTheForgeOut) {
  ForgeFixture f;
  f.h.reopen();
  const AdoptVersion adopt = [](Workspace&, const Oid&) -> std::expected<bool, CliError> {
    return false;
  };
  EXPECT_EQ(read_forge_view(f.h.handle, true, std::nullopt, f.base, adopt, f.calls()).status.kind,
            Kind::kOffline);
  EXPECT_TRUE(f.asked.empty());

  ForgeCalls relay = f.calls();
  relay.is_forge = [](std::string_view) -> std::expected<bool, std::string> { return false; };
  EXPECT_EQ(f.read(5000, relay).status.kind, Kind::kNoForge);

  ForgeCalls down = f.calls();
  down.is_forge = [](std::string_view) -> std::expected<bool, std::string> {
    return std::unexpected(std::string("io: connection refused"));
  };
  const ticket::ForgeRead failed = f.read(5000, down);
  EXPECT_EQ(failed.status.kind, Kind::kFailed);
  EXPECT_EQ(failed.status.failure, std::string(kUrl) + ": io: connection refused");

  f.h.reopen();
  f.h.handle.keypair.reset();
  f.h.handle.recorded_now = 5000;
  const ticket::ForgeRead unkeyed =
      read_forge_view(f.h.handle, false, std::nullopt, f.base, adopt, f.calls());
  EXPECT_EQ(unkeyed.status.failure, "no identity keypair — run `varn keygen` to generate one");

  ASSERT_TRUE(remove_remote(load_remote_config(f.h.handle), "origin"));
  EXPECT_EQ(f.read(5000).status.kind, Kind::kNoForge);
}

// A forge on 127.0.0.1 through the forge client's own calls: /info and /ref answer at once, the
// heads naming a version this repository lacks so that a /fetch follows, and the one route named
// answers as `answer` writes it.
test::LoopbackServer::Responder forge_answering(const Oid& head, std::string route,
                                                std::function<void(int fd)> answer) {
  return [head, route, answer](int fd, const test::RecordedRequest& request, int) {
    if (request.path.ends_with(route)) return answer(fd);
    if (request.path.ends_with("/info")) {
      net::RelayInfo info;
      info.forge = true;
      return test::send_all(fd, test::http_answer(200, net::write_relay_info(info)));
    }
    codec::ByteWriter tip;
    tip.write_format_header();
    tip.write_u64(1);
    codec::write_id_list(tip, std::vector<Oid>{head});
    test::send_all(fd, test::http_answer(200, codec::as_text(*std::move(tip).finish())));
  };
}

// Headers, then a byte every 50 ms: no silence is long, only a deadline over the whole ends it.
void trickle(int fd) {
  using namespace std::chrono_literals;
  test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  for (int i = 0; i < 200 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i) {
    std::this_thread::sleep_for(50ms);
  }
}

// A body with no end: no declared length, bytes until the reader hangs up.
void endless(int fd) {
  test::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 4096 && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++i) {
  }
}

// A forge that trickles any answer, or sends a /fetch answer past the ticket read's cap, ends the
// read in a Failed status (the "read locally" note) instead of holding the verb or its memory.
TEST(ReadForgeView, AForgeThatTricklesOrOverflowsIsReadLocally) {
  using namespace std::chrono_literals;
  struct Case {
    const char* route;
    void (*answer)(int);
    ForgeReadLimits limits;
    const char* failure;
  };
  const Case cases[] = {
      {"/info", trickle, {300ms}, "this client's deadline for it"},
      {"/ref", trickle, {300ms}, "this client's deadline for it"},
      {"/fetch", trickle, {300ms}, "this client's deadline for it"},
      // The wait is long here so that only the cap can end the answer.
      {"/fetch",
       endless,
       {30s, 64 * 1024},
       "the answer passed 65536 bytes, the most this build reads for /fetch"},
  };
  ForgeFixture f;
  const Oid lacking = core::testing::oid(0xee);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    test::LoopbackServer server(forge_answering(lacking, c.route, c.answer));
    const std::string url = server.url("/k/owner/repo");
    ASSERT_TRUE(remove_remote(load_remote_config(f.h.handle), "origin"));
    ASSERT_TRUE(add_remote(load_remote_config(f.h.handle), "origin", url));
    const ticket::ForgeRead read = f.read(5000, forge_client_calls(c.limits));
    ASSERT_EQ(read.status.kind, Kind::kFailed);
    EXPECT_TRUE(read.status.failure.starts_with(url + ": ")) << read.status.failure;
    EXPECT_NE(read.status.failure.find(c.failure), std::string::npos) << read.status.failure;
    EXPECT_TRUE(read.changes.empty());
    EXPECT_FALSE(f.view().has_value());
  }
}

}  // namespace
}  // namespace varn::work
