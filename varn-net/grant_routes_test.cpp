/*
 * Checks the grant mailbox handlers in two ways: called directly on hand-built bodies, and over
 * HTTP through the library's own client. The helpers build a request in layers: a payload, often
 * an encoded bundle, is signed into an envelope, and a deposit puts the recipient's key in front
 * of that. Refusals run from a table with a new relay for each case, so no case sees what another
 * left on disk. The round trip depends on its order, since each call checks the mailbox as the
 * calls before it left it.
 */
#include "varn-net/grant_routes.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/thread_relay.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {
namespace {

using core::testing::TempDir;

// The seed is the fill byte repeated 32 times, so a number gives the same key in both tests and on
// every run, and different numbers keep the roles apart.
codec::IdentityKeypair route_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed));
}

codec::Bytes signed_payload(const codec::IdentityKeypair& key, const codec::Bytes& payload) {
  return codec::build_envelope(key.public_key, key.sign(payload), payload);
}

codec::Bytes encoded_bundle(codec::Bundle bundle) {
  return codec::encode_bundle(bundle).value();
}

// The recipient's raw key comes first and lies outside the signature, which covers the payload
// alone. handle_grant files the envelope under this key.
codec::Bytes deposit_body(const codec::IdentityKeypair& recipient, const codec::Bytes& envelope) {
  codec::Bytes body(recipient.public_key.begin(), recipient.public_key.end());
  body.insert(body.end(), envelope.begin(), envelope.end());
  return body;
}

// A relay's shared state over a fresh directory, with the given lists.
struct Relay {
  // Must stay declared before state, whose initialiser opens the store under this path.
  // Destruction runs in reverse, so the state is gone before the directory.
  TempDir tmp;
  RelayState state;
  explicit Relay(Allowlists lists)
      : state{open_relay_store(tmp.path() / "relay").value(), std::move(lists), "0"} {}
};

// Apart from the bare 32 bytes, every refused body holds a properly signed envelope, so its
// refusal has to come from a check behind the signature.
TEST(GrantRoutes, EachRouteAnswersItsOwnRefusalsAndFilesNothingRefused) {
  const codec::IdentityKeypair granter = route_key(1);
  const codec::IdentityKeypair recipient = route_key(2);
  const codec::IdentityKeypair pusher = route_key(3);
  codec::SealedKeyGrant sealed;
  sealed.grantee_key = recipient.public_key;
  // handle_grant passes this on as the reveal time. Zero is already due, so the pull at the end of
  // the test finds the grant.
  sealed.granted_at = 0;
  const codec::Bytes grant = encoded_bundle({sealed, {}});
  const codec::Bytes file_grant = encoded_bundle({codec::TargetedGrant{"bob"}, {}});
  const codec::Bytes sync = encoded_bundle({codec::SyncBundle{}, {}});
  const std::string refused_listed = codec::hex_encode(granter.public_key) +
                                     " is not on this relay's grant allowlist (GET /info lists it)";
  // decode_bundle accepts the grant at the front and leaves the tail; decode_bundle_exact is what
  // refuses it, and its message counts these two bytes.
  codec::Bytes grant_and_more = grant;
  grant_and_more.insert(grant_and_more.end(), {0xde, 0xad});
  // Seventeen bytes starting with 1 are what handle_pull_grants accepts, so the same payload
  // serves as the wrong one for a peek and the right one for the last pull.
  const codec::Bytes cursor = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Format version 14, the newest this build reads, then a count of 2 with no ids behind it: the
  // version passes and decoding runs out of bytes.
  const codec::Bytes ack_past_ids = {14, 0, 2, 0, 0, 0};

  struct Case {
    std::string label;
    Allowlists lists;
    Route route;
    codec::Bytes body;
    RelayAnswer expected;
  };
  // Both cases that expect this hold a valid bundle of another kind, so they test the kind check
  // and not a failed decode.
  const RelayAnswer bad_frame{400, std::string(kTextContentType),
                              "not a sealed-grant frame (tag 3)"};
  // Empty lists turn no signer away, which lets those deposits reach the frame checks. The case
  // with a push list sends a sound grant, so the list is the only ground for its 403.
  const std::vector<Case> cases = {
      {"32 bytes reach the envelope check",
       {},
       Route::kGrant,
       codec::Bytes(32, 0),
       {401, std::string(kTextContentType), "envelope too short: need at least 97 bytes"}},
      {"a sync bundle",
       {},
       Route::kGrant,
       deposit_body(recipient, signed_payload(granter, sync)),
       bad_frame},
      {"a file grant",
       {},
       Route::kGrant,
       deposit_body(recipient, signed_payload(granter, file_grant)),
       bad_frame},
      {"a sealed grant with bytes after its end",
       {},
       Route::kGrant,
       deposit_body(recipient, signed_payload(granter, grant_and_more)),
       {400, std::string(kTextContentType),
        "a sealed-grant frame (tag 3) is one bundle and nothing more, and this one is not: "
        "backend error: bundle has 2 trailing byte(s) after its end"}},
      {"only a push list: the grant list is the push list",
       {{pusher.public_key}, std::nullopt},
       Route::kGrant,
       deposit_body(recipient, signed_payload(granter, grant)),
       {403, std::string(kTextContentType), refused_listed}},
      {"an ack counting more ids than it carries",
       {},
       Route::kGrantsAck,
       signed_payload(recipient, ack_past_ids),
       {400, std::string(kTextContentType), "http: backend error: bundle truncated"}},
      {"an ack of another format",
       {},
       Route::kGrantsAck,
       signed_payload(recipient, {15, 0, 0, 0, 0, 0}),
       {400, std::string(kTextContentType),
        "http: unsupported format version v15 — upgrade varn (this build reads up to v14)"}},
      {"a peek signed over a pull cursor",
       {},
       Route::kGrantsPeek,
       signed_payload(recipient, cursor),
       {400, std::string(kTextContentType),
        "a /grants/peek request signs an empty payload, and this one signs 17 byte(s) — an "
        "envelope its signer made for another request does not open a mailbox"}},
      {"a pull signed over nothing",
       {},
       Route::kPullGrants,
       signed_payload(recipient, {}),
       {400, std::string(kTextContentType),
        "a /pull-grants request signs a 17-byte grant cursor that begins with byte 1, and this "
        "one does not — an envelope its signer made for another request does not open a "
        "mailbox"}},
  };
  for (const Case& c : cases) {
    Relay relay(c.lists);
    RelayAnswer answer;
    switch (c.route) {
      case Route::kGrant:
        answer = handle_grant(relay.state, c.body);
        break;
      case Route::kGrantsAck:
        answer = handle_grants_ack(relay.state, c.body);
        break;
      case Route::kGrantsPeek:
        answer = handle_grants_peek(relay.state, c.body);
        break;
      // Meant for kPullGrants; a case for any further route needs its own branch, or it would run
      // against the pull handler.
      default:
        answer = handle_pull_grants(relay.state, c.body);
        break;
    }
    EXPECT_EQ(answer, c.expected) << c.label;
    // Opening the store must not create the mailbox directory, and neither may a refused request,
    // whichever route it took.
    EXPECT_FALSE(std::filesystem::exists(mailbox_dir(relay.state.store.dir()))) << c.label;
  }

  // With a grant list of its own, the push list no longer decides.
  Relay listed(Allowlists{{pusher.public_key}, std::vector{granter.public_key}});
  // The same body that drew a 403 when only the push list was set.
  EXPECT_EQ(handle_grant(listed.state, deposit_body(recipient, signed_payload(granter, grant))),
            (RelayAnswer{200, std::string(kTextContentType), "deposited"}));
  // The list starts with its count, 1, low byte first. The length 4 is needed because a plain
  // literal would end at its first zero byte.
  EXPECT_EQ(handle_pull_grants(listed.state, signed_payload(recipient, cursor)).body.substr(0, 4),
            std::string("\x01\x00\x00\x00", 4));
}

// The library's own client calls and the relay agree on every body: a deposit, a peek, a pull
// and an acknowledgement that empties the mailbox.
TEST(GrantRoutes, TheClientCallsRoundTripThroughARunningRelay) {
  TempDir tmp;
  test::ThreadRelay relay(tmp.path() / "relay");
  ASSERT_GT(relay.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", relay.port());
  const codec::IdentityKeypair granter = route_key(1);
  const codec::IdentityKeypair recipient = route_key(2);
  codec::SealedKeyGrant sealed;
  sealed.grantee_key = recipient.public_key;
  const codec::Bytes grant = signed_payload(granter, encoded_bundle({sealed, {}}));
  // Same grant, but signed by its own recipient, so it counts as a self-grant: two waiting, one of
  // them its own, gives the {2, 1} below.
  const codec::Bytes own = signed_payload(recipient, encoded_bundle({sealed, {}}));
  for (const codec::Bytes& blob : {grant, own})
    ASSERT_TRUE(client_grant(HostKind::kRelay, url, nullptr, recipient.public_key, blob));

  auto peek = client_grants_peek(url, recipient);
  ASSERT_TRUE(peek) << net_error_display(peek.error());
  EXPECT_EQ(*peek, (PeekCounts{2, 1}));
  auto pulled = client_pull_grants(HostKind::kRelay, url, recipient, std::nullopt);
  ASSERT_TRUE(pulled) << net_error_display(pulled.error());
  // The envelopes must come back byte for byte and in the order they were deposited.
  EXPECT_EQ(pulled->blobs, (std::vector{grant, own}));
  EXPECT_FALSE(pulled->cursor);
  EXPECT_TRUE(pulled->full_scan);
  // Takes the pulled envelopes themselves, while the handler on the other side decodes ids and
  // drops the entries they name.
  ASSERT_TRUE(client_grants_ack(url, recipient, pulled->blobs));
  EXPECT_EQ(*client_grants_peek(url, recipient), (PeekCounts{0, 0}));
  EXPECT_TRUE(client_pull_grants(HostKind::kRelay, url, recipient, std::nullopt)->blobs.empty());
  // The acknowledged envelopes must be gone from disk too, not just from the counts; the index
  // alone stays.
  EXPECT_EQ(core::testing::entry_names(mailbox_dir(tmp.path() / "relay")),
            (std::set<std::string>{"index"}));
}

}  // namespace
}  // namespace varn::net
