/*
 * Checks zstd at three levels: the header parsing and coders alone, a running relay spoken to by a
 * raw HTTP client, and the client code against scripted loopback servers. Two helpers pack and
 * unpack text with the same encoder and decoder the program uses, and the later tests build their
 * bodies and read their results through them. The relay tests share a fixture that starts a relay
 * in a temporary directory and stores one push before the test body runs. The client tests instead
 * script each answer byte for byte, which lets them send damaged bodies and record exactly what
 * the client sent.
 */
#include "varn-net/wire_zstd.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/thread_relay.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/client_pipeline.hpp"
#include "varn-net/loopback_server_test_util.hpp"
#include "varn-net/relay_server.hpp"
#include "varn-net/relay_store_testing.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {
namespace {

using namespace std::chrono_literals;

std::string zstd_text(std::string_view text, int window_log = kRequestZstdWindowLog) {
  std::string out;
  // No size is pledged, so the encoder cannot shrink the window to fit the text. The window tests
  // depend on this: the frame asks for the window given here even when the text is short.
  ZstdEncoder encoder(window_log, 3, std::nullopt);
  const ZstdSink keep = [&](codec::ByteView piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  EXPECT_TRUE(encoder.write(codec::as_bytes(text), keep) && encoder.finish(keep));
  return out;
}

// The decoded text, or the decoder's refusal prefixed "refused: ", or "cut" for a stream that
// stops inside a frame.
std::string unzstd_text(std::string_view packed, int window_log_max = kAnswerZstdWindowLog) {
  ZstdDecoder decoder(window_log_max);
  std::string out;
  auto fed = decoder.feed(codec::as_bytes(packed), [&](codec::ByteView piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  // The refusal has to be looked at first: a decoder that fails on its first bytes still reports
  // being at a frame's end, its starting state.
  if (!fed) return "refused: " + fed.error();
  if (!decoder.at_frame_end()) return "cut";
  return out;
}

TEST(WireZstd, AcceptEncodingNamesZstdOnlyWithAWeight) {
  // The cases cover blanks around both the coding and its parameters, a q that cannot be read,
  // which counts as zero, and names that merely contain "zstd", which must not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zstd", true},          {"ZSTD", true},
      {"gzip, ZsTd", true},    {" br ,zstd ; q=0.5", true},
      {"zstd;q=1.000", true},  {"zstd;q=0", false},
      {"zstd;q=0.000", false}, {"zstd;q=abc", false},
      {"identity", false},     {"*", false},
      {"zstdx, xzstd", false}, {"", false},
  };
  for (const auto& [value, accepted] : cases)
    EXPECT_EQ(accepts_zstd(value), accepted) << "\"" << value << "\"";
  EXPECT_EQ(content_coding(" ZStd "), "zstd");
}

TEST(WireZstd, DecodingRefusesAWiderWindowAndSeesACutStream) {
  // With "tail" the text is 1,048,580 bytes, four more than eight output pieces of 128 KiB, so
  // decoding it needs at least nine calls of the sink.
  const std::string text(1 << 20, 'a');
  const std::string packed = zstd_text(text + "tail", 20);
  EXPECT_EQ(unzstd_text(packed), text + "tail");
  // A frame whose window the decoder was not told to hold is refused, not allocated.
  EXPECT_TRUE(unzstd_text(packed, 19).starts_with("refused: ")) << unzstd_text(packed, 19);
  // Losing the last three bytes is no decoding error. The decoder just waits for more input, so
  // only `at_frame_end` shows the cut.
  EXPECT_EQ(unzstd_text(packed.substr(0, packed.size() - 3)), "cut");
  EXPECT_TRUE(unzstd_text("not zstd at all").starts_with("refused: "));
}

// A relay holding two versions by one author, and a raw client of it.
struct ZstdRelay {
  // Members are destroyed in reverse order, so the client goes first, then the relay, and the
  // directory the relay works in goes last.
  core::testing::TempDir tmp;
  codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  // Both are optional because they are built in the constructor's body: the relay once the push is
  // ready, the client once the relay's port is known.
  std::optional<test::ThreadRelay> relay;
  std::optional<httplib::Client> client;
  std::string push;

  ZstdRelay() {
    std::vector<testing::SignedChange> changes;
    changes.push_back(testing::signed_change(author, "first", {}));
    changes.push_back(testing::signed_change(author, "second", {changes[0].id()}, "b.txt"));
    // Kept as a member so that tests can send the same bytes again and compare the relay's report
    // with their size.
    push = test::signed_body(author, testing::encoded(testing::sync_bundle(changes)));
    relay.emplace(tmp.path() / "relay");
    client.emplace("127.0.0.1", relay->port());
    test::patient(*client);
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed push is recorded
    // here and the test goes on.
    EXPECT_EQ(client->Post("/stow", push, "application/octet-stream")->status, 200);
  }
};

TEST(WireZstd, TheRelayCompressesAnAnswerOnlyForAnAskerThatNamesZstd) {
  ZstdRelay r;
  const std::string have_none;
  // The baseline: each case below must give exactly these bytes, directly or after decoding.
  auto plain = r.client->Post("/negotiate", have_none, "application/octet-stream");
  ASSERT_EQ(plain->status, 200);
  ASSERT_TRUE(codec::decode_bundle(codec::as_bytes(plain->body)));
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  struct Case {
    std::string accept;
    bool zstd;
  };
  const std::vector<Case> cases = {
      {"zstd", true},      {"ZsTd", true},      {"gzip, zstd;q=0.5", true},
      {"zstd;q=0", false}, {"identity", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    auto answer = r.client->Post("/negotiate", {{"Accept-Encoding", c.accept}}, have_none,
                                 "application/octet-stream");
    ASSERT_EQ(answer->status, 200);
    // Checked before the branch because the relay announces zstd even to an asker that refused it
    // for this answer.
    EXPECT_EQ(answer->get_header_value("Accept-Encoding"), "zstd");
    if (c.zstd) {
      EXPECT_EQ(answer->get_header_value("Content-Encoding"), "zstd");
      EXPECT_EQ(unzstd_text(answer->body), plain->body);
      EXPECT_LT(answer->body.size(), plain->body.size());
    } else {
      EXPECT_FALSE(answer->has_header("Content-Encoding"));
      EXPECT_EQ(answer->body, plain->body);
    }
  }
  // Every answer announces what the relay reads, /info's included, and JSON goes as it is.
  auto info = r.client->Get("/info", {{"Accept-Encoding", "zstd"}});
  EXPECT_EQ(info->get_header_value("Accept-Encoding"), "zstd");
  EXPECT_FALSE(info->has_header("Content-Encoding"));
  EXPECT_TRUE(info->body.starts_with("{"));
}

TEST(WireZstd, TheRelayReadsAZstdBodyAndRefusesWhatItCannotRead) {
  ZstdRelay r;
  // These are the bytes the fixture already stored, so this also shows that a repeated push is
  // answered with 200.
  const std::string packed_push = zstd_text(r.push);
  auto stowed = r.client->Post("/stow", {{"Content-Encoding", "zstd"}}, packed_push,
                               "application/octet-stream");
  ASSERT_EQ(stowed->status, 200);
  // The report counts the body as read, decoded.
  EXPECT_EQ(stowed->body, "{\"bytes_received\":" + std::to_string(r.push.size()) + "}");

  // A small body that decodes past the body limit is refused as a large one is.
  const std::string bomb = zstd_text(std::string(kRelayBodyLimit + 1, '\0'));
  // Shows that the packed body is far below the limit, so the 413 can only come from its decoded
  // size.
  ASSERT_LT(bomb.size(), 1u << 20);
  struct Case {
    std::string coding;
    std::string body;
    int status;
    std::string text;
  };
  // The upper-case label must reach the decoder and fail there with 400, which shows that labels
  // are compared without case. The gzip case sends a body the relay would otherwise accept, so its
  // 415 comes from the label alone.
  const std::vector<Case> cases = {
      {"zstd", bomb, 413, std::string(kBodyLimitText)},
      {"zstd", packed_push.substr(0, packed_push.size() / 2), 400,
       "http: the request body is labelled zstd and does not decode: it ends inside a frame"},
      {"ZSTD", "not zstd", 400,
       "http: the request body is labelled zstd and does not decode: Unknown frame descriptor"},
      {"gzip", r.push, 415,
       "http: this relay reads a request body sent as it is or as zstd, not as \"gzip\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding + " " + std::to_string(c.status));
    // A new connection for each case, so no result depends on the state in which an earlier
    // refusal left the connection.
    httplib::Client fresh("127.0.0.1", r.relay->port());
    test::patient(fresh);
    auto answer =
        fresh.Post("/stow", {{"Content-Encoding", c.coding}}, c.body, "application/octet-stream");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.text);
  }
  // A plain body still reads as it always has.
  EXPECT_EQ(r.client->Post("/stow", r.push, "application/octet-stream")->status, 200);
}

// The stream a killed relay leaves, cut anywhere, is refused whole by the bundle decoder.
TEST(WireZstd, ABundleCutShortIsRefusedWherever) {
  ZstdRelay r;
  auto whole = r.client->Post("/negotiate", std::string(), "application/octet-stream");
  // The whole body must decode first; otherwise the refusals below would prove nothing about the
  // cut.
  ASSERT_TRUE(codec::decode_bundle(codec::as_bytes(whole->body)));
  // `cut` stays below the full size, so each prefix lacks at least one byte. Steps of 7 sample the
  // offsets (1, 8, 15 and so on) instead of trying each one.
  for (std::size_t cut = 1; cut < whole->body.size(); cut += 7) {
    EXPECT_FALSE(
        codec::decode_bundle(codec::as_bytes(std::string_view(whole->body).substr(0, cut))))
        << cut;
  }
}

RouteCall zstd_call_to(const test::LoopbackServer& server, Route route,
                       HostKind kind = HostKind::kRelay) {
  RouteCall call = route_request(kind, server.url(), route);
  // Bounds the exchange, so a client that gets no answer fails the test soon instead of hanging
  // it.
  call.timeout = 2s;
  return call;
}

bool head_has(const test::RecordedRequest& request, std::string_view line) {
  // The line break is part of the search, so the value has to end there: "Accept-Encoding: zstd,
  // gzip" would not match "Accept-Encoding: zstd". Letter case must match as well.
  return request.head.find(std::string(line) + "\r\n") != std::string::npos;
}

TEST(WireZstdClient, AskingAndSendingFollowWhatTheHostSaid) {
  // 4096 bytes is above the 1024-byte threshold for compressing a request, and "small" is below
  // it.
  const std::string big(4096, 'q');
  // The first answer announces zstd; later bodies above the threshold go compressed.
  test::LoopbackServer announcing([](int fd, const test::RecordedRequest&, int) {
    test::send_all(fd, test::http_answer(200, "", "Accept-Encoding: zstd\r\n"));
  });
  const RouteCall wants = zstd_call_to(announcing, Route::kWants);
  ASSERT_TRUE(send_route_request(wants, codec::bytes_of_text(big), AnswerKind::kList));
  ASSERT_TRUE(send_route_request(wants, codec::bytes_of_text(big), AnswerKind::kList));
  ASSERT_TRUE(send_route_request(wants, codec::bytes_of_text("small"), AnswerKind::kList));
  const std::vector<test::RecordedRequest> seen = announcing.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The first request already asks for zstd answers, but its body goes plain because the host has
  // announced nothing yet.
  EXPECT_TRUE(head_has(seen[0], "Accept-Encoding: zstd"));
  EXPECT_FALSE(head_has(seen[0], "Content-Encoding: zstd"));
  EXPECT_EQ(seen[0].body, big);
  EXPECT_TRUE(head_has(seen[1], "Content-Encoding: zstd"));
  EXPECT_EQ(unzstd_text(seen[1].body), big);
  // The host is known to read zstd by now, so only the body's size keeps this one plain.
  EXPECT_FALSE(head_has(seen[2], "Content-Encoding: zstd"));
  EXPECT_EQ(seen[2].body, "small");

  // A host that never announced gets identity bodies; a forge is not asked for zstd at all.
  test::LoopbackServer silent([](int fd, const test::RecordedRequest&, int) {
    test::send_all(fd, test::http_answer(200, ""));
  });
  ASSERT_TRUE(send_route_request(zstd_call_to(silent, Route::kWants), codec::bytes_of_text(big),
                                 AnswerKind::kList));
  ASSERT_TRUE(send_route_request(zstd_call_to(silent, Route::kWants), codec::bytes_of_text(big),
                                 AnswerKind::kList));
  ASSERT_TRUE(send_route_request(zstd_call_to(silent, Route::kRef, HostKind::kForge),
                                 codec::bytes_of_text(big), AnswerKind::kJson));
  const std::vector<test::RecordedRequest> plain = silent.requests();
  ASSERT_EQ(plain.size(), 3u);
  // The second request is the telling one: by then the client has had an answer from this host,
  // and that answer announced nothing.
  EXPECT_EQ(plain[1].body, big);
  EXPECT_FALSE(head_has(plain[1], "Content-Encoding: zstd"));
  EXPECT_FALSE(head_has(plain[2], "Accept-Encoding: zstd"));
}

TEST(WireZstdClient, AZstdAnswerIsDecodedWithinItsCapOrRefused) {
  const std::string text(3 << 20, 'z');
  // Packed with the widest window a client accepts, so the case without a failure also shows that
  // the client's decoder takes that limit itself.
  const std::string packed = zstd_text(text, kAnswerZstdWindowLog);
  struct Case {
    std::string body;
    std::uint64_t cap;
    std::string failure;  // "" for a body read whole
  };
  // The cap counts decoded bytes: 3 MiB of one letter packs far below 1 MiB, yet must fail a cap
  // of 1,048,576. The last text stops at the colon, so the decoder's own wording is left open.
  const std::vector<Case> cases = {
      {packed, answer_cap(AnswerKind::kBundle), ""},
      // Small on the wire, past the cap once decoded.
      {packed, 1 << 20, "the answer passed 1048576 bytes, the most this build reads for /fetch"},
      {packed.substr(0, packed.size() - 2), answer_cap(AnswerKind::kBundle),
       "the answer's zstd body ends inside a frame"},
      {"garbage", answer_cap(AnswerKind::kBundle), "the answer's zstd body does not decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    test::LoopbackServer server([&c](int fd, const test::RecordedRequest&, int) {
      test::send_all(fd, test::http_answer(200, c.body, "Content-Encoding: zstd\r\n"));
    });
    const RouteCall call = zstd_call_to(server, Route::kFetch);
    auto sent = send_route_request(call, codec::bytes_of_text("f"), AnswerKind::kBundle,
                                   std::nullopt, 0, c.cap);
    // Sending succeeds in every case, damaged bodies included; the cap and the decoding show their
    // failures only when the answer is read.
    ASSERT_TRUE(sent);
    auto body = read_route_answer(*sent, call);
    if (c.failure.empty()) {
      ASSERT_TRUE(body) << net_error_display(body.error());
      EXPECT_EQ(codec::as_text(body->view()), text);
    } else {
      ASSERT_FALSE(body);
      const std::string shown = net_error_display(body.error());
      EXPECT_NE(shown.find(c.failure), std::string::npos) << shown;
      // The failure names the host it came from.
      EXPECT_NE(shown.find(server.url()), std::string::npos) << shown;
    }
  }
}

// A relay killed while it writes a streamed answer leaves the chunks unfinished: the client says
// the answer was cut short and hands nothing on.
TEST(WireZstdClient, AStreamedAnswerCutMidwayIsACutShortFailure) {
  test::LoopbackServer server([](int fd, const test::RecordedRequest&, int) {
    test::send_all(
        fd, "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(100, 'b'));
  });
  const RouteCall call = zstd_call_to(server, Route::kFetch);
  auto sent = send_route_request(call, codec::bytes_of_text("f"), AnswerKind::kBundle);
  // The answer's head arrives whole, so the call itself succeeds and the cut appears only while
  // the body is read.
  ASSERT_TRUE(sent);
  auto body = read_route_answer(*sent, call);
  ASSERT_FALSE(body);
  EXPECT_NE(net_error_display(body.error()).find("the response ended early"), std::string::npos)
      << net_error_display(body.error());
}

}  // namespace
}  // namespace varn::net
