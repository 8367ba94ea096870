/*
 * Runs one fixed set of six request bodies through every gate and compares status and text with a
 * table, once per list setup. The fixture builds the bodies from two fresh key pairs, one that the
 * tests put on lists and one that stays a stranger in those tables. Results are reduced to a plain
 * status and text, so gates with different success types share one checker. Separate tests cover
 * the bytes a passing gate hands over, the length limits of a grant deposit, and the mapping of
 * routes and errors.
 */
#include "varn-net/gates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-codec/signed_envelope.hpp"

namespace varn::net {
namespace {

using codec::Bytes;

Bytes envelope_by(const codec::IdentityKeypair& signer, const Bytes& payload) {
  return codec::build_envelope(signer.public_key, signer.sign(payload), payload);
}

// The text is written out again instead of being taken from the gate, so a change to the wording
// there fails here.
std::string reads_text(const std::string& reason) {
  return "this relay authenticates its reads (#2389): a read must be an envelope signed by a key "
         "on its allowlist, and this request did not verify (" +
         reason +
         "). A varn client older than that sends its reads unsigned — upgrade varn; `varn remote "
         "info <name>` shows the relay's `/info`, which says so and lists the keys it admits";
}

// One verdict: 0 when the gate passes, else the refusal's status and text.
struct Verdict {
  int status = 0;
  std::string text;
};

// A template because the gates succeed with different types; each of them fails with a
// `RelayError`, which is what the two calls read. The strings are copied out, so a verdict may
// outlive the body it came from.
template <class Result>
Verdict verdict_of(const Result& result) {
  if (result) return {};
  return {relay_error_status(result.error()), relay_error_display(result.error())};
}

// Members are initialised in declaration order, so the key pairs and the payload must stay above
// the envelopes built from them.
struct GateBodies {
  codec::IdentityKeypair listed = codec::IdentityKeypair::generate();
  codec::IdentityKeypair stranger = codec::IdentityKeypair::generate();
  Bytes payload = {14, 0, 1, 2, 3};
  // Five bytes, below the 97-byte minimum, so it is refused for its length before any signature is
  // looked at.
  Bytes unsigned_body = payload;
  // One byte short of the 97-byte minimum, to pin the limit.
  Bytes short_body = Bytes(96, 1);
  Bytes version_two = envelope_by(listed, payload);
  Bytes bad_signature = envelope_by(listed, payload);
  Bytes off_list = envelope_by(stranger, payload);
  Bytes on_list = envelope_by(listed, payload);
  std::string stranger_hex = codec::hex_encode(stranger.public_key);

  // Both envelopes start out valid and get one change each: the first byte holds the version, and
  // flipping a bit of the last byte leaves length and version intact, so only the signature check
  // can fail.
  GateBodies() {
    version_two[0] = 2;
    bad_signature.back() ^= 1;
  }
  // The order here is the order of every expected table below; the pointers are valid only while
  // this object lives.
  std::vector<std::pair<const char*, const Bytes*>> all() const {
    return {{"unsigned", &unsigned_body}, {"96 bytes", &short_body},
            {"version 2", &version_two},  {"bad signature", &bad_signature},
            {"off the list", &off_list},  {"on the list", &on_list}};
  }
};

const std::string kTooShort = "envelope too short: need at least 97 bytes";
const std::string kVersionTwo = "envelope version 2 not supported";
const std::string kBadSignature = "signature verification failed";

void expect_verdicts(const char* gate, const GateBodies& bodies,
                     const std::function<Verdict(const Bytes&)>& run,
                     const std::vector<Verdict>& expected) {
  const auto all = bodies.all();
  // The sizes must match before the loop, which indexes `expected` by the position in `all`. A
  // failed assertion leaves only this helper; the calling test goes on to its next table.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Verdict got = run(*all[i].second);
    EXPECT_EQ(got.status, expected[i].status) << gate << ", " << all[i].first;
    EXPECT_EQ(got.text, expected[i].text) << gate << ", " << all[i].first;
  }
}

// Every gate over {unsigned, 96 bytes, version 2, bad signature, signer off/on the list}, on an
// open relay and on one with a list.
TEST(RelayGates, VerdictsPerBodyOpenAndAllowlisted) {
  const GateBodies b;
  const Allowlists open;
  // The missing grant list makes the deposit gate fall back on the push list, which the "push list
  // only" table relies on.
  const Allowlists listed{{b.listed.public_key}, std::nullopt};
  const Verdict pass;
  const Verdict short_401{401, kTooShort}, v2_401{401, kVersionTwo}, bad_401{401, kBadSignature};

  // Even the damaged bodies pass, since with no push list the gate returns before opening
  // anything.
  expect_verdicts("read, open", b,
                  [&](const Bytes& body) { return verdict_of(read_gate(open.push, body)); },
                  {pass, pass, pass, pass, pass, pass});
  expect_verdicts(
      "read, allowlisted", b,
      [&](const Bytes& body) { return verdict_of(read_gate(listed.push, body)); },
      {{401, reads_text(kTooShort)},
       {401, reads_text(kTooShort)},
       {401, reads_text(kVersionTwo)},
       {401, reads_text(kBadSignature)},
       {403, b.stranger_hex +
                 " is not on this relay's push allowlist, which gates its reads too (GET /info "
                 "lists it)"},
       pass});

  // Having no list lifts only the 403: the stranger passes, but the four unsigned or broken bodies
  // are still refused.
  expect_verdicts("push, open", b,
                  [&](const Bytes& body) { return verdict_of(push_gate(open, body)); },
                  {short_401, short_401, v2_401, bad_401, pass, pass});
  expect_verdicts(
      "push, allowlisted", b,
      [&](const Bytes& body) { return verdict_of(push_gate(listed, body)); },
      {short_401,
       short_401,
       v2_401,
       bad_401,
       {403, b.stranger_hex + " is not on this relay's push allowlist (GET /info lists it)"},
       pass});

  const Bytes recipient(32, 9);
  auto deposit = [&](const Allowlists& lists) {
    return [&](const Bytes& body) {
      // The key goes in front, so the 96-byte body arrives as 128 bytes. It must still be refused
      // as too short, which shows that the gate measures the envelope after removing the key, not
      // the whole body.
      Bytes framed = recipient;
      framed.insert(framed.end(), body.begin(), body.end());
      return verdict_of(grant_deposit_gate(lists, framed));
    };
  };
  // The text names the grant list even where the keys came from the push list, so both listed
  // tables share this verdict.
  const Verdict grant_403{
      403, b.stranger_hex + " is not on this relay's grant allowlist (GET /info lists it)"};
  expect_verdicts("grant deposit, open", b, deposit(open),
                  {short_401, short_401, v2_401, bad_401, pass, pass});
  expect_verdicts("grant deposit, push list only", b, deposit(listed),
                  {short_401, short_401, v2_401, bad_401, grant_403, pass});
  // The push list is empty here. A gate that consulted it would let the stranger through, so the
  // 403 proves the grant list was used.
  const Allowlists grant_list{{}, std::vector<codec::PublicKey>{b.listed.public_key}};
  expect_verdicts("grant deposit, grant list", b, deposit(grant_list),
                  {short_401, short_401, v2_401, bad_401, grant_403, pass});

  expect_verdicts("mailbox", b, [&](const Bytes& body) { return verdict_of(mailbox_gate(body)); },
                  {short_401, short_401, v2_401, bad_401, pass, pass});
}

TEST(RelayGates, PassingGatesHandOverTheRightBytes) {
  const GateBodies b;
  // The envelope comes back untouched on an open relay; the listed read below gets only the
  // payload from the same bytes.
  auto open_read = read_gate({}, b.on_list);
  ASSERT_TRUE(open_read);
  EXPECT_EQ(Bytes(open_read->begin(), open_read->end()), b.on_list);

  // The matching key is second, so a gate that compared only the first entry would fail.
  const std::vector<codec::PublicKey> list = {b.stranger.public_key, b.listed.public_key};
  auto listed_read = read_gate(list, b.on_list);
  ASSERT_TRUE(listed_read);
  EXPECT_EQ(Bytes(listed_read->begin(), listed_read->end()), b.payload);

  auto pushed = push_gate(Allowlists{}, b.off_list);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->signer, b.stranger.public_key);
  EXPECT_EQ(Bytes(pushed->payload.begin(), pushed->payload.end()), b.payload);

  Bytes framed(32, 7);
  framed.insert(framed.end(), b.on_list.begin(), b.on_list.end());
  auto deposit = grant_deposit_gate(Allowlists{}, framed);
  ASSERT_TRUE(deposit);
  EXPECT_EQ(deposit->recipient, *codec::PublicKey::from_span(Bytes(32, 7)));
  // The deposit keeps the signed envelope whole, next to the opened body, with just the recipient
  // key cut off.
  EXPECT_EQ(Bytes(deposit->envelope.begin(), deposit->envelope.end()), b.on_list);
  EXPECT_EQ(deposit->signed_body.signer, b.listed.public_key);
}

// 31 and 32 bytes straddle the key's size: the first is a malformed request (400), the second a
// complete key followed by an empty envelope (401).
TEST(RelayGates, AGrantDepositShorterThanItsRecipientKeyIsABadRequest) {
  const Verdict short_key = verdict_of(grant_deposit_gate(Allowlists{}, Bytes(31, 0)));
  EXPECT_EQ(short_key.status, 400);
  EXPECT_EQ(short_key.text, "body too short: expected a 32-byte recipient pubkey (ADR 0015)");
  const Verdict bare_key = verdict_of(grant_deposit_gate(Allowlists{}, Bytes(32, 0)));
  EXPECT_EQ(bare_key.status, 401);
  EXPECT_EQ(bare_key.text, kTooShort);
}

TEST(RelayGates, RouteClassesAndErrorStatuses) {
  EXPECT_EQ(route_access_class(Route::kInfo), AccessClass::kPublic);
  EXPECT_EQ(route_access_class(Route::kStow), AccessClass::kPush);
  for (Route r : {Route::kNegotiate, Route::kOffer, Route::kFetch, Route::kWants, Route::kHaves})
    EXPECT_EQ(route_access_class(r), AccessClass::kRead) << route_path(r);
  EXPECT_EQ(route_access_class(Route::kGrant), AccessClass::kGrantDeposit);
  for (Route r : {Route::kPullGrants, Route::kGrantsPeek, Route::kGrantsAck})
    EXPECT_EQ(route_access_class(r), AccessClass::kMailbox) << route_path(r);
  // Catches a class given to a route the relay does not serve. The opposite slip, a served route
  // without a class, is covered only for the routes named above.
  for (Route r : all_routes()) {
    if (relay_serves(r)) continue;
    EXPECT_FALSE(route_access_class(r)) << route_path(r);
  }

  // The status comes from the conversion chosen, not from the error itself: one blames the request
  // (400), the other the relay (500). Both keep the error's own display text, including its kind
  // prefix.
  const NetError engine =
      NetError::engine("a relay can only stow sync bundles (tag 0), not grant bundles");
  EXPECT_EQ(relay_error_status(net_error_as_bad_request(engine)), 400);
  EXPECT_EQ(relay_error_display(net_error_as_bad_request(engine)),
            "engine: a relay can only stow sync bundles (tag 0), not grant bundles");
  EXPECT_EQ(relay_error_status(net_error_as_fault(NetError::io("disk full"))), 500);
  EXPECT_EQ(relay_error_display(net_error_as_fault(NetError::io("disk full"))), "io: disk full");
}

}  // namespace
}  // namespace varn::net
