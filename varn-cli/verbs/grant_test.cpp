/*
 * Exercises the delivery of a sealed grant through a relay or forge, and the turning of peer
 * entries into recipients. The relay tests build a fresh RelayRepo, pass its handle to
 * grant_via_relay, then compare three things: the report or error returned, what the client
 * remembered, and what stands on disk. FakeGrantClient plays the host, so a test sets its info and
 * refusal fields before the call and reads its recorded calls after. One test uses the build's own
 * client instead, against a local port where no connection is expected to succeed.
 */
#include "varn-cli/verbs/grant.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/sync/grant_delivery.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::cli::verbs {
namespace {

// What a host says at `/info`, as far as the retention and the delivery read it.
RelayInfo host_info(bool forge, std::optional<std::uint32_t> retention_days = std::nullopt) {
  RelayInfo info;
  info.forge = forge;
  info.backup_retention_days = retention_days;
  return info;
}

// A host that answers `/info` as told and takes or refuses every grant, remembering what came.
class FakeGrantClient final : public GrantClient {
 public:
  std::optional<RelayInfo> info;  // none: `/info` fails
  // When set, client_grant fails with this text after recording the call; when empty, every grant
  // is taken.
  std::optional<std::string> refusal;
  // Holds one entry per /info request, including those that fail, so a test can check both the URL
  // asked and how often.
  std::vector<std::string> info_urls;
  // What one client_grant call carried. The bytes are copied because the call receives the grant
  // only as a view.
  struct Posted {
    std::string url;
    bool signed_for_forge = false;
    codec::PublicKey recipient;
    codec::Bytes grant;
  };
  std::vector<Posted> posted;

  std::expected<RelayInfo, std::string> client_info(std::string_view url) override {
    // Recorded before the answer is chosen, so a host that refuses /info still shows that it was
    // asked.
    info_urls.emplace_back(url);
    if (!info) return std::unexpected("connection refused");
    return *info;
  }
  std::expected<RelayInfo, std::string> client_info_within(std::string_view url,
                                                           std::uint32_t) override {
    // The time limit is ignored: the fake answers at once, and both ways of asking land in the
    // same info_urls list.
    return client_info(url);
  }
  std::expected<void, std::string> client_grant(const GrantHost& host,
                                                const codec::PublicKey& recipient,
                                                codec::ByteView grant) override {
    // The post is remembered before the refusal is considered. A test of a failed delivery can
    // therefore still see that exactly one attempt was made.
    posted.push_back(
        {host.url, host.is_forge(), recipient, codec::Bytes(grant.begin(), grant.end())});
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  std::expected<void, std::string> client_grants_deposit(const GrantHost&,
                                                         std::span<const codec::Bytes>) override {
    // ADD_FAILURE marks the test as failed but does not leave the function, so an error still has
    // to be returned below.
    ADD_FAILURE() << "a grant verb delivers one grant";
    return std::unexpected(std::string("no"));
  }
};

// A valid URL rather than a remote's name, so the cases need no configured remote. With the fake
// client nothing is sent to it.
constexpr std::string_view kRelay = "https://relay.example";

// A repository of "me" with a keypair, bob registered as a peer, and one head recording an
// internal path and one embargoed until 5000 (the clock reads 1000).
struct RelayRepo : testing::SealedRepo {
  codec::IdentityKeypair bob = codec::IdentityKeypair::generate();
  codec::Oid plain;
  codec::Oid embargoed;

  // Puts the same identity into the handle twice, as public key and as full keypair, then seals
  // two objects and records them in one version. The tests compare grants against the addresses
  // kept in plain and embargoed.
  RelayRepo() {
    auto me = std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
    handle.own_public_key = me->public_key;
    handle.keypair = me;
    // The second entry is malformed on purpose: the refusal test needs a peer that is registered
    // but whose key does not parse.
    dir.write(".varn/peers", "bob = " + *identity::ed25519_to_openssh_line(bob.public_key) +
                                 "\nbroken = ssh-ed25519 not-base64\n");
    plain = seal("plain");
    embargoed = seal("later", codec::Visibility::embargoed(5000));
    version({{"a.txt", plain}, {"later.txt", embargoed}});
  }
  GrantRequest request(std::string path, std::string identity = "bob") const {
    return GrantRequest{std::move(path), std::move(identity), true, {}};
  }
  // Reads the trail back from the repository's files, not from the handle's memory, so a row that
  // was never written out is noticed. The value() call throws if loading fails, which fails the
  // test.
  core::GrantAuditTrail manifest_on_disk() const {
    return core::load_manifest(handle.layout).value();
  }
  core::DepositSet deposits_on_disk() const { return core::load_deposits(handle.layout).value(); }
  std::vector<core::OpRecord> ops() const { return core::load_op_log(handle.layout).value(); }
};

TEST(GrantViaRelay, ReportsTheHostAndRecordsTheDepositAndTheRowOnceDelivered) {
  // One delivery and its expected traces. With info empty the fake's /info fails; expires_at is
  // both passed in and expected back, and reveal_at is the time the sealed bundle must carry.
  struct Case {
    const char* name;
    std::optional<RelayInfo> info;
    const char* path;
    std::optional<std::uint64_t> expires_at;
    std::string report;
    std::uint64_t reveal_at;
  };
  const std::vector<Case> cases = {
      {"a host that does not answer /info is a relay", std::nullopt, "a.txt", std::nullopt,
       "delivered sealed grant for 'bob' via relay https://relay.example\n"
       "  a.txt → bob (sealed, signed, recorded in manifest)\n"
       "  recipient runs `varn pull-grants` to receive it\n",
       0},
      {"a forge, an embargo and an expiry", host_info(true), "later.txt", 9000,
       "delivered sealed grant for 'bob' via forge https://relay.example\n"
       "  later.txt → bob (sealed, signed, recorded in manifest)\n"
       "  timed: the forge withholds the key until 5000 (hard embargo, ADR 0027)\n"
       "  expires at 9000 — `apply_sealed_grant` rejects it for the recipient after that (#20)\n"
       "  recipient runs `varn pull-grants` to receive it\n",
       5000},
      {"a relay that answers, with an expiry of 0", host_info(false), "a.txt", 0,
       "delivered sealed grant for 'bob' via relay https://relay.example\n"
       "  a.txt → bob (sealed, signed, recorded in manifest)\n"
       "  expires at 0 — `apply_sealed_grant` rejects it for the recipient after that (#20)\n"
       "  recipient runs `varn pull-grants` to receive it\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because a delivery leaves a deposit, a row and an operation behind
    // that would upset the next case's exact comparisons.
    RelayRepo repo;
    FakeGrantClient client;
    client.info = c.info;
    auto report = grant_via_relay(repo.handle, client, std::string(kRelay), repo.request(c.path),
                                  c.expires_at);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(*report, c.report);
    // Comparing the whole list also proves that /info was asked exactly once.
    EXPECT_EQ(client.info_urls, std::vector<std::string>{std::string(kRelay)});

    // The path is a const char*, so it is wrapped in a string_view to compare the characters and
    // not the pointers.
    const codec::Oid address = std::string_view(c.path) == "a.txt" ? repo.plain : repo.embargoed;
    ASSERT_EQ(client.posted.size(), 1u);
    const FakeGrantClient::Posted& posted = client.posted[0];
    EXPECT_EQ(posted.url, kRelay);
    // False both for a relay that answers and for a host whose /info failed; only a host that says
    // it is a forge gets the forge form.
    EXPECT_EQ(posted.signed_for_forge, c.info && c.info->forge);
    EXPECT_EQ(posted.recipient, repo.bob.public_key);
    // The grant is this identity's signed envelope around the tag-3 bundle for bob.
    const codec::PublicKey me = repo.handle.keypair->public_key;
    // The span names this identity as the sole accepted signer, so opening the envelope also
    // proves who signed it.
    auto opened = codec::open_envelope(posted.grant, std::span(&me, 1));
    ASSERT_TRUE(opened.has_value());
    auto bundle = codec::decode_bundle(opened->payload);
    ASSERT_TRUE(bundle.has_value());
    const auto& fields = std::get<codec::SealedKeyGrant>(bundle->fields);
    EXPECT_EQ(fields.content_address, address);
    EXPECT_EQ(fields.grantee_key, repo.bob.public_key);
    // In the bundle this field holds the reveal time, not the time of the call: 5000 for the
    // embargoed path and 0 for the plain one. The audit row below holds the clock's 1000 instead.
    EXPECT_EQ(fields.granted_at, c.reveal_at);
    // An expiry of 0 must arrive as a present 0, distinct from no expiry at all; the third case
    // covers this.
    EXPECT_EQ(fields.expires_at, c.expires_at);

    // Equality with a one-element set shows that nothing else was deposited.
    EXPECT_EQ(repo.deposits_on_disk(),
              (core::DepositSet{{std::string(kRelay), address, repo.bob.public_key}}));
    const core::GrantAuditTrail trail = repo.manifest_on_disk();
    const core::GrantAuditRow* row = core::grant_record_get(trail, address, "bob");
    // An assertion, not an expectation, since the next check dereferences the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(*row, (core::GrantAuditRow{"bob", repo.bob.public_key, me, 1000, c.expires_at}));
    const std::vector<core::OpRecord> ops = repo.ops();
    // Stops the case here when the log is empty, because back() on an empty vector is undefined.
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().kind, "grant");
    EXPECT_EQ(ops.back().description, std::string("grant ") + c.path + " → bob (sealed)");
    EXPECT_TRUE(ops.back().barrier);
  }
}

// The host is reached and refuses the post, so the failure comes at the last moment before
// recording. The host's text must come through unchanged, and no deposit, row or operation may
// remain.
TEST(GrantViaRelay, AFailedDeliveryKeepsNeitherDepositNorRow) {
  RelayRepo repo;
  FakeGrantClient client;
  client.info = host_info(false);
  client.refusal = "grant deposit: the host answered 500";
  auto report = grant_via_relay(repo.handle, client, std::string(kRelay), repo.request("a.txt"),
                                std::nullopt);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message, "grant deposit: the host answered 500");
  EXPECT_EQ(report.error().code, "error");
  // One post means the refused delivery was not retried.
  EXPECT_EQ(client.posted.size(), 1u);
  EXPECT_TRUE(repo.deposits_on_disk().empty());
  EXPECT_TRUE(repo.manifest_on_disk().empty());
  EXPECT_TRUE(repo.ops().empty());
}

// Runs the real client against port 1 of the local machine, so the result depends on nothing
// listening there. The failed /info must not end the verb: the error has to come from the later
// grant post.
TEST(GrantViaRelay, TheBuildsClientAsksInfoThenFailsAtAHostThatIsDown) {
  RelayRepo repo;
  // A host that is down answers no `/info` and is taken for a relay; the delivery cannot reach it.
  auto report = grant_via_relay(repo.handle, sync_grant_client(), "http://127.0.0.1:1",
                                repo.request("a.txt"), std::nullopt);
  ASSERT_FALSE(report.has_value());
  // The connect time inside the text varies; its ends do not.
  EXPECT_TRUE(report.error().message.starts_with(
      "http: grant deposit failed against http://127.0.0.1:1/grant: could not reach it (Failed to "
      "connect to 127.0.0.1 port 1"))
      << report.error().message;
  EXPECT_TRUE(report.error().message.ends_with(
      ").\n  check the URL and that the relay is up (`varn remote info <name>` probes it)"));
  EXPECT_EQ(report.error().code, "error");
  EXPECT_TRUE(repo.deposits_on_disk().empty());
  EXPECT_TRUE(repo.manifest_on_disk().empty());
}

// Each case spoils one input and leaves the others valid, so the message shows which check fired.
// The expected message is a prefix, because the peer whose key does not parse gets a parser's
// detail after the colon.
TEST(GrantViaRelay, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string relay;
    std::string path;
    std::string identity;
    bool keypair;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a word that is no remote and no URL", "orgin", "a.txt", "bob", true,
       "no remote 'orgin' configured — use `varn remote add orgin <url>` or pass a URL directly"},
      {"no keypair", std::string(kRelay), "a.txt", "bob", false,
       "no identity keypair — run `varn keygen` to generate one"},
      {"an unregistered peer", std::string(kRelay), "a.txt", "carol", true,
       "peer 'carol' not found — run `varn peer add carol <pubkey>` first"},
      {"a peer whose key does not parse", std::string(kRelay), "a.txt", "broken", true,
       "peer 'broken': "},
      {"a path the heads do not record", std::string(kRelay), "nothere.txt", "bob", true,
       "path 'nothere.txt' not found in current change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRepo repo;
    // The RelayRepo constructor always installs a keypair, so the case without one has to take it
    // away afterwards.
    if (!c.keypair) repo.handle.keypair.reset();
    FakeGrantClient client;
    auto report = grant_via_relay(repo.handle, client, c.relay, repo.request(c.path, c.identity),
                                  std::nullopt);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().message.starts_with(c.message)) << report.error().message;
    EXPECT_EQ(report.error().code, "error");
    // Only grants posted are checked here; whether /info had been asked before the refusal is left
    // open.
    EXPECT_TRUE(client.posted.empty());
    // Looks at the engine's grants in memory, where the failed delivery test looks at the files.
    EXPECT_TRUE(repo.handle.engine.grants.empty());
  }
}

// Of four entries two must survive: the truncated ed25519 key and the RSA key are dropped without
// stopping the loop. The result is compared as a vector, so bob has to come before carol.
TEST(PeerRecipient, SkipsAnEntryWhoseKeyDoesNotParse) {
  const auto bob = codec::IdentityKeypair::generate();
  const auto carol = codec::IdentityKeypair::generate();
  identity::PeerRegistry registry;
  identity::registry_insert(registry, "bob", *identity::ed25519_to_openssh_line(bob.public_key));
  identity::registry_insert(registry, "broken", "ssh-ed25519 AAAA");
  // The trailing comment after the key must neither prevent parsing nor end up in the recipient's
  // name, which comes from the registry.
  identity::registry_insert(registry, "carol",
                            *identity::ed25519_to_openssh_line(carol.public_key) + " carol@box");
  identity::registry_insert(registry, "rsa", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ");
  std::vector<Recipient> recipients;
  for (const auto& entry : identity::peer_registry_entries(registry)) {
    if (auto recipient = peer_recipient(entry)) recipients.push_back(std::move(*recipient));
  }
  EXPECT_EQ(recipients,
            (std::vector<Recipient>{{"bob", bob.public_key}, {"carol", carol.public_key}}));
}

}  // namespace
}  // namespace varn::cli::verbs
