// What a hostile or broken answer costs the client: a host on 127.0.0.1 that answers `/fetch`
// with hundreds of MiB (junk, a bundle's header then junk, a well-formed bundle carrying one huge
// object nobody asked for), and `varn apply` of bundle files as large and as damaged. Each run is
// a child process whose peak resident memory the kernel reports when it ends; it stays under a
// bound far below the answer's size, the refusal says what is wrong, and the repository keeps
// nothing of it, the staging file included. The answers are streamed from a generator, never
// held whole in the test's memory; nothing here is timed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/spawned_varn.hpp"
#include "tests/support/isolated_env.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/visibility.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Far past any bound below, and far past what a client could gather in memory unnoticed.
constexpr std::uint64_t kAnswerBytes = 600 * kMiB;
// The client's peak resident memory, sanitizer included: generous, and a quarter of the answer.
constexpr std::uint64_t kPeakBoundKiB = 256 * 1024;

// A bundle of one internal object whose body is `body_size` bytes, cut around that body: the
// bytes before it (its length field included), and the bytes after. Built by the codec from a
// small body whose length field is then rewritten, so the layout is the codec's own.
struct BundleAroundBody {
  std::string before;
  std::string after;
};

BundleAroundBody bundle_around_body(std::uint32_t body_size) {
  codec::SealedObject object;
  object.ciphertext.assign(16, 0xA5);
  object.recipients = {std::string(codec::kHolderEveryone)};
  codec::Bundle bundle;
  bundle.fields = codec::SyncBundle{};
  bundle.body.objects.emplace(codec::sealed_object_address(object), object);
  const codec::Bytes encoded = *codec::encode_bundle(bundle);
  const auto at = std::search(encoded.begin(), encoded.end(), object.ciphertext.begin(),
                              object.ciphertext.end());
  const std::size_t start = static_cast<std::size_t>(at - encoded.begin());
  BundleAroundBody parts;
  parts.before.assign(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(start));
  for (int i = 0; i < 4; ++i)
    parts.before[start - 4 + static_cast<std::size_t>(i)] = static_cast<char>(body_size >> (8 * i));
  parts.after.assign(encoded.begin() + static_cast<std::ptrdiff_t>(start + 16), encoded.end());
  return parts;
}

// The bytes of a large answer, produced a piece at a time: a head, then `fill` bytes of a fixed
// pseudo-random stream, then a tail.
struct LargeBytes {
  std::string head;
  std::uint64_t fill = 0;
  std::string tail;

  std::uint64_t size() const { return head.size() + fill + tail.size(); }
  // Hands each piece in order to `sink`, which answers false to stop.
  void produce(const std::function<bool(const char*, std::size_t)>& sink) const {
    if (!sink(head.data(), head.size())) return;
    std::mt19937_64 random(0x5eed);
    std::vector<std::uint64_t> piece(kMiB / sizeof(std::uint64_t));
    for (std::uint64_t left = fill; left > 0;) {
      for (std::uint64_t& word : piece) word = random();
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
      if (!sink(reinterpret_cast<const char*>(piece.data()), n)) return;
      left -= n;
    }
    sink(tail.data(), tail.size());
  }
};

// The hostile answers, each of about kAnswerBytes.
LargeBytes plain_junk() {
  // A first byte no format version has.
  return LargeBytes{"\xff", kAnswerBytes, ""};
}
LargeBytes header_then_junk() {
  return LargeBytes{std::string("\x0e\x00\x00", 3), kAnswerBytes, ""};
}
LargeBytes one_object_nobody_asked_for() {
  const BundleAroundBody parts = bundle_around_body(static_cast<std::uint32_t>(kAnswerBytes));
  return LargeBytes{parts.before, kAnswerBytes, parts.after};
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A host on 127.0.0.1 port 0 that is no relay: /info is not found (the client then reads it as an
// open relay), /offer offers nothing, and /fetch answers 200 with the given bytes, declared by
// their length. One connection at a time, each answered and closed.
class FakeHost {
 public:
  explicit FakeHost(LargeBytes fetch_answer) : fetch_answer_(std::move(fetch_answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the fake host could not listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int fetches() const { return fetches_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
      ::close(conn);
    }
  }

  // Reads the request's headers and its declared body, then answers by its path.
  void answer(int conn) {
    std::string request;
    char buffer[65536];
    std::size_t body_at = std::string::npos;
    std::uint64_t declared = 0;
    while (true) {
      if (body_at != std::string::npos && request.size() - body_at >= declared) break;
      const ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      if (body_at == std::string::npos) {
        const std::size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        std::string head = request.substr(0, end);
        std::ranges::transform(head, head.begin(), [](char c) { return std::tolower(c); });
        const std::size_t length = head.find("content-length:");
        if (length != std::string::npos) declared = std::stoull(head.substr(length + 15));
      }
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const auto reply = [&](std::string_view status, std::uint64_t length) {
      const std::string head = "HTTP/1.1 " + std::string(status) +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(length) + "\r\nConnection: close\r\n\r\n";
      return send_all(conn, head.data(), head.size());
    };
    if (line.starts_with("POST /offer ")) {
      if (reply("200 OK", 2)) send_all(conn, "\x0e\x00", 2);
    } else if (line.starts_with("POST /fetch ")) {
      ++fetches_;
      if (!reply("200 OK", fetch_answer_.size())) return;
      fetch_answer_.produce(
          [&](const char* data, std::size_t n) { return !stop_ && send_all(conn, data, n); });
    } else {
      reply("404 Not Found", 0);
    }
  }

  LargeBytes fetch_answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> fetches_{0};
  std::thread thread_;
};

struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
  std::uint64_t peak_kib = 0;  // the child's peak resident memory, as the kernel kept it
};

// One user of the client: a home of their own and a repository in `work`. The sanitizer's
// quarantine of freed blocks is kept small, so that what the process holds is what it uses.
class ClientUser {
 public:
  explicit ClientUser(const fs::path& base) : base_(base) {
    fs::create_directories(work());
    for (const auto& [k, v] : isolated_environment(base_, "1767323045")) {
      if (k == "ASAN_OPTIONS") continue;
      env_.push_back(k + "=" + v);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                   ":quarantine_size_mb=8");
  }
  fs::path work() const { return base_ / "work"; }

  ClientRun run(const std::vector<std::string>& args) const {
    const load::SpawnedRun run =
        load::spawn_varn(args, work(), env_, base_ / "run.out", base_ / "run.err");
    return ClientRun{run.status, run.out, run.err, run.peak_kib};
  }

 private:
  fs::path base_;
  std::vector<std::string> env_;
};

// Every file under the store with its size: what a run left behind, or changed.
std::map<std::string, std::uintmax_t> store_files(const fs::path& work) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(work / ".varn")) {
    if (entry.is_regular_file()) files[entry.path().string()] = entry.file_size();
  }
  return files;
}

std::string describe(const ClientRun& r) {
  return "exit " + std::to_string(r.status) + ", peak " + std::to_string(r.peak_kib) +
         " KiB\nstdout: " + r.out + "\nstderr: " + r.err;
}

struct HostileCase {
  const char* name;
  LargeBytes (*bytes)();
  const char* says;  // a part of the refusal
};

const HostileCase kHostileCases[] = {
    {"junk", plain_junk, "unsupported format version"},
    {"a bundle's header then junk", header_then_junk, "unknown purge event tag"},
    {"one object nobody asked for", one_object_nobody_asked_for,
     "is named by none of its versions and was not asked for"},
};

class HostileAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("varn-hostile-answer-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(HostileAnswer, AFetchAnswerOfHundredsOfMiBCostsTheClientLittleMemoryAndLeavesNothing) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    const ClientUser user(base_ / c.name);
    ASSERT_EQ(user.run({"init", "--identity", "reader"}).status, 0);
    const auto before = store_files(user.work());
    FakeHost host(c.bytes());

    const ClientRun fetched = user.run({"fetch", host.url()});
    EXPECT_EQ(fetched.status, 1) << describe(fetched);
    EXPECT_GE(host.fetches(), 1) << describe(fetched);
    EXPECT_NE(fetched.err.find(c.says), std::string::npos) << describe(fetched);
    EXPECT_LT(fetched.peak_kib, kPeakBoundKiB) << describe(fetched);
    EXPECT_EQ(store_files(user.work()), before) << describe(fetched);
  }
}

TEST_F(HostileAnswer, AFetchAnswerPastTheCapIsRefusedNamingTheHostAndTheCapBeforeItIsRead) {
  const ClientUser user(base_ / "over");
  ASSERT_EQ(user.run({"init", "--identity", "reader"}).status, 0);
  const auto before = store_files(user.work());
  // Declared past the 4 GiB a bundle answer may be: no byte of it is read.
  FakeHost host(LargeBytes{"", (std::uint64_t{4} << 30) + 1, ""});

  const ClientRun fetched = user.run({"fetch", host.url()});
  EXPECT_EQ(fetched.status, 1) << describe(fetched);
  EXPECT_NE(fetched.err.find("fetch failed against " + host.url() + "/fetch"), std::string::npos)
      << describe(fetched);
  EXPECT_NE(fetched.err.find("the answer passed 4294967296 bytes, the most this build reads for "
                             "/fetch"),
            std::string::npos)
      << describe(fetched);
  EXPECT_LT(fetched.peak_kib, kPeakBoundKiB) << describe(fetched);
  EXPECT_EQ(store_files(user.work()), before) << describe(fetched);
}

TEST_F(HostileAnswer, ApplyOfABundleFileOfHundredsOfMiBCostsLittleMemoryAndRecordsNothing) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    const ClientUser user(base_ / c.name);
    ASSERT_EQ(user.run({"init", "--identity", "reader"}).status, 0);
    const fs::path file = base_ / (std::string(c.name) + ".bundle");
    {
      std::ofstream out(file, std::ios::binary);
      c.bytes().produce([&](const char* data, std::size_t n) {
        out.write(data, static_cast<std::streamsize>(n));
        return static_cast<bool>(out);
      });
    }
    const auto before = store_files(user.work());

    const ClientRun applied = user.run({"apply", file.string()});
    EXPECT_EQ(applied.status, 1) << describe(applied);
    EXPECT_NE(applied.err.find(c.says), std::string::npos) << describe(applied);
    EXPECT_LT(applied.peak_kib, kPeakBoundKiB) << describe(applied);
    EXPECT_EQ(store_files(user.work()), before) << describe(applied);
    fs::remove(file);
  }
}

}  // namespace
}  // namespace varn::test
