// The relay under many clients at once, in the test's own process on 127.0.0.1: pushers stowing
// signed histories batch by batch while readers loop over the read routes; the store served back
// whole, after a restart too, and unchanged by the same pushes again; and the routes that never
// wait for the store answering while its lock is busy and a worker is reading a large body.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_relay.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/relay_server.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using net::decode_address_list;

constexpr int kPushers = 16;
constexpr int kReaders = 16;
constexpr int kBatches = 3;
constexpr int kChangesPerBatch = 2;
// Clients ask for objects in batches of this many.
constexpr std::size_t kFetchBatch = 32;
// Well after any clock a test runs under.
constexpr std::uint64_t kRevealAt = 4'000'000'000;
constexpr std::string_view kBytes = "application/octet-stream";

// One object a history recorded, as it was pushed.
struct PushedObject {
  codec::SealedObject object;
  codec::crypto::ContentKey key;
  // Only content every identity holds carries its key beside it; the relay must hand back
  // exactly those keys and never hold the others.
  bool key_travels = false;
};

// What every history together put on the relay.
struct Pushed {
  std::map<codec::Oid, PushedObject> objects;
  std::set<codec::Oid> versions;
  std::set<codec::Oid> heads;
};

// One author's line of changes, cut into signed `/stow` bodies in push order.
struct History {
  std::vector<std::string> bodies;
};

// Each change records one fresh object under each tier: "internal/", "restricted/" (for a holder
// the relay is not) and "embargoed/" (revealed long after the test).
History make_history(int author_index, std::size_t content_size, Pushed& pushed) {
  const codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  const std::vector<std::pair<std::string, codec::Visibility>> tiers = {
      {"internal", codec::Visibility::internal()},
      {"restricted", codec::Visibility::restricted({"alice"})},
      {"embargoed", codec::Visibility::embargoed(kRevealAt)},
  };
  History history;
  std::vector<codec::Oid> parents;
  for (int batch = 0; batch < kBatches; ++batch) {
    codec::Bundle bundle{codec::SyncBundle{}, {}};
    for (int step = 0; step < kChangesPerBatch; ++step) {
      const int index = batch * kChangesPerBatch + step;
      codec::ChangeNode node;
      node.parents = parents;
      node.message =
          "change " + std::to_string(index) + " by author " + std::to_string(author_index);
      node.authored_at = 1'700'000'000 + static_cast<std::uint64_t>(index);
      codec::ManifestMap entries;
      for (const auto& [tier, visibility] : tiers) {
        std::string content = tier + " " + node.message + "\n";
        content.resize(std::max(content.size(), content_size), '.');
        auto sealed = codec::seal_object(codec::as_bytes(content), visibility);
        EXPECT_TRUE(sealed);
        const bool travels = visibility.is_internal();
        entries.emplace(tier + "/" + std::to_string(index) + ".txt",
                        codec::ManifestEntry{sealed->address, visibility});
        bundle.body.objects.emplace(sealed->address, sealed->object);
        if (travels) bundle.body.keys.emplace(sealed->address, sealed->key);
        pushed.objects.emplace(sealed->address, PushedObject{sealed->object, sealed->key, travels});
      }
      node.manifest = codec::manifest_from_entries(std::move(entries));
      EXPECT_TRUE(codec::sign_change_node(node, author));
      parents = {node.version_id};
      pushed.versions.insert(node.version_id);
      bundle.body.changes.push_back(std::move(node));
    }
    auto bytes = codec::encode_bundle(bundle);
    EXPECT_TRUE(bytes);
    history.bodies.push_back(signed_body(author, *bytes));
  }
  pushed.heads.insert(parents.front());
  return history;
}

// An object as it comes back: a restricted object's holder names never leave a store, so what
// must match is the sealed bytes and the tier.
bool served_as_pushed(const codec::SealedObject& got, const codec::SealedObject& sent) {
  return got.ciphertext == sent.ciphertext && got.nonce == sent.nonce &&
         got.compressed == sent.compressed && got.visibility.tier() == sent.visibility.tier() &&
         got.visibility.reveal_at() == sent.visibility.reveal_at();
}

std::vector<History> make_histories(int count, std::size_t content_size, Pushed& pushed) {
  std::vector<History> histories;
  for (int i = 0; i < count; ++i) histories.push_back(make_history(i, content_size, pushed));
  return histories;
}

// Every answer a test did not expect, as "route status body", shared by its client threads.
class Unexpected {
 public:
  void note(std::string_view route, const httplib::Result& result) {
    const std::lock_guard guard(mutex_);
    if (!result) {
      seen_.push_back(std::string(route) + " no answer: " + httplib::to_string(result.error()));
    } else {
      seen_.push_back(std::string(route) + " " + std::to_string(result->status) + " " +
                      result->body.substr(0, 200));
    }
  }
  void note(std::string text) {
    const std::lock_guard guard(mutex_);
    seen_.push_back(std::move(text));
  }
  std::vector<std::string> seen() const {
    const std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Pushes every history's batches in order, one client per history, all at once.
void push_all(int port, const std::vector<History>& histories, Unexpected& unexpected) {
  std::vector<std::thread> pushers;
  for (const History& history : histories) {
    pushers.emplace_back([&, port] {
      httplib::Client client("127.0.0.1", port);
      patient(client);
      client.set_keep_alive(true);
      for (const std::string& body : history.bodies) {
        auto stowed = client.Post("/stow", body, std::string(kBytes));
        if (!stowed || stowed->status != 200 ||
            stowed->body != "{\"bytes_received\":" + std::to_string(body.size()) + "}") {
          unexpected.note("/stow", stowed);
        }
      }
    });
  }
  for (std::thread& pusher : pushers) pusher.join();
}

std::vector<codec::Oid> decoded_list(const std::string& body) {
  return decode_address_list(codec::as_bytes(body)).value_or(std::vector<codec::Oid>{});
}

// One reader's round over the read routes. Whatever it is offered mid-push it can fetch, and each
// object fetched is the one pushed under that address.
void read_round(httplib::Client& client, const Pushed& pushed, Unexpected& unexpected) {
  auto info = client.Get("/info");
  if (!info || info->status != 200) unexpected.note("/info", info);
  auto haves = client.Post("/haves", "", std::string(kBytes));
  if (!haves || haves->status != 200 || !decode_address_list(codec::as_bytes(haves->body)))
    unexpected.note("/haves", haves);
  auto offered = client.Post("/offer", text_of(net::encode_address_list({})), std::string(kBytes));
  if (!offered || offered->status != 200) {
    unexpected.note("/offer", offered);
    return;
  }
  std::vector<codec::Oid> wanted = decoded_list(offered->body);
  if (wanted.size() > kFetchBatch) wanted.erase(wanted.begin(), wanted.end() - kFetchBatch);
  auto fetched = client.Post("/fetch", text_of(*net::encode_fetch_request({}, wanted, 0)),
                             std::string(kBytes));
  if (!fetched || fetched->status != 200) {
    unexpected.note("/fetch", fetched);
    return;
  }
  auto bundle = codec::decode_bundle(codec::as_bytes(fetched->body));
  if (!bundle) {
    unexpected.note("/fetch answered no bundle");
    return;
  }
  for (const codec::Oid& address : wanted) {
    auto got = bundle->body.objects.find(address);
    auto sent = pushed.objects.find(address);
    if (got == bundle->body.objects.end() || sent == pushed.objects.end() ||
        !served_as_pushed(got->second, sent->second.object)) {
      unexpected.note("/fetch lacks or alters offered object " + codec::hex_encode(address));
    }
  }
}

// The relay holds what was pushed: its heads, every object offered to an empty reader and
// served back in batches, each internal object with its key and no other object's key, and
// every version.
void expect_serves(int port, const Pushed& pushed) {
  httplib::Client client("127.0.0.1", port);
  patient(client);
  client.set_keep_alive(true);
  auto haves = client.Post("/haves", "", std::string(kBytes));
  ASSERT_TRUE(haves);
  ASSERT_EQ(haves->status, 200) << haves->body;
  const std::vector<codec::Oid> heads = decoded_list(haves->body);
  EXPECT_EQ(std::set<codec::Oid>(heads.begin(), heads.end()), pushed.heads);
  EXPECT_EQ(heads.size(), pushed.heads.size());

  auto offered = client.Post("/offer", text_of(net::encode_address_list({})), std::string(kBytes));
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->status, 200) << offered->body;
  const std::vector<codec::Oid> addresses = decoded_list(offered->body);
  std::vector<codec::Oid> all;
  for (const auto& [address, object] : pushed.objects) all.push_back(address);
  ASSERT_EQ(addresses, all);

  std::set<codec::Oid> served;
  for (std::size_t at = 0; at < addresses.size(); at += kFetchBatch) {
    const std::span<const codec::Oid> wanted =
        std::span(addresses).subspan(at, std::min(kFetchBatch, addresses.size() - at));
    auto fetched = client.Post("/fetch", text_of(*net::encode_fetch_request({}, wanted, 0)),
                               std::string(kBytes));
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->status, 200) << fetched->body;
    auto bundle = codec::decode_bundle(codec::as_bytes(fetched->body));
    ASSERT_TRUE(bundle);
    std::set<codec::Oid> versions;
    for (const codec::ChangeNode& node : bundle->body.changes) versions.insert(node.version_id);
    EXPECT_EQ(versions, pushed.versions);
    ASSERT_EQ(bundle->body.objects.size(), wanted.size());
    for (const codec::Oid& address : wanted) {
      const PushedObject& sent = pushed.objects.at(address);
      auto got = bundle->body.objects.find(address);
      ASSERT_NE(got, bundle->body.objects.end());
      EXPECT_TRUE(served_as_pushed(got->second, sent.object)) << codec::hex_encode(address);
      served.insert(address);
    }
    // A key travels for every internal object the versions name, fetched or not.
    for (const auto& [address, key] : bundle->body.keys) {
      const PushedObject& sent = pushed.objects.at(address);
      EXPECT_TRUE(sent.key_travels) << codec::hex_encode(address);
      EXPECT_EQ(key, sent.key);
    }
    for (const auto& [address, sent] : pushed.objects) {
      if (sent.key_travels) {
        EXPECT_TRUE(bundle->body.keys.contains(address));
      }
    }
  }
  EXPECT_EQ(served.size(), pushed.objects.size());
}

// Every file under the directory with its bytes, but the serve lock.
std::map<std::string, std::string> directory_snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "serve.lock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

TEST(RelayLoad, ConcurrentPushersAndReadersLeaveEveryHistoryServed) {
  core::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "relay";
  Pushed pushed;
  const std::vector<History> histories = make_histories(kPushers, 64, pushed);
  Unexpected unexpected;
  {
    ThreadRelay relay(dir);
    ASSERT_NE(relay.port(), 0);
    std::atomic<bool> pushing{true};
    std::vector<std::thread> readers;
    std::atomic<int> rounds{0};
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, port = relay.port()] {
        httplib::Client client("127.0.0.1", port);
        patient(client);
        client.set_keep_alive(true);
        // At least one round each, however quickly the pushes end.
        do {
          read_round(client, pushed, unexpected);
          ++rounds;
        } while (pushing.load());
      });
    }
    push_all(relay.port(), histories, unexpected);
    pushing.store(false);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(joined(unexpected.seen()), "");
    std::printf("reader rounds during the pushes: %d\n", rounds.load());
    expect_serves(relay.port(), pushed);
    ASSERT_TRUE(relay.stop());
  }

  ThreadRelay again(dir);
  ASSERT_NE(again.port(), 0);
  expect_serves(again.port(), pushed);
  // The same pushes again, all at once: every one accepted, nothing on disk different.
  const std::map<std::string, std::string> before = directory_snapshot(dir);
  push_all(again.port(), histories, unexpected);
  EXPECT_EQ(joined(unexpected.seen()), "");
  expect_serves(again.port(), pushed);
  EXPECT_EQ(directory_snapshot(dir), before);
}

// A connection that sends a `/stow` head declaring the whole body limit and then its body as
// slowly as the test lets it.
class SlowUpload {
 public:
  explicit SlowUpload(int port) {
    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(sock_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    send_all("POST /stow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(net::kRelayBodyLimit) + "\r\nConnection: close\r\n\r\n");
  }
  ~SlowUpload() { close(sock_); }

  bool connected() const { return connected_; }
  bool send_zeros(std::size_t count) {
    sent_ += count;
    return send_all(std::string(count, '\0'));
  }
  std::uint64_t left() const { return net::kRelayBodyLimit - sent_; }
  // The whole answer, once the rest of the body is sent.
  std::string finish() {
    while (left() > 0) {
      if (!send_zeros(std::min<std::uint64_t>(left(), 1 << 20))) return "send failed";
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(sock_, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    return answer;
  }

 private:
  bool send_all(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(sock_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  int sock_ = -1;
  bool connected_ = false;
  std::atomic<std::uint64_t> sent_{0};
};

// Holds the store's writer lock from outside the relay, the way another writer of the directory
// would: a lock file old enough to be judged, whose holder keeps its advisory lock. A relay
// saving a push then waits for it while holding its own store, and judging it makes the side file
// appear, which tells the test that the wait has begun.
class OutsideWriter {
 public:
  explicit OutsideWriter(const fs::path& dir) : dir_(dir) {
    fs::remove(dir_ / "store.lock.guard");
    fd_ = ::open((dir_ / "store.lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) return;
    const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    held_ = ::futimens(fd_, old) == 0;
  }
  ~OutsideWriter() { release(); }

  bool held() const { return held_; }
  // Whether a writer of the store has found the lock and is waiting for it, asked until it has.
  bool wait_for_a_waiter() const {
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(dir_ / "store.lock.guard")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void release() {
    if (fd_ < 0) return;
    fs::remove(dir_ / "store.lock");
    ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path dir_;
  int fd_ = -1;
  bool held_ = false;
};

// A request posted on a thread of its own, answered later.
std::future<httplib::Result> post_later(int port, std::string route, std::string body) {
  return std::async(std::launch::async, [port, route, body] {
    httplib::Client client("127.0.0.1", port);
    patient(client);
    return client.Post(route, body, std::string(kBytes));
  });
}

bool answered(const std::future<httplib::Result>& later) {
  return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(RelayLoad, InfoAndRefusedReadsAnswerWhileTheStoreIsHeldAndABodyTrickles) {
  core::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "relay";
  const codec::IdentityKeypair member = codec::IdentityKeypair::generate();
  net::Allowlists lists;
  lists.push = {member.public_key};
  ThreadRelay relay(dir, lists);
  ASSERT_NE(relay.port(), 0);
  const int port = relay.port();

  // Histories re-signed by the member, the only key that may push here: all but the last batch
  // of the last one stowed now, that batch while the store is held.
  Pushed pushed;
  std::vector<std::string> bodies;
  for (const History& history : make_histories(4, 64, pushed)) {
    for (const std::string& body : history.bodies) {
      auto opened = codec::open_envelope(codec::as_bytes(body), {});
      ASSERT_TRUE(opened);
      bodies.push_back(
          signed_body(member, codec::Bytes(opened->payload.begin(), opened->payload.end())));
    }
  }
  {
    httplib::Client client("127.0.0.1", port);
    patient(client);
    client.set_keep_alive(true);
    for (std::size_t i = 0; i + 1 < bodies.size(); ++i) {
      auto stowed = client.Post("/stow", bodies[i], std::string(kBytes));
      ASSERT_TRUE(stowed);
      ASSERT_EQ(stowed->status, 200) << stowed->body;
    }
  }

  // The last push waits for the outside writer while it holds the relay's store; a whole-store
  // negotiation and a signed read then wait for the store in turn.
  OutsideWriter writer(dir);
  ASSERT_TRUE(writer.held());
  std::future<httplib::Result> stow;
  std::future<httplib::Result> negotiation;
  std::future<httplib::Result> signed_read;
  // However the test ends, the writer lets go before the requests waiting for it are awaited.
  const struct LetGo {
    OutsideWriter& writer;
    ~LetGo() { writer.release(); }
  } let_go{writer};
  stow = post_later(port, "/stow", bodies.back());
  ASSERT_TRUE(writer.wait_for_a_waiter());
  negotiation = post_later(port, "/negotiate", signed_body(member, {}));
  signed_read = post_later(port, "/haves", signed_body(member, {}));

  // A worker reads a body that will not be whole until the probes are done.
  SlowUpload upload(port);
  ASSERT_TRUE(upload.connected());
  std::jthread trickle([&](std::stop_token stop) {
    while (!stop.stop_requested() && upload.left() > (1u << 20)) {
      upload.send_zeros(64 << 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // The relay's description and a read refused at the gate answer meanwhile; a probe that waited
  // for the store would wait for the outside writer, and end in the client's time-out.
  httplib::Client probe("127.0.0.1", port);
  probe.set_keep_alive(true);
  probe.set_read_timeout(std::chrono::seconds(20));
  for (int round = 0; round < 3; ++round) {
    auto info = probe.Get("/info");
    EXPECT_TRUE(info && info->status == 200)
        << (info ? info->body : httplib::to_string(info.error()));
    auto refused = probe.Post("/haves", "", std::string(kBytes));
    EXPECT_TRUE(refused && refused->status == 401 &&
                refused->body.starts_with("this relay authenticates its reads"))
        << (refused ? refused->body : httplib::to_string(refused.error()));
    if (HasFailure()) break;
  }
  // Nothing that needs the store has been answered: it was held all along.
  EXPECT_FALSE(answered(stow));
  EXPECT_FALSE(answered(negotiation));
  EXPECT_FALSE(answered(signed_read));
  EXPECT_GT(upload.left(), 0u);

  writer.release();
  trickle.request_stop();
  trickle.join();
  auto stowed = stow.get();
  ASSERT_TRUE(stowed);
  EXPECT_EQ(stowed->status, 200) << stowed->body;
  // The negotiation came after the push took the store, so it carries the push too.
  auto whole = negotiation.get();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body;
  auto bundle = codec::decode_bundle(codec::as_bytes(whole->body));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->body.changes.size(), pushed.versions.size());
  EXPECT_EQ(bundle->body.objects.size(), pushed.objects.size());
  auto heads = signed_read.get();
  ASSERT_TRUE(heads);
  EXPECT_EQ(heads->status, 200) << heads->body;
  const std::string answer = upload.finish();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("envelope version 0 not supported")) << answer.substr(0, 200);
}

}  // namespace
}  // namespace varn::test
