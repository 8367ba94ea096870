/*
 * Checks grant delivery at two levels. The SyncGrantClient tests run the real client against a
 * loopback server and inspect the recorded requests: path, body layout and error text. The
 * DepositGrants and GrantHostFor tests swap in CountingClient, which notes each call as a short
 * string, so that batching and stop-on-failure can be compared as plain lists without a network.
 * The workspace path, which builds and persists a grant, is not exercised here.
 */
#include "varn-work/sync/grant_delivery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-net/loopback_server_test_util.hpp"

namespace varn::work {
namespace {

// Turns raw bytes into a string so that keys, grants and payloads can be compared with a request
// body, which is held as text.
std::string delivered_text(codec::ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The body of a `/grant` call follows the host's kind: a relay takes the recipient's key before
// the grant, unsigned; a forge takes the grant inside an envelope its signer made.
TEST(SyncGrantClient, TheGrantBodyFollowsTheHostsKind) {
  const auto signer =
      std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
  const codec::PublicKey recipient = codec::IdentityKeypair::generate().public_key;
  const codec::Bytes grant = {'s', 'e', 'a', 'l', 'e', 'd'};
  // Accepts whatever arrives, so what the test proves comes from the recorded requests and not
  // from the answer.
  test::LoopbackServer server([](int fd, const test::RecordedRequest&, int) {
    test::send_all(fd, test::http_answer(200, "deposited"));
  });
  struct Case {
    const char* name;
    GrantHost host;
  };
  const std::vector<Case> cases = {
      {"relay", GrantHost{server.url("/repo"), nullptr}},
      {"forge", GrantHost{server.url("/repo"), signer}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(sync_grant_client().client_grant(cases[i].host, recipient, grant).has_value());
    const auto requests = server.requests();
    // One server serves both cases and its record keeps growing: after case i it holds i + 1
    // requests, and the newest is at index i.
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, "/repo/grant");
    const std::string& body = requests[i].body;
    if (!cases[i].host.is_forge()) {
      // The relay body is a plain concatenation, the key's bytes and then the grant's, with
      // nothing between or around them.
      EXPECT_EQ(body, delivered_text(recipient) + delivered_text(grant));
      continue;
    }
    auto opened = codec::open_envelope(codec::as_bytes(body), {});
    ASSERT_TRUE(opened.has_value());
    // The envelope names the host's signer and not the recipient, and its payload is the grant
    // byte for byte.
    EXPECT_EQ(opened->signer, signer->public_key);
    EXPECT_EQ(delivered_text(opened->payload), delivered_text(grant));
  }
}

// The server refuses with a 403 and a reason, and that reason must survive into the returned text.
// The check searches for it instead of comparing the whole, because the display text may put other
// words around it.
TEST(SyncGrantClient, ARefusalIsTheNetworkErrorsText) {
  test::LoopbackServer server([](int fd, const test::RecordedRequest&, int) {
    test::send_all(fd, test::http_answer(403, "not on this relay's grant allowlist"));
  });
  auto sent = sync_grant_client().client_grant(GrantHost{server.url(), nullptr}, codec::PublicKey{},
                                               codec::Bytes{1});
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().find("not on this relay's grant allowlist"), std::string::npos)
      << sent.error();
}

// Takes every call but the one numbered `refuse_at` (from 1), noting each: "grant" with the
// grant's first byte, or "batch" with the number of grants and their bytes.
class CountingClient final : public GrantClient {
 public:
  // Compared with the number of calls noted so far, which is at least 1 by then, so the default 0
  // refuses nothing.
  std::size_t refuse_at = 0;
  // What client_info answers; a test fills it in before asking for the host.
  RelayInfo info;
  std::vector<std::string> calls;
  std::expected<RelayInfo, std::string> client_info(std::string_view) override { return info; }
  std::expected<RelayInfo, std::string> client_info_within(std::string_view,
                                                           std::uint32_t) override {
    return RelayInfo{};
  }
  std::expected<void, std::string> client_grant(const GrantHost&, const codec::PublicKey&,
                                                codec::ByteView grant) override {
    // The first byte identifies the grant, as numbered_grants gives each its own number. An empty
    // grant is noted as 0, which avoids reading a byte that is not there.
    return noted(fmt::format("grant {}", grant.empty() ? 0 : grant[0]));
  }
  std::expected<void, std::string> client_grants_deposit(
      const GrantHost&, std::span<const codec::Bytes> grants) override {
    std::size_t bytes = 0;
    for (const codec::Bytes& grant : grants) bytes += grant.size();
    return noted(fmt::format("batch {} {}", grants.size(), bytes));
  }

 private:
  std::expected<void, std::string> noted(std::string call) {
    // Noted before the refusal is decided, so the refused call is in the list too: with refuse_at
    // 2, three single grants leave "grant 1" and "grant 2".
    calls.push_back(std::move(call));
    if (calls.size() == refuse_at) return std::unexpected("grant deposit: the host answered 500");
    return {};
  }
};

// Makes grants whose bytes all hold their position, counted from 1. The number is cut to one byte,
// so the 256th grant holds 0 and the count starts over; the long lists are used only with batches,
// where counts and sizes are noted but contents are not.
std::vector<GrantToDeposit> numbered_grants(std::size_t count, std::size_t size = 1) {
  std::vector<GrantToDeposit> grants;
  for (std::size_t i = 0; i < count; ++i) {
    grants.push_back({codec::PublicKey{}, codec::Bytes(size, static_cast<std::uint8_t>(i + 1))});
  }
  return grants;
}

// Runs deposit_grants over a table of hosts and grant lists, comparing the exact calls made. The
// three hosts separate the two conditions for batching: one has only the flag, one only the
// signer, and one both.
TEST(DepositGrants, EachHostTakesTheGrantsItsOwnWay) {
  const auto signer =
      std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
  const GrantHost relay{"https://relay.example", nullptr, true};
  const GrantHost forge{"https://forge.example/k/o/r", signer, false};
  const GrantHost batching{"https://forge.example/k/o/r", signer, true};
  // Half the byte bound each: two fit one call, a third starts the next.
  const std::size_t half = kGrantBatchMaxBytes / 2;
  // refuse_at is the call to refuse, with 0 for none; calls is the full list expected, including a
  // refused call.
  struct Case {
    const char* name;
    GrantHost host;
    std::vector<GrantToDeposit> grants;
    std::size_t refuse_at;
    std::vector<std::string> calls;
    bool fails;
  };
  // In the byte-bound case two halves make exactly 8,388,608 bytes, which still fits, and the
  // third half opens a new call. In the oversized case the large grant pushes out the one-byte
  // grant before it, then is itself pushed out by the one after, giving three calls in the
  // original order.
  const std::vector<Case> cases = {
      // A relay's own word about batching is not read: a relay takes one grant a call.
      {"relay", relay, numbered_grants(3), 0, {"grant 1", "grant 2", "grant 3"}, false},
      {"forge without batching",
       forge,
       numbered_grants(3),
       0,
       {"grant 1", "grant 2", "grant 3"},
       false},
      {"forge with batching", batching, numbered_grants(3), 0, {"batch 3 3"}, false},
      {"batch count bound",
       batching,
       numbered_grants(kGrantBatchMaxGrants + 1),
       0,
       {"batch 1024 1024", "batch 1 1"},
       false},
      {"batch byte bound",
       batching,
       numbered_grants(3, half),
       0,
       {fmt::format("batch 2 {}", 2 * half), fmt::format("batch 1 {}", half)},
       false},
      {"a grant over the byte bound goes alone",
       batching,
       {{codec::PublicKey{}, {1}},
        {codec::PublicKey{}, codec::Bytes(kGrantBatchMaxBytes + 1, 2)},
        {codec::PublicKey{}, {3}}},
       0,
       {"batch 1 1", fmt::format("batch 1 {}", kGrantBatchMaxBytes + 1), "batch 1 1"},
       false},
      {"no grants", batching, {}, 0, {}, false},
      // The first went, the second was refused, the third was never sent.
      {"relay, second of three fails", relay, numbered_grants(3), 2, {"grant 1", "grant 2"}, true},
      {"forge, second of three fails", forge, numbered_grants(3), 2, {"grant 1", "grant 2"}, true},
      {"first batch fails",
       batching,
       numbered_grants(kGrantBatchMaxGrants + 1),
       1,
       {"batch 1024 1024"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, since the noted calls also serve as the counter that refuse_at
    // is compared with.
    CountingClient client;
    client.refuse_at = c.refuse_at;
    auto delivered = deposit_grants(client, c.host, c.grants);
    EXPECT_EQ(client.calls, c.calls);
    // Has to stop the test on a mismatch, because reading error() below is valid only when the
    // delivery failed.
    ASSERT_EQ(delivered.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(delivered.error(), "grant deposit: the host answered 500");
    }
  }
}

// A forge learns its batching from `/info`; a relay that claims it is still a relay.
TEST(GrantHostFor, ABatchingForgeIsSignedAndBatched) {
  const auto signer =
      std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
  struct Case {
    bool forge;
    bool grant_batch;
    bool signed_host;
    bool batching;
  };
  // The expected values show that batching needs both flags: a relay claiming it ends unsigned and
  // unbatched, a forge without it is signed only, and a forge with it gets both.
  for (const Case& c : {Case{false, true, false, false}, Case{true, false, true, false},
                        Case{true, true, true, true}}) {
    CountingClient client;
    client.info.forge = c.forge;
    client.info.grant_batch = c.grant_batch;
    const GrantHost host = grant_host_for(client, "http://h/k/o/r", signer);
    EXPECT_EQ(host.is_forge(), c.signed_host);
    EXPECT_EQ(host.grant_batch, c.batching);
  }
}

// The batch body a forge receives: the signer's envelope over every grant, in order.
TEST(SyncGrantClient, ABatchIsOneSignedDepositCall) {
  const auto signer =
      std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
  test::LoopbackServer server([](int fd, const test::RecordedRequest&, int) {
    test::send_all(fd, test::http_answer(200, "deposited 2"));
  });
  // Grants of different lengths and contents, so that a lost boundary or a swapped order would
  // show in the decoded list.
  const std::vector<codec::Bytes> grants = {{1, 2}, {3}};
  ASSERT_TRUE(sync_grant_client()
                  .client_grants_deposit(GrantHost{server.url("/k/o/r"), signer, true}, grants)
                  .has_value());
  const auto requests = server.requests();
  // Two grants but a single request: the client sends the whole span in one call. Splitting by
  // size is the work of deposit_grants, which this test bypasses.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/k/o/r/grants/deposit");
  auto opened = codec::open_envelope(codec::as_bytes(requests[0].body), {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->signer, signer->public_key);
  // The envelope's payload is itself an encoded list, so it is decoded once more before it can be
  // compared with the grants sent.
  auto decoded = codec::decode_grant_deposit(opened->payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, grants);
}

}  // namespace
}  // namespace varn::work
