#include "varn-work/sync/push_deposits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;

constexpr std::string_view kRelay = "http://127.0.0.1:9/relay";
constexpr std::string_view kForge = "http://127.0.0.1:9/k/owner/repo";

std::string key_line(const codec::PublicKey& key) {
  return identity::ed25519_to_openssh_line(key).value();
}

// A repository of "me" with a keypair, whose one version holds the files given.
struct DepositRepo : testing::SealedRepo {
  std::shared_ptr<const codec::IdentityKeypair> me =
      std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());

  DepositRepo() {
    handle.keypair = me;
    handle.own_public_key = me->public_key;
  }
  void files(const std::vector<std::pair<std::string, Visibility>>& specs,
             std::size_t bytes_each = 0) {
    std::vector<std::pair<std::string, Oid>> entries;
    for (const auto& [path, visibility] : specs) {
      std::string text = path;
      if (bytes_each > text.size()) text.resize(bytes_each, 'x');
      entries.emplace_back(path, seal(text, visibility));
    }
    version(entries);
  }
  void many(std::size_t count, const Visibility& visibility) {
    std::vector<std::pair<std::string, Visibility>> specs;
    for (std::size_t i = 0; i < count; ++i)
      specs.emplace_back(fmt::format("f{:05}", i), visibility);
    files(specs);
  }
  void peers(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string text;
    for (const auto& [name, key] : lines) text += name + " = " + key + "\n";
    dir.write(".varn/peers", text);
  }
  core::DepositSet deposits_on_disk() const { return core::load_deposits(handle.layout).value(); }
};

// Notes every delivery: one line per call, "grant {recipient name's first byte}" or "batch {n}
// {bytes}"; refuses the call numbered `refuse_at` (from 1).
class RecordingGrantClient final : public GrantClient {
 public:
  std::size_t refuse_at = 0;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::uint64_t> batch_bytes;
  std::size_t single_grants = 0;
  std::size_t calls = 0;
  std::expected<RelayInfo, std::string> client_info(std::string_view) override { return {}; }
  std::expected<RelayInfo, std::string> client_info_within(std::string_view,
                                                           std::uint32_t) override {
    return {};
  }
  std::expected<void, std::string> client_grant(const GrantHost&, const codec::PublicKey&,
                                                codec::ByteView) override {
    if (++calls == refuse_at) return std::unexpected(std::string("http: refused"));
    ++single_grants;
    return {};
  }
  std::expected<void, std::string> client_grants_deposit(
      const GrantHost&, std::span<const codec::Bytes> grants) override {
    if (++calls == refuse_at) return std::unexpected(std::string("http: refused"));
    batch_sizes.push_back(grants.size());
    std::uint64_t bytes = 0;
    for (const codec::Bytes& grant : grants)
      bytes += grant.size() - codec::kSignedEnvelopeHeaderSize;
    batch_bytes.push_back(bytes);
    return {};
  }
};

GrantHost forge_host(const DepositRepo& r, bool batch) {
  return GrantHost{std::string(kForge), r.me, batch};
}

// The plan: a relay gets timed grants for registered peers (never this identity, and never a peer
// whose key text does not parse) and standing grants of restricted content; a forge also gets
// this identity's own timed grants and standing grants of internal content.
TEST(PlanPushDeposits, RecipientsAndTiersByHost) {
  DepositRepo r;
  const codec::IdentityKeypair bob = codec::IdentityKeypair::generate();
  r.files({{"emb", Visibility::embargoed(1800000000)},
           {"int", Visibility::internal()},
           {"res", Visibility::restricted({"me"})}});
  r.peers({{"bob", key_line(bob.public_key)}, {"broken", "ssh-ed25519 AAAA"}});

  auto relay = plan_push_deposits(r.handle, kRelay, false);
  ASSERT_TRUE(relay) << relay.error().message;
  ASSERT_EQ(relay->timed.size(), 1u);
  EXPECT_EQ(relay->timed[0].recipient_name, "bob");
  EXPECT_EQ(relay->timed[0].time, 1800000000u);
  EXPECT_FALSE(relay->timed[0].self);
  ASSERT_EQ(relay->standing.size(), 1u);
  EXPECT_EQ(relay->standing[0].path, "res");
  EXPECT_EQ(relay->unshared_embargoed, 0u);
  EXPECT_EQ(format_deposit_line(relay->timed[0]), "  emb → bob (embargoed until 1800000000)");
  EXPECT_EQ(format_deposit_line(relay->standing[0]),
            "  res → this identity (standing self-custody)");

  auto forge = plan_push_deposits(r.handle, kForge, true);
  ASSERT_TRUE(forge);
  ASSERT_EQ(forge->timed.size(), 2u);
  EXPECT_TRUE(forge->timed[1].self);
  EXPECT_EQ(forge->timed[1].recipient_name, "me");
  EXPECT_EQ(format_deposit_line(forge->timed[1]),
            "  emb → this identity (timed self-custody, revealed at 1800000000)");
  ASSERT_EQ(forge->standing.size(), 2u);
  EXPECT_EQ(forge->standing[0].path, "res");
  EXPECT_EQ(forge->standing[1].path, "int");

  // No usable peer: a relay counts the embargoed paths; nothing records that it said so.
  r.peers({{"broken", "not a key"}});
  auto alone = plan_push_deposits(r.handle, kRelay, false);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->timed.empty());
  EXPECT_EQ(alone->unshared_embargoed, 1u);

  r.handle.keypair.reset();
  EXPECT_EQ(plan_push_deposits(r.handle, kRelay, false).error().message,
            "no identity keypair — run `varn keygen` to generate one");
}

// A host that batches takes at most 1024 grants a request, each batch recorded and persisted
// before the next is sealed; a second plan finds nothing left for that remote, and another
// spelling of another remote is owed them again.
TEST(DepositGrantsInBatches, CountLimitCutsAt1024) {
  DepositRepo r;
  r.many(2050, Visibility::restricted({"me"}));
  RecordingGrantClient client;
  auto plan = plan_push_deposits(r.handle, kForge, true);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->standing.size(), 2050u);
  ::testing::internal::CaptureStderr();
  auto sent = report_push_deposits(r.handle, *plan, deposit_batch_limits(forge_host(r, true)),
                                   client, forge_host(r, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(client.batch_sizes, (std::vector<std::size_t>{1024, 1024, 2}));
  EXPECT_TRUE(err.ends_with(
      "deposited 2050 standing self-grant(s) — another machine running this identity opens them "
      "with `varn pull-grants` (ADR 0057)\n"));
  EXPECT_EQ(r.deposits_on_disk().size(), 2050u);
  // The same remote however it is spelled, and then another one.
  EXPECT_TRUE(
      plan_push_deposits(r.handle, "HTTP://127.0.0.1:9/k/owner/repo/", true)->standing.empty());
  EXPECT_EQ(plan_push_deposits(r.handle, "http://127.0.0.1:9/k/owner/other", true)->standing.size(),
            2050u);
}

// Without batching every grant is its own request; the first refusal ends the deposits with its
// text, and only what went before it is recorded.
TEST(DepositGrantsInBatches, OneRequestEachAndARefusalStopsThere) {
  DepositRepo r;
  r.many(5, Visibility::restricted({"me"}));
  auto plan = plan_push_deposits(r.handle, kForge, true);
  RecordingGrantClient client;
  client.refuse_at = 4;
  ::testing::internal::CaptureStderr();
  auto sent = report_push_deposits(r.handle, *plan, deposit_batch_limits(forge_host(r, false)),
                                   client, forge_host(r, false));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "http: refused");
  EXPECT_EQ(sent.error().code, "error");
  EXPECT_EQ(client.single_grants, 3u);
  EXPECT_EQ(r.deposits_on_disk().size(), 3u);
  EXPECT_EQ(err,
            "  f00000 → this identity (standing self-custody)\n"
            "  f00001 → this identity (standing self-custody)\n"
            "  f00002 → this identity (standing self-custody)\n");
}

// A batch is cut before its bytes would pass 8 MiB; a grant larger than that travels alone.
TEST(DepositGrantsInBatches, ByteLimitCutsEarly) {
  DepositRepo r;
  const codec::IdentityKeypair bob = codec::IdentityKeypair::generate();
  r.peers({{"bob", key_line(bob.public_key)}});
  r.files({{"a", Visibility::embargoed(1800000000)},
           {"b", Visibility::embargoed(1800000000)},
           {"c", Visibility::embargoed(1800000000)}},
          3 * 1024 * 1024);
  r.files({{"d", Visibility::embargoed(1800000000)}}, 9 * 1024 * 1024);
  auto plan = plan_push_deposits(r.handle, kForge, true);
  ASSERT_TRUE(plan);
  std::vector<DepositRow> to_bob;
  for (const DepositRow& row : plan->timed)
    if (!row.self) to_bob.push_back(row);
  ASSERT_EQ(to_bob.size(), 4u);
  RecordingGrantClient client;
  ::testing::internal::CaptureStderr();
  auto sent =
      deposit_grants_in_batches(r.handle, *plan, to_bob, deposit_batch_limits(forge_host(r, true)),
                                client, forge_host(r, true));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(client.batch_sizes.size(), 3u);
  for (std::size_t i = 0; i < client.batch_sizes.size(); ++i) {
    if (client.batch_sizes[i] > 1) {
      EXPECT_LE(client.batch_bytes[i], kGrantBatchMaxBytes);
    }
  }
  std::vector<std::size_t> sizes = client.batch_sizes;
  std::ranges::sort(sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 2}));
}

// Stands in for a forge's runner routes: the list it is told, and every deposit request noted
// with how many deposits the repository had persisted when it arrived.
class FakeRunnerForge final : public RunnerDepositClient {
 public:
  explicit FakeRunnerForge(const DepositRepo& repo) : repo_(repo) {}
  net::NetResult<std::vector<net::RunnerEntry>> list =
      std::unexpected(net::NetError::http("the forge answered 503"));
  std::vector<std::size_t> chunks;
  std::vector<std::size_t> persisted_before;
  std::vector<codec::PublicKey> grantees;
  net::NetResult<std::vector<net::RunnerEntry>> fetch_runner_list(
      const net::RunnerTarget& target, const codec::IdentityKeypair&) override {
    EXPECT_EQ(target, (net::RunnerTarget{"http://127.0.0.1:9", "owner/repo"}));
    return list;
  }
  net::NetResult<void> client_runner_deposit(const net::RunnerTarget&,
                                             const codec::IdentityKeypair& identity,
                                             std::span<const codec::Bytes> deposits) override {
    chunks.push_back(deposits.size());
    persisted_before.push_back(repo_.deposits_on_disk().size());
    for (const codec::Bytes& deposit : deposits) {
      auto opened = codec::open_envelope(deposit, {});
      EXPECT_TRUE(opened && opened->signer == identity.public_key);
      auto bundle = codec::decode_bundle(opened->payload);
      const auto& grant = std::get<codec::SealedKeyGrant>(bundle->fields);
      EXPECT_EQ(grant.granted_at, 0u);
      EXPECT_FALSE(grant.expires_at);
      grantees.push_back(grant.grantee_key);
    }
    return {};
  }

 private:
  const DepositRepo& repo_;
};

net::RunnerEntry runner(std::string name, const codec::PublicKey& key,
                        std::vector<std::string> scope = {}, bool retired = false) {
  net::RunnerEntry entry;
  entry.name = std::move(name);
  entry.pubkey = key;
  entry.path_scope = std::move(scope);
  if (retired) entry.retired_at = 1;
  return entry;
}

// 2,500 keys leave in requests of 1024, 1024 and 452, each persisted before the next goes; a
// second run finds nothing left.
TEST(DepositRunnerKeys, ChunksOf1024EachPersisted) {
  DepositRepo r;
  r.many(2500, Visibility::internal());
  const codec::IdentityKeypair ci = codec::IdentityKeypair::generate();
  r.dir.write(".varn/runners", "ci = " + key_line(ci.public_key) + "\n");
  FakeRunnerForge forge(r);
  forge.list = std::vector{runner("ci", ci.public_key)};
  ::testing::internal::CaptureStderr();
  auto deposited = deposit_runner_keys_after_push(r.handle, kForge, *r.me, forge);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(deposited) << deposited.error().message;
  EXPECT_EQ(forge.chunks, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_EQ(forge.persisted_before, (std::vector<std::size_t>{0, 1024, 2048}));
  EXPECT_EQ(err,
            "deposited 2500 key(s) to runner ci — it fetches them beside the ciphertext "
            "(ADR 0091 §4)\n");
  forge.chunks.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(deposit_runner_keys_after_push(r.handle, kForge, *r.me, forge));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(forge.chunks.empty());
}

// Per runner, in name order, the keys its scope covers (restricted before internal, never
// embargoed, and restricted only where its owner consented); a runner the forge lists but this
// repository never enrolled gets a note and nothing, a retired one nothing at all.
TEST(DepositRunnerKeys, ScopesNamesAndRunnersNotEnrolledHere) {
  DepositRepo r;
  r.files({{"docs/a", Visibility::internal()},
           {"docs/b", Visibility::restricted({"me"})},
           {"docs/c", Visibility::embargoed(1800000000)},
           {"docsx", Visibility::internal()},
           {"src/1", Visibility::internal()},
           {"src/2", Visibility::internal()},
           {"src/3", Visibility::internal()},
           {"src/4", Visibility::restricted({"me"})},
           {".varnpipeline", Visibility::internal()}});
  const auto zed = codec::IdentityKeypair::generate();
  const auto amy = codec::IdentityKeypair::generate();
  const auto stranger = codec::IdentityKeypair::generate();
  const auto gone = codec::IdentityKeypair::generate();
  r.dir.write(".varn/runners", "zed = " + key_line(zed.public_key) +
                                   "\namy = " + key_line(amy.public_key) +
                                   "\ngone = " + key_line(gone.public_key) + "\n");
  FakeRunnerForge forge(r);
  forge.list = std::vector{runner("zed", zed.public_key, {"docs/", ".varnpipeline"}),
                           runner("stranger", stranger.public_key),
                           runner("gone", gone.public_key, {}, true),
                           runner("amy", amy.public_key, {"src"})};
  // zed may be handed docs/b; amy, given no consent, never src/4.
  ASSERT_TRUE(
      save_runner_reveal(r.handle.store_dir, zed.public_key, std::vector<std::string>{"docs/b"}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(deposit_runner_keys_after_push(r.handle, kForge, *r.me, forge));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("note: runner stranger ({}) is on the forge's list but not in "
                             ".varn/runners, so no key was deposited to it — `varn runner add` "
                             "enrols it here\n"
                             "deposited 3 key(s) to runner amy — it fetches them beside the "
                             "ciphertext (ADR 0091 §4)\n"
                             "deposited 3 key(s) to runner zed — it fetches them beside the "
                             "ciphertext (ADR 0091 §4)\n"
                             "  restricted content handed to runner zed (consented with "
                             "--allow-reveal): docs/b\n",
                             codec::hex_encode(stranger.public_key).substr(0, 16)));
  // zed's restricted key first, then its internal ones.
  ASSERT_EQ(forge.grantees.size(), 6u);
  EXPECT_EQ(forge.grantees[0], zed.public_key);
  EXPECT_EQ(forge.grantees[5], amy.public_key);
}

// A list of retired runners reads no history (here the graph is withheld, which a read would stop
// on); a list that cannot be read is a note and the push stands; a URL naming no repository is
// passed over in silence.
TEST(DepositRunnerKeys, NothingToDoReadsNothing) {
  DepositRepo r;
  r.many(3, Visibility::restricted({"me"}));
  const auto ci = codec::IdentityKeypair::generate();
  r.dir.write(".varn/runners", "ci = " + key_line(ci.public_key) + "\n");
  FakeRunnerForge forge(r);
  r.handle.engine.set_graph_withheld(true);
  EXPECT_TRUE(runner_versions_to_deposit(r.handle, kForge,
                                         std::vector{runner("ci", ci.public_key, {}, true)})
                  .empty());
  r.handle.engine.set_graph_withheld(false);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(deposit_runner_keys_after_push(r.handle, kForge, *r.me, forge));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "note: no runner keys were deposited: the forge's runner list could not be read "
            "(http: the forge answered 503)\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(deposit_runner_keys_after_push(r.handle, kRelay, *r.me, forge));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(forge.chunks.empty());
}

// A key the forge lists under several names is one recipient: each key goes to it once, reported
// under the first of its names in name order.
TEST(DepositRunnerKeys, OneKeyUnderSeveralNamesIsDepositedOnce) {
  DepositRepo r;
  r.many(3, Visibility::internal());
  const auto ci = codec::IdentityKeypair::generate();
  r.dir.write(".varn/runners", "ci = " + key_line(ci.public_key) + "\n");
  FakeRunnerForge forge(r);
  forge.list = std::vector{runner("zz", ci.public_key), runner("mm", ci.public_key),
                           runner("aa", ci.public_key, {}, true), runner("kk", ci.public_key)};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(deposit_runner_keys_after_push(r.handle, kForge, *r.me, forge));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "deposited 3 key(s) to runner kk — it fetches them beside the ciphertext "
            "(ADR 0091 §4)\n");
  EXPECT_EQ(forge.grantees.size(), 3u);
  EXPECT_EQ(r.deposits_on_disk().size(), 3u);
}

// A `.varn/runners` that cannot be read trusts no runner: one note names the file and why, no
// runner gets a key or the not-enrolled note, and the push stands.
TEST(DepositRunnerKeys, AnUnreadableEnrolmentIsSaidOnce) {
  const auto ci = codec::IdentityKeypair::generate();
  struct Case {
    const char* name;
    std::function<void(DepositRepo&)> damage;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a directory",
       [](DepositRepo& r) { std::filesystem::create_directories(r.dir.path() / ".varn/runners"); },
       ""},
      {"a symlink loop",
       [](DepositRepo& r) {
         std::filesystem::create_symlink("runners", r.dir.path() / ".varn/runners");
       },
       ""},
      {"a damaged key line",
       [&](DepositRepo& r) {
         r.dir.write(".varn/runners",
                     "ci = " + key_line(ci.public_key) + "\nbroken = ssh-ed25519 nonsense\n");
       },
       "runner 'broken': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DepositRepo r;
    r.many(2, Visibility::restricted({"me"}));
    c.damage(r);
    FakeRunnerForge forge(r);
    forge.list = std::vector{runner("ci", ci.public_key), runner("other", ci.public_key)};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(deposit_runner_keys_after_push(r.handle, kForge, *r.me, forge));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string head =
        "note: no runner keys were deposited: .varn/runners could not be read (" + c.why;
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_GT(err.size(), head.size() + 3) << err;
    EXPECT_TRUE(forge.chunks.empty());
  }
}

}  // namespace
}  // namespace varn::work
