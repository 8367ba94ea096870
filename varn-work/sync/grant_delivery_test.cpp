#include "varn-work/sync/grant_delivery.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/signed_envelope.hpp"
#include "varn-net/loopback_server_test_util.hpp"

namespace varn::work {
namespace {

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
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, "/repo/grant");
    const std::string& body = requests[i].body;
    if (!cases[i].host.is_forge()) {
      EXPECT_EQ(body, delivered_text(recipient) + delivered_text(grant));
      continue;
    }
    auto opened = codec::open_envelope(codec::as_bytes(body), {});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->signer, signer->public_key);
    EXPECT_EQ(delivered_text(opened->payload), delivered_text(grant));
  }
}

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

// Takes every grant but the one whose call is numbered `refuse_at` (from 1).
class CountingClient final : public GrantClient {
 public:
  std::size_t refuse_at = 0;
  std::vector<codec::Bytes> sent;
  std::expected<RelayInfo, std::string> client_info(std::string_view) override {
    return RelayInfo{};
  }
  std::expected<RelayInfo, std::string> client_info_within(std::string_view,
                                                           std::uint32_t) override {
    return RelayInfo{};
  }
  std::expected<void, std::string> client_grant(const GrantHost&, const codec::PublicKey&,
                                                codec::ByteView grant) override {
    sent.emplace_back(grant.begin(), grant.end());
    if (sent.size() == refuse_at) return std::unexpected("grant deposit: the host answered 500");
    return {};
  }
};

TEST(DepositGrants, OneCallPerGrantAndTheFirstFailureEndsTheBatch) {
  const std::vector<GrantToDeposit> grants = {
      {codec::PublicKey{}, {1}}, {codec::PublicKey{}, {2}}, {codec::PublicKey{}, {3}}};
  const GrantHost host{"https://relay.example", nullptr};

  CountingClient all;
  ASSERT_TRUE(deposit_grants(all, host, grants).has_value());
  EXPECT_EQ(all.sent, (std::vector<codec::Bytes>{{1}, {2}, {3}}));

  CountingClient second_fails;
  second_fails.refuse_at = 2;
  auto failed = deposit_grants(second_fails, host, grants);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "grant deposit: the host answered 500");
  // The first went, the second was refused, the third was never sent.
  EXPECT_EQ(second_fails.sent, (std::vector<codec::Bytes>{{1}, {2}}));
}

}  // namespace
}  // namespace varn::work
