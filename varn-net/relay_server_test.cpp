#include "varn-net/relay_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_relay.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/relay_store_testing.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {
namespace {

using core::testing::TempDir;
using test::patient;
using test::signed_body;
using test::text_of;
using test::ThreadRelay;

TEST(ServeBanner, TheTypedDirectoryAndAddressAreShownCaged) {
  const std::string banner = serve_banner(
      "a\x1b[31mb\x07"
      "c\nd",
      "127.0.0.1:0\x1b]0;x\x07", Allowlists{});
  EXPECT_TRUE(
      banner.starts_with("starting open varn relay (dir = a\u241b[31mb\u2407c\u240ad, addr = "
                         "127.0.0.1:0\u241b]0;x\u2407) — "))
      << banner;
}

TEST(RelayServer, StowedHistoryIsServedBackAndSurvivesARestart) {
  TempDir tmp;
  const codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  std::vector<testing::SignedChange> changes;
  changes.push_back(testing::signed_change(author, "first", {}));
  changes.push_back(testing::signed_change(author, "second", {changes[0].id()}, "b.txt"));
  const std::string push = signed_body(author, testing::encoded(testing::sync_bundle(changes)));
  const std::string heads = text_of(encode_address_list(std::vector{changes[1].id()}));
  {
    ThreadRelay relay(tmp.path() / "relay");
    httplib::Client client("127.0.0.1", relay.port());
    patient(client);
    auto stowed = client.Post("/stow", push, "application/octet-stream");
    ASSERT_TRUE(stowed);
    EXPECT_EQ(stowed->status, 200);
    EXPECT_EQ(stowed->body, "{\"bytes_received\":" + std::to_string(push.size()) + "}");
    EXPECT_EQ(client.Post("/haves", "", "application/octet-stream")->body, heads);
    // An empty reader is offered both objects, in address order, and fetches them.
    std::vector<codec::Oid> objects{changes[0].address, changes[1].address};
    std::sort(objects.begin(), objects.end());
    auto offered = client.Post("/offer", text_of(encode_address_list({})), "x/y");
    EXPECT_EQ(offered->body, text_of(encode_address_list(objects)));
    auto fetched = client.Post("/fetch", text_of(*encode_fetch_request({}, objects, 0)), "x/y");
    ASSERT_EQ(fetched->status, 200);
    auto bundle = codec::decode_bundle(codec::as_bytes(fetched->body));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->body.changes.size(), 2u);
    EXPECT_EQ(bundle->body.objects.size(), 2u);
    // The reader holding the first version is sent the second alone.
    auto beyond = client.Post(
        "/negotiate", text_of(codec::Bytes(changes[0].id().begin(), changes[0].id().end())), "x/y");
    auto rest = codec::decode_bundle(codec::as_bytes(beyond->body));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->body.changes.size(), 1u);
    EXPECT_EQ(rest->body.changes[0].version_id, changes[1].id());
    EXPECT_TRUE(relay.stop());
  }
  ThreadRelay again(tmp.path() / "relay");
  httplib::Client client("127.0.0.1", again.port());
  patient(client);
  EXPECT_EQ(client.Post("/haves", "", "application/octet-stream")->body, heads);
  // The same push again changes nothing.
  EXPECT_EQ(client.Post("/stow", push, "application/octet-stream")->status, 200);
  EXPECT_EQ(client.Post("/haves", "", "application/octet-stream")->body, heads);
}

TEST(RelayServer, StoppingLetsARequestInFlightFinish) {
  TempDir tmp;
  ThreadRelay relay(tmp.path() / "relay");
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(relay.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // A first request answered on the connection shows a worker serves it; the second is then
  // under way when the stop comes.
  const std::string info = "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(sock, info.data(), info.size()), static_cast<ssize_t>(info.size()));
  std::string answer;
  char buffer[4096];
  while (answer.find("\"standing_supersede\":false}") == std::string::npos) {
    const ssize_t n = read(sock, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    answer.append(buffer, n);
  }
  answer.clear();
  const std::string head =
      "POST /negotiate HTTP/1.1\r\nHost: x\r\nContent-Length: 32\r\nConnection: close\r\n\r\n";
  const std::string half(16, '\0');
  ASSERT_EQ(write(sock, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(write(sock, half.data(), half.size()), 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  relay.signal_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(write(sock, half.data(), half.size()), 16);
  for (ssize_t n; (n = read(sock, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(sock);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(relay.join());
  // Stopped: nothing listens any more.
  httplib::Client late("127.0.0.1", relay.port());
  EXPECT_FALSE(late.Get("/info"));
}

TEST(RelayServer, AStopRightAfterTheStartIsNotLost) {
  TempDir tmp;
  // The stop can come before the relay has begun accepting; it must still end the relay.
  for (int round = 0; round < 20; ++round) {
    ThreadRelay relay(tmp.path() / "relay");
    EXPECT_TRUE(relay.stop());
  }
}

// The capacity of the accept queue of this process's socket listening on the port, or -1.
int listen_queue_capacity(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in at{};
    socklen_t at_size = sizeof at;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &at_size) != 0 ||
        at.sin_family != AF_INET || ntohs(at.sin_port) != port)
      continue;
    // On a listening socket the kernel reports the queue's capacity in this field.
    tcp_info info{};
    socklen_t info_size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) != 0) return -1;
    return static_cast<int>(info.tcpi_sacked);
  }
  return -1;
}

TEST(RelayServer, TheListenQueueHoldsAsManyClientsAsTheRelayServes) {
  TempDir tmp;
  ThreadRelay relay(tmp.path() / "relay");
  // A burst of clients connecting at once waits to be accepted rather than being dropped.
  EXPECT_GE(listen_queue_capacity(relay.port()), static_cast<int>(kRelayWorkers));
}

// Sends the bytes on a fresh connection and reads the answer's head, waiting at most ten seconds.
std::string answer_head(int port, const std::string& request) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      write(sock, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(sock, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, n);
    }
  }
  close(sock);
  return answer.substr(0, answer.find("\r\n\r\n"));
}

// A body no route's reader takes would be read whole by the library, a chunked one without any
// limit, before its 404 or 405: the answer comes while the body is still on its way.
TEST(RelayServer, ABodyNoRouteTakesIsAnsweredBeforeItIsRead) {
  TempDir tmp;
  ThreadRelay relay(tmp.path() / "relay");
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n4000000\r\n" + std::string(100, 'x');
  const std::string sized = "Content-Length: 1000000000\r\n\r\n" + std::string(100, 'x');
  struct Case {
    std::string request;
    std::string status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"PUT /stow HTTP/1.1\r\nHost: x\r\n" + chunked, "HTTP/1.1 405 ", "Allow: POST"},
      {"DELETE /info HTTP/1.1\r\nHost: x\r\n" + sized, "HTTP/1.1 405 ", "Allow: GET"},
      {"POST /grants/deposit HTTP/1.1\r\nHost: x\r\n" + chunked, "HTTP/1.1 404 ", ""},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\n" + sized, "HTTP/1.1 404 ", ""},
      // /info reads no body, so it answers before one arrives.
      {"GET /info HTTP/1.1\r\nHost: x\r\n" + sized, "HTTP/1.1 200 ", ""},
      // A length the relay and a proxy before it could read differently is no framing at all.
      {"POST /haves HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"POST /haves HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc",
       "HTTP/1.1 400 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const std::string head = answer_head(relay.port(), c.request);
    EXPECT_TRUE(head.starts_with(c.status)) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    if (!c.allow.empty()) {
      EXPECT_NE(head.find(c.allow), std::string::npos) << head;
    }
  }
  // The relay still answers.
  httplib::Client client("127.0.0.1", relay.port());
  EXPECT_EQ(client.Get("/info")->status, 200);
}

// The coding's name is case-blind to the library, so the relay reads the chunked body too rather
// than leaving its bytes to be taken for the next request.
TEST(RelayServer, AChunkedBodyIsReadWhateverTheCodingsCase) {
  TempDir tmp;
  ThreadRelay relay(tmp.path() / "relay");
  const std::string head =
      answer_head(relay.port(),
                  "POST /haves HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 ")) << head;
}

TEST(RelayServer, ABindFailureNamesTheAddress) {
  TempDir tmp;
  ThreadRelay first(tmp.path() / "first");
  ServeOptions options;
  options.dir = tmp.path() / "second";
  options.addr = first.address();
  std::promise<void> never;
  auto refused = serve_relay_thread(options, never.get_future());
  ASSERT_FALSE(refused);
  EXPECT_EQ(net_error_display(refused.error()),
            "io: bind " + first.address() + ": Address already in use");
}

TEST(RelayServer, AHostTheResolverCannotFindIsRefusedWithItsReason) {
  TempDir tmp;
  ServeOptions options;
  options.dir = tmp.path() / "relay";
  options.addr = "nosuchhost.invalid:0";
  std::promise<void> never;
  auto refused = serve_relay_thread(options, never.get_future());
  ASSERT_FALSE(refused);
  const std::string text = net_error_display(refused.error());
  EXPECT_TRUE(text.starts_with("io: bind nosuchhost.invalid:0: ")) << text;
  EXPECT_FALSE(text.ends_with("cannot bind")) << text;
}

}  // namespace
}  // namespace varn::net
